// Clip storage on flash and the SD card, and the clip routes: list, remove,
// preview and the storage list.
#include "output/clipFolders.h"
#include "output/clipName.h"
#include "output/configurationJson.h"
#include "runtime/logger.h"
#include "runtime/mountInfo.h"
#include "runtime/utils.h"
#include "sdCardFolder.h"
#include "web/httpServer.h"
#include "web/wsServer.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const char* const kFlash = "FLASH";
const char* const kSdCard = "SD_DISK";

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The clips folder of a storage, with its trailing "/".
std::string clipsFolder(const std::string& storage) {
    return storage == kFlash ? ClipFolders::flash() : ClipFolders::sdCard();
}

// The SD card's mount point and the package's folder on it: the parent of
// the configured SD card folder and that folder's own name.
void sdCardMount(std::string& mountPoint, std::string& folderName) {
    const std::string root = withoutTrailingSlash(SdCardFolder::root());
    const size_t slash = root.rfind('/');
    if (slash == std::string::npos) {
        mountPoint.clear();
        folderName = root;
        return;
    }
    mountPoint = slash == 0 ? "/" : root.substr(0, slash);
    folderName = root.substr(slash + 1);
}

// The path as the kernel shows it in mountinfo (symbolic links resolved),
// or the path itself when it cannot be resolved.
std::string canonicalPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return withoutTrailingSlash(path);
    std::string result = resolved;
    ::free(resolved);
    return result;
}

bool isMountedHere(const std::string& mountPoint, dev_t device) {
    std::string text;
    if (!Utils::readBinaryFileToString("/proc/self/mountinfo", text))
        return false;
    const std::string wanted = canonicalPath(mountPoint);
    const unsigned wantedMajor = ::major(device);
    const unsigned wantedMinor = ::minor(device);
    std::vector<std::string> lines;
    Utils::split(text, '\n', lines);
    for (const std::string& line : lines) {
        const std::optional<MountInfoEntry> entry = parseMountInfoLine(line);
        if (entry && entry->major == wantedMajor && entry->minor == wantedMinor && entry->mountPoint == wanted)
            return true;
    }
    return false;
}

// The video parameters of an uploaded clip: all three 0 unless each one is
// an integer that fits an int.
struct VideoParameters {
    int fps = 0;
    int bitrate = 0;
    int gop = 0;
};

VideoParameters readVideoParameters(const std::string& serverInfo) {
    rapidjson::Document document;
    if (serverInfo.empty() || !ConfigurationJson::parse(serverInfo, document) || !document.IsObject())
        return {};
    VideoParameters video;
    if (!ConfigurationJson::getInt(document, "fps", video.fps) ||
        !ConfigurationJson::getInt(document, "bitrate_kbps", video.bitrate) ||
        !ConfigurationJson::getInt(document, "gop_length", video.gop))
        return {};
    return video;
}

// The list entry ("name":{description}) of a listed file of a clips folder;
// false when the file is no clip recording or its description is not usable.
bool clipListEntry(const std::string& folder, const char* storage, const std::string& path, std::string& entry) {
    std::string subFolder, name, extension;
    Utils::splitPathName(path, subFolder, name, extension);
    if (extension != ".rtp" || name.find("_tr") != std::string::npos)
        return false;
    // Read once each: another thread may be writing or deleting them.
    const std::string description = Utils::readFile(folder + name + ".json");
    const VideoParameters video = readVideoParameters(Utils::readFile(folder + name + "_server_info.json"));
    if (description.empty()) {
        Logger::log("Http API: clipListRequest - no clip info found for file: " + path, Logger::Warning);
        return false;
    }
    rapidjson::Document document;
    if (!ConfigurationJson::parse(description, document) || !document.IsObject())
        return false;
    // Found through the const road; the description is ours to change.
    auto* streams = const_cast<rapidjson::Value*>(ConfigurationJson::member(document, "stream_list"));
    if (!streams || !streams->IsArray())
        return false;
    auto& allocator = document.GetAllocator();
    for (rapidjson::Value& stream : streams->GetArray()) {
        std::string type;
        if (!ConfigurationJson::getString(stream, "type", type) || type != "video")
            continue;
        stream.AddMember("fps", video.fps, allocator);
        stream.AddMember("bitrate", video.bitrate, allocator);
        stream.AddMember("gop", video.gop, allocator);
    }
    // Added last: a new member may move the object's members.
    document.AddMember("storage", rapidjson::StringRef(storage), allocator);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    entry = "\"" + Utils::jsonEscape(name) + "\":" + std::string(buffer.GetString(), buffer.GetSize());
    return true;
}

} // namespace

