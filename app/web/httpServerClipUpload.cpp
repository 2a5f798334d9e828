// Clip upload and silence clips: media files become recordings of the media
// server, pushed over RTSP into recording-push aliases.
#include "web/clipArchive.h"
#include "web/clipUploads.h"
#include "web/clipPush.h"
#include "web/httpServer.h"

#include "output/clipName.h"
#include "runtime/logger.h"
#include "runtime/utilsFile.h"
#include "runtime/utilsString.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An upload runs in two steps: onClipUploadData feeds each piece of the body to a multipart parser
// held by the request, which stores the archive in the clips folder, and onClipUploadRequest then
// unpacks it and pushes its media. The steps share the parser and uploadError, so a failure while
// receiving becomes the reply later. The silence route generates its own media instead of
// unpacking any, but follows the same course: claim the recording name, work in a temporary
// folder, register an alias, push into it. The alias has to be registered before the push that
// names it.
constexpr int64_t kMaxCollectedBytes = 30720000;

// A private folder (mkdtemp) in the clips folder, on the clip's own file
// system; removed with everything in it, links not followed.
class WorkFolder {
public:
    static Result<std::unique_ptr<WorkFolder>> make(const std::string& prefix) {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable string
        // that ends with them; afterwards it holds the real path.
        std::string name = prefix + "XXXXXX";
        if (!::mkdtemp(name.data()))
            return fail(std::string("cannot make a temporary folder: ") + std::strerror(errno));
        // The constructor is private, which std::make_unique cannot reach, so the object is built
        // with new here.
        return std::unique_ptr<WorkFolder>(new WorkFolder(name));
    }
    ~WorkFolder() {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor; the failure is dropped.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::string& path() const { return folder; }

private:
    explicit WorkFolder(std::string folder) : folder(std::move(folder)) {}
    std::string folder;
};

// A plain file of its own: no link, no second name.
bool isPlainFile(const std::string& path) {
    struct stat status {};
    // lstat looks at the name itself, so a symbolic link fails the regular-file test, and a link
    // count above 1 rejects a hard link to a file that also lives elsewhere.
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
}

std::string secondsNow() {
    return std::to_string(static_cast<long long>(std::time(nullptr)));
}

// One recording to make, and the file of the archive that supplies it.
struct PushItem {
    std::string recording; // recording name R
    std::string member;    // archive member
    bool audioOnly = false;
};

} // namespace

MHD_Result HttpServer::onClipUploadData(MHD_Connection* connection, RequestData* request, const char* data,
                                        size_t size) {
    // A refused body is read to its end and dropped; the error is the reply.
    if (!request->uploadError.empty())
        return MHD_YES;
    // No parser means this is the first piece of the body. A parser dropped after a failure does
    // not bring us back here, because uploadError is set and tested first.
    if (!request->getParser()) {
        // The headers and query arguments have to be collected into the request before "storage"
        // and "Content-Type" are read from it below.
        MHD_get_connection_values(connection, static_cast<MHD_ValueKind>(MHD_HEADER_KIND | MHD_GET_ARGUMENT_KIND),
                                  &HttpServer::onConnectionValue, request);
        const Result<std::string> folder = getClipsDirectory(getArgument(request, "storage"));
        if (!folder) {
            request->uploadError = "Http API: clip upload error: " + folder.error();
            return MHD_YES;
        }
        const std::string contentType = getHeader(request, "Content-Type");
        if (contentType.empty()) {
            request->uploadError = "Http API: no Content-type found";
            return MHD_YES;
        }
        auto parser = std::make_unique<MPFD::Parser>();
        parser->SetUploadedFilesStorage(MPFD::Parser::StoreUploadedFilesInFilesystem);
        // The archive goes straight into the clips folder; onClipUploadRequest later takes that
        // folder back from the archive's path.
        parser->SetTempDirForFileUpload(*folder);
        parser->SetMaxCollectedDataLength(kMaxCollectedBytes);
        if (request->maxUploadBytes > 0)
            parser->SetMaxFileLength(static_cast<int64_t>(request->maxUploadBytes));
        // Begin gets the whole Content-Type value. The parser is attached to the request only
        // after this succeeds, so one found there is ready for data.
        if (const Result<void> begun = parser->Begin(contentType); !begun) {
            request->uploadError = "Http API: clip upload error: " + begun.error();
            return MHD_YES;
        }
        request->setParser(std::move(parser));
    }
    if (const Result<void> accepted = request->getParser()->Accept(data, static_cast<int64_t>(size)); !accepted) {
        // Dropping the parser removes what it stored so far.
        request->setParser(nullptr);
        request->uploadError = "Http API: clip upload error: " + accepted.error();
    }
    // MHD_YES is returned on failure too, since MHD_NO would close the connection before the error
    // could be sent.
    return MHD_YES;
}

