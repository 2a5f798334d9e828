// Clip storage on flash and the SD card, and the clip routes: list, remove,
// preview and the storage list.
#include "output/clipFolders.h"
#include "runtime/mountInfo.h"
#include "runtime/utils.h"
#include "sdCardFolder.h"
#include "web/httpServer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const char* const kFlash = "FLASH";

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

bool isSafeClipCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
           c == '-';
}

} // namespace

bool HttpServer::isSafeClipName(const std::string& name) {
    if (name.empty() || name.size() > 64)
        return false;
    for (const char c : name) {
        if (!isSafeClipCharacter(c))
            return false;
    }
    return true;
}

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

std::string HttpServer::getClipsDirectory(const std::string& storage) {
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
        throw std::runtime_error("Http API: Storage is not available");
    // An existing "tmp" counts as made, so a read-only file system is told
    // by access() as well.
    const std::string probe = folder + "/tmp";
    if (!Utils::makeDirectories(probe, 0755, false) || ::access(folder.c_str(), W_OK) != 0)
        throw std::runtime_error("Http API: Storage is not writable");
    ::rmdir(probe.c_str());
    return folder;
}

void HttpServer::removeClipFiles(const std::string& folder, const std::string& clipName) {
    if (!isSafeClipName(clipName))
        return;
    for (const char* suffix : {".jpg", ".json", "_tr.json", "_server_info.json", ".rtp", "_tr.rtp"})
        ::unlink((folder + clipName + suffix).c_str());
}