bool HttpServer::isStorageMounted(const std::string& mountPoint, const std::string& folderName) {
    if (mountPoint.empty())
        return false;
    const int fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool mounted = false;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && isMountedHere(mountPoint, status.st_dev)) {
        if (::mkdirat(fd, folderName.c_str(), 0777) == 0) {
            mounted = true;
        } else if (errno == EEXIST) {
            struct stat folder {};
            mounted = ::fstatat(fd, folderName.c_str(), &folder, 0) == 0 && S_ISDIR(folder.st_mode);
        }
    }
    ::close(fd);
    return mounted;
}

Result<std::string> HttpServer::getClipsDirectory(const std::string& storage) {
    const std::string folder = withoutTrailingSlash(clipsFolder(storage));
    if (storage == kFlash) {
        if (!Utils::isDirectory(folder))
            Utils::makeDirectories(folder, 0755, false);
    } else {
        std::string mountPoint, folderName;
        sdCardMount(mountPoint, folderName);
        if (isStorageMounted(mountPoint, folderName) && !Utils::isDirectory(folder))
            Utils::makeDirectories(folder, 0755, false);
    }
    if (!Utils::isDirectory(folder))
        return fail("Http API: Storage is not available");
    // An existing "tmp" counts as made, so a read-only file system is told
    // by access() as well.
    const std::string probe = folder + "/tmp";
    if (!Utils::makeDirectories(probe, 0755, false) || ::access(folder.c_str(), W_OK) != 0)
        return fail("Http API: Storage is not writable");
    ::rmdir(probe.c_str());
    return folder;
}

void HttpServer::removeClipFiles(const std::string& folder, const std::string& clipName) {
    if (!ClipName::isValid(clipName))
        return;
    for (const char* suffix : {".jpg", ".json", "_tr.json", "_server_info.json", ".rtp", "_tr.rtp"})
        ::unlink((folder + clipName + suffix).c_str());
}

MHD_Result HttpServer::onClipListRequest(MHD_Connection* connection, RequestData*) {
    std::string data = "{\"clip_list\":{";
    for (const char* storage : {kFlash, kSdCard}) {
        const std::string folder = clipsFolder(storage);
        for (const Utils::FileEntry& file : Utils::listFilesRecursive(folder)) {
            std::string entry;
            if (clipListEntry(folder, storage, file.path, entry))
                data += entry + ",";
        }
    }
    if (data.back() == ',')
        data.pop_back();
    data += "}}";
    return sendResponse(connection, 200, "OK", data);
}

MHD_Result HttpServer::onClipRemoveRequest(MHD_Connection* connection, RequestData* request) {
    const std::string name = getArgument(request, "clip_name");
    if (!ClipName::isValid(name))
        return sendError(connection, 400, "Http API: missing parameter clip_name");
    removeClipFiles(clipsFolder(getArgument(request, "storage")), name);
    if (services.events)
        services.events->publish("ClipRemove", "",
                                 "{\"type\":\"ClipRemove\",\"clip_name\":\"" + Utils::jsonEscape(name) + "\"}");
    return sendResponse(connection, 200, "OK", "{}");
}

MHD_Result HttpServer::onClipPreviewRequest(MHD_Connection* connection, RequestData* request) {
    const std::string name = getArgument(request, "clip_name");
    if (!ClipName::isValid(name))
        return sendError(connection, 400, "HttpServer: clip_name not specified");
    const std::string path = clipsFolder(getArgument(request, "storage")) + name + ".jpg";
    // The opened file itself is examined: a link or anything but a regular
    // file (a pipe would block the reply) is not sent. O_NONBLOCK keeps the
    // open itself from waiting on a pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        return sendError(connection, 400, "HttpServer: image not found");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return sendFile(connection, 200, static_cast<uint64_t>(status.st_size), fd);
}

MHD_Result HttpServer::onGetStorageRequest(MHD_Connection* connection, RequestData*) {
    std::string records;
    for (const char* storage : {kFlash, kSdCard}) {
        const Result<std::string> clips = getClipsDirectory(storage);
        const bool writable = clips.ok();
        if (!writable && Logger::getLevel() > Logger::Debug)
            Logger::log(std::string("GetStorageList: ") + storage + ": " + clips.error(), Logger::Trace);
        const std::string folder = withoutTrailingSlash(clipsFolder(storage));
        const int64_t size = std::max<int64_t>(Utils::getTotalSpaceBytes(folder), 0);
        const int64_t available = std::max<int32_t>(Utils::getAvailableSpaceMb(folder), 0) * int64_t(1048576);
        if (!records.empty())
            records += ",";
        records += std::string("{\"storage\":\"") + storage + "\",\"writable\":" + (writable ? "true" : "false") +
                   ",\"size\":" + std::to_string(size) + ",\"available\":" + std::to_string(available) + "}";
    }
    return sendResponse(connection, 200, "OK", "[" + records + "]");
}