MHD_Result HttpServer::onClipUploadRequest(MHD_Connection* connection, RequestData* request) {
    if (!request->uploadError.empty())
        return sendError(connection, 400, request->uploadError);
    // Null when no body data arrived; archivePath then stays empty and the reply is "no file
    // found".
    MPFD::Parser* parser = request->getParser();
    std::string archivePath;
    std::string clipName;
    std::string clipType;
    bool nameFound = false;
    bool typeFound = false;
    if (parser) {
        archivePath = parser->FirstTempFilename();
        if (const std::optional<std::string> name = parser->TextField("clip_name")) {
            clipName = *name;
            // An invalid name counts as missing. This check comes before the name is used to build
            // any path.
            nameFound = ClipName::isValid(clipName);
        }
        if (const std::optional<std::string> type = parser->TextField("clip_type")) {
            clipType = *type;
            typeFound = true;
        }
    }
    // A file field that got no content has no temporary file.
    if (archivePath.empty() || archivePath.back() == '/')
        return sendError(connection, 400, "Http API: no file found");
    // Dropping the parser deletes the archive at once.
    if (!nameFound) {
        request->setParser(nullptr);
        return sendError(connection, 400, "Http API: no clip_name found");
    }
    if (!typeFound) {
        request->setParser(nullptr);
        return sendError(connection, 400, "Http API: no clip_type found");
    }
    Logger::log("Clip name: " + clipName + ", type: " + clipType, Logger::Debug);

    // Keeps the trailing slash, so names are appended directly: "/x/clips/tmp1" gives "/x/clips/".
    const std::string folder = archivePath.substr(0, archivePath.rfind('/') + 1);
    // Any type other than "video", even an empty one, is handled as audio.
    const bool video = clipType == "video";
    std::vector<PushItem> items;
    // A video clip "intro" becomes the recordings "intro_tr" and "intro", pushed in this order; an
    // audio clip becomes "intro" alone.
    if (video)
        items = {{clipName + "_tr", "transition.mp4", false}, {clipName, "clip.mp4", false}};
    else
        items = {{clipName, "clip.mka", true}};
    std::vector<std::string> recordings;
    for (const PushItem& item : items)
        recordings.push_back(item.recording);
    // Claimed before the name is checked, so that two uploads cannot both
    // find it free.
    ClipUploads::Claim claim(getArgument(request, "storage") != "FLASH", recordings);
    if (!claim.held()) {
        request->setParser(nullptr);
        return sendError(connection, 400, "Http API: clip with name \\\"" + clipName + "\\\" is being uploaded");
    }
    // Any file of the name, whatever its type: this upload would overwrite
    // it, and a failure would remove it.
    for (const char* suffix : {".jpg", ".json", "_tr.json", "_server_info.json", ".rtp", "_tr.rtp"}) {
        // lstat also finds a dangling symbolic link, which counts as a taken name.
        struct stat status {};
        if (::lstat((folder + clipName + suffix).c_str(), &status) == 0) {
            request->setParser(nullptr);
            return sendError(connection, 400, "Http API: clip with name \\\"" + clipName + "\\\" already exists");
        }
    }

    std::set<std::string> wanted;
    for (const PushItem& item : items)
        wanted.insert(item.member);
    // These two are optional: the copy loop skips one that is absent, while a missing media member
    // ends the upload.
    if (video)
        wanted.insert({"preview.jpg", "video_info.json"});

    // What this upload wrote, or made the media server write: all of it
    // goes when the clip cannot be completed, and nothing else.
    std::vector<std::string> written;
    // Captures `written` by reference, so paths added after this point are removed too. Unlinking
    // a path that was never created just fails, and that result is ignored.
    const auto abandon = [&](int status, const std::string& message) {
        claim.abandon([&] {
            for (const std::string& path : written)
                ::unlink(path.c_str());
        });
        return sendError(connection, status, message);
    };
    const Result<std::unique_ptr<WorkFolder>> work = WorkFolder::make(folder + secondsNow() + "_tmp_");
    if (!work)
        return abandon(500, "Http API: clip upload error: " + work.error());
    const std::string workPath = (*work)->path();
    ClipArchive::Result unpacked;
    {
        const int fd = ::open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return abandon(500, "Http API: clip upload error: cannot read the archive");
        // Zero means no limit was set for the request, so unpacking is then unbounded as well.
        const uint64_t bound = request->maxUploadBytes ? request->maxUploadBytes : UINT64_MAX;
        unpacked = ClipArchive::extract(fd, workPath, wanted, bound);
        ::close(fd);
    }
    // The archive had to exist until it was unpacked; deleting it now frees its space before the
    // copies and recordings are written.
    request->setParser(nullptr);
    // A full disk is the server's failure (500); any other unpacking error is put down to the
    // archive (400).
    if (!unpacked.ok)
        return abandon(unpacked.noSpace ? 500 : 400, "Http API: clip upload error: " + unpacked.error);

    if (video) {
        const std::pair<const char*, std::string> copies[] = {{"preview.jpg", ".jpg"},
                                                              {"video_info.json", "_server_info.json"}};
        for (const auto& [member, suffix] : copies) {
            const std::string source = workPath + "/" + member;
            if (!isPlainFile(source))
                continue;
            // Listed before the copy, so that a partly written file is removed as well.
            written.push_back(folder + clipName + suffix);
            if (!Utils::copyFile(source, folder + clipName + suffix))
                return abandon(500, "Http API: clip upload error: cannot write " + clipName + suffix);
        }
    }

    for (size_t index = 0; index < items.size(); ++index) {
        const PushItem& item = items[index];
        const std::string input = workPath + "/" + item.member;
        // A missing member fails as its push would.
        if (!isPlainFile(input))
            return abandon(500, "Http API: clip conversion error");
        const Result<std::string> number = ClipPush::randomNumber();
        if (!number)
            return abandon(500, "Http API: clip upload error: " + number.error());
        // The index keeps the two aliases of a video apart: "0_" and "1_", each followed by its
        // own random number.
        const std::string alias = std::to_string(index) + "_" + *number;
        const std::string body =
            ClipPush::registrationBody("", item.recording, alias, folder + "%%/" + item.recording + ".rtp");
        // Both files are listed before registration, so a failure at either of the next two calls
        // removes whatever exists of them.
        written.push_back(folder + item.recording + ".rtp");
        written.push_back(folder + item.recording + ".json");
        if (!ClipPush::registerAlias(services.mediaServer, body))
            return abandon(500, "Http API: register alias error");
        if (!ClipPush::push(services.mediaServer, input, item.audioOnly, alias, limits.clipPushTimeLimit))
            return abandon(500, "Http API: clip conversion error");
    }
    // Reached only when every item was pushed; from here the files stay.
    claim.keep();
    return sendResponse(connection, 200, "OK", "{}");
}

