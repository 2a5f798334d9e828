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
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t kMaxCollectedBytes = 30720000;

// A private folder (mkdtemp) in the clips folder, on the clip's own file
// system; removed with everything in it, links not followed.
class WorkFolder {
public:
    explicit WorkFolder(const std::string& prefix) {
        std::string name = prefix + "XXXXXX";
        if (!::mkdtemp(name.data()))
            throw std::runtime_error(std::string("cannot make a temporary folder: ") + std::strerror(errno));
        folder = name;
    }
    ~WorkFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::string& path() const { return folder; }

private:
    std::string folder;
};

// A plain file of its own: no link, no second name.
bool isPlainFile(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
}

std::string secondsNow() {
    return std::to_string(static_cast<long long>(std::time(nullptr)));
}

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
    try {
        if (!request->getParser()) {
            MHD_get_connection_values(connection, static_cast<MHD_ValueKind>(MHD_HEADER_KIND | MHD_GET_ARGUMENT_KIND),
                                      &HttpServer::onConnectionValue, request);
            const std::string folder = getClipsDirectory(getArgument(request, "storage"));
            const std::string contentType = getHeader(request, "Content-Type");
            if (contentType.empty()) {
                request->uploadError = "Http API: no Content-type found";
                return MHD_YES;
            }
            auto parser = std::make_unique<MPFD::Parser>();
            parser->SetUploadedFilesStorage(MPFD::Parser::StoreUploadedFilesInFilesystem);
            parser->SetTempDirForFileUpload(folder);
            parser->SetMaxCollectedDataLength(kMaxCollectedBytes);
            if (request->maxUploadBytes > 0)
                parser->SetMaxFileLength(static_cast<int64_t>(request->maxUploadBytes));
            parser->SetContentType(contentType);
            request->setParser(std::move(parser));
        }
        request->getParser()->AcceptSomeData(data, static_cast<int64_t>(size));
    } catch (const MPFD::Exception& error) {
        // Dropping the parser removes what it stored so far.
        request->setParser(nullptr);
        request->uploadError = "Http API: clip upload error: " + error.GetError();
    } catch (const std::runtime_error& error) {
        request->setParser(nullptr);
        request->uploadError = "Http API: clip upload error: " + std::string(error.what());
    }
    return MHD_YES;
}