MHD_Result HttpServer::onGenerateSilenceRequest(MHD_Connection* connection, RequestData* request) {
    const std::string sampleRate = getArgument(request, "sample_rate");
    // At most six digits, so std::stoi can neither throw nor overflow. The range test below relies
    // on this being checked first: "48000" passes, "7999" and "192001" do not.
    const bool digits = !sampleRate.empty() && sampleRate.size() <= 6 &&
                        sampleRate.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(sampleRate) < 8000 || std::stoi(sampleRate) > 192000)
        return sendError(connection, 400, "HttpServer: sample_rate not specified");
    const std::string channels = getArgument(request, "channels");
    if (channels != "mono" && channels != "stereo")
        return sendError(connection, 400,
                         "HttpServer: channels not specified or invalid value. Allowed values: mono, stereo");
    const std::string prefix = "Http API: silence clip generation: ";
    const Result<std::string> folder = getClipsDirectory("FLASH");
    if (!folder)
        return sendError(connection, 500, prefix + folder.error());
    // False stands for FLASH, as in the upload route, so this is the same claim that an upload of
    // a clip named "silence" to FLASH would ask for.
    ClipUploads::Claim claim(false, {"silence"});
    if (!claim.held())
        return sendError(connection, 500, prefix + "the silence clip is being generated");
    // getClipsDirectory returns no trailing slash, so it is added here and wherever else a path is
    // built from this folder.
    const Result<std::unique_ptr<WorkFolder>> work = WorkFolder::make(*folder + "/" + secondsNow() + "_tmp_");
    if (!work)
        return sendError(connection, 500, prefix + work.error());
    const std::string media = (*work)->path() + "/silence.mka";
    // The media is made inside the temporary folder and goes with it on every return; only the
    // push result belongs to the clips folder.
    if (!ClipPush::generateSilence(sampleRate, channels, media, limits.toolTimeLimit))
        return sendError(connection, 500, "Http API: silence clip generation error");
    const Result<std::string> number = ClipPush::randomNumber();
    if (!number)
        return sendError(connection, 500, prefix + number.error());
    const std::string alias = "silence_" + *number;
    const std::string body =
        ClipPush::registrationBody("silence.rtp", "silence", alias, *folder + "/" + "silence" + ".rtp");
    if (!ClipPush::registerAlias(services.mediaServer, body))
        return sendError(connection, 500, "Http API: silence clip - register alias error");
    if (!ClipPush::push(services.mediaServer, media, false, alias, limits.clipPushTimeLimit)) {
        // Removal goes by clip name rather than by a list of written paths, and removeClipFiles
        // needs the folder to end with "/".
        claim.abandon([&] { removeClipFiles(*folder + "/", "silence"); });
        return sendError(connection, 500, "Http API: silence clip conversion error");
    }
    claim.keep();
    return sendResponse(connection, 200, "OK", "{}");
}