MHD_Result HttpServer::onClipUploadRequest(MHD_Connection* connection, RequestData* request) {
    if (!request->uploadError.empty())
        return sendError(connection, 400, request->uploadError);
    MPFD::Parser* parser = request->getParser();
    std::string archivePath;
    std::string clipName;
    std::string clipType;
    bool nameFound = false;
    bool typeFound = false;
    try {
        if (parser) {
            for (const auto& [name, field] : parser->GetFieldsMap()) {
                if (field->GetType() == MPFD::Field::FileType) {
                    archivePath = field->GetTempFilename();
                    break;
                }
            }
            if (MPFD::Field* field = parser->GetField("clip_name"); field && field->GetType() == MPFD::Field::TextType) {
                clipName = field->GetTextTypeContent();
                nameFound = ClipName::isValid(clipName);
            }
            if (MPFD::Field* field = parser->GetField("clip_type"); field && field->GetType() == MPFD::Field::TextType) {
                clipType = field->GetTextTypeContent();
                typeFound = true;
            }
        }
    } catch (const MPFD::Exception& error) {
        archivePath.clear();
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

    const std::string folder = archivePath.substr(0, archivePath.rfind('/') + 1);
    const bool video = clipType == "video";
    std::vector<PushItem> items;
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
        struct stat status {};
        if (::lstat((folder + clipName + suffix).c_str(), &status) == 0) {
            request->setParser(nullptr);
            return sendError(connection, 400, "Http API: clip with name \\\"" + clipName + "\\\" already exists");
        }
    }

    std::set<std::string> wanted;
    for (const PushItem& item : items)
        wanted.insert(item.member);
    if (video)
        wanted.insert({"preview.jpg", "video_info.json"});

    // What this upload wrote, or made the media server write: all of it
    // goes when the clip cannot be completed, and nothing else.
    std::vector<std::string> written;
    const auto fail = [&](int status, const std::string& message) {
        claim.abandon([&] {
            for (const std::string& path : written)
                ::unlink(path.c_str());
        });
        return sendError(connection, status, message);
    };
    try {
        WorkFolder work(folder + secondsNow() + "_tmp_");
        ClipArchive::Result unpacked;
        {
            const int fd = ::open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return fail(500, "Http API: clip upload error: cannot read the archive");
            const uint64_t bound = request->maxUploadBytes ? request->maxUploadBytes : UINT64_MAX;
            unpacked = ClipArchive::extract(fd, work.path(), wanted, bound);
            ::close(fd);
        }
        request->setParser(nullptr);
        if (!unpacked.ok)
            return fail(unpacked.noSpace ? 500 : 400, "Http API: clip upload error: " + unpacked.error);

        if (video) {
            const std::pair<const char*, std::string> copies[] = {{"preview.jpg", ".jpg"},
                                                                  {"video_info.json", "_server_info.json"}};
            for (const auto& [member, suffix] : copies) {
                const std::string source = work.path() + "/" + member;
                if (!isPlainFile(source))
                    continue;
                written.push_back(folder + clipName + suffix);
                if (!Utils::copyFile(source, folder + clipName + suffix))
                    return fail(500, "Http API: clip upload error: cannot write " + clipName + suffix);
            }
        }

        for (size_t index = 0; index < items.size(); ++index) {
            const PushItem& item = items[index];
            const std::string input = work.path() + "/" + item.member;
            // A missing member fails as its push would.
            if (!isPlainFile(input))
                return fail(500, "Http API: clip conversion error");
            const std::string alias = std::to_string(index) + "_" + ClipPush::randomNumber();
            const std::string body = ClipPush::registrationBody("", item.recording, alias,
                                                                folder + "%%/" + item.recording + ".rtp");
            written.push_back(folder + item.recording + ".rtp");
            written.push_back(folder + item.recording + ".json");
            if (!ClipPush::registerAlias(body))
                return fail(500, "Http API: register alias error");
            if (!ClipPush::push(input, item.audioOnly, alias))
                return fail(500, "Http API: clip conversion error");
        }
    } catch (const std::runtime_error& error) {
        return fail(500, "Http API: clip upload error: " + std::string(error.what()));
    }
    return sendResponse(connection, 200, "OK", "{}");
}

MHD_Result HttpServer::onGenerateSilenceRequest(MHD_Connection* connection, RequestData const* request) {
    const std::string sampleRate = getArgument(request, "sample_rate");
    const bool digits = !sampleRate.empty() && sampleRate.size() <= 6 &&
                        sampleRate.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(sampleRate) < 8000 || std::stoi(sampleRate) > 192000)
        return sendError(connection, 400, "HttpServer: sample_rate not specified");
    const std::string channels = getArgument(request, "channels");
    if (channels != "mono" && channels != "stereo")
        return sendError(connection, 400,
                         "HttpServer: channels not specified or invalid value. Allowed values: mono, stereo");
    try {
        const std::string folder = getClipsDirectory("FLASH");
        ClipUploads::Claim claim(false, {"silence"});
        if (!claim.held())
            throw std::runtime_error("the silence clip is being generated");
        WorkFolder work(folder + "/" + secondsNow() + "_tmp_");
        const std::string media = work.path() + "/silence.mka";
        if (!ClipPush::generateSilence(sampleRate, channels, media))
            return sendError(connection, 500, "Http API: silence clip generation error");
        const std::string alias = "silence_" + ClipPush::randomNumber();
        const std::string body =
            ClipPush::registrationBody("silence.rtp", "silence", alias, folder + "/" + "silence" + ".rtp");
        if (!ClipPush::registerAlias(body))
            return sendError(connection, 500, "Http API: silence clip - register alias error");
        if (!ClipPush::push(media, false, alias)) {
            claim.abandon([&] { removeClipFiles(folder + "/", "silence"); });
            return sendError(connection, 500, "Http API: silence clip conversion error");
        }
    } catch (const std::runtime_error& error) {
        return sendError(connection, 500, "Http API: silence clip generation: " + std::string(error.what()));
    }
    return sendResponse(connection, 200, "OK", "{}");
}
