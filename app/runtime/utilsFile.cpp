#include "runtime/utilsFile.h"

#include "runtime/utilsString.h"

#include <atomic>
#include <memory>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Utils {

namespace {

bool writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// A new file beside the target that takes the target's place on commit, so
// readers see either the old or the whole new content. An uncommitted file
// is removed.
class ReplacementFile {
public:
    ReplacementFile(const std::string& target, mode_t mode) : target(target) {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            std::string suffix = randomString(8);
            if (suffix.empty())
                suffix = std::to_string(::getpid()) + "_" + std::to_string(counter++);
            temporary = target + ".tmp_" + suffix;
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        created = fd >= 0;
        // The mode asked for, not what the umask leaves of it.
        if (fd >= 0 && ::fchmod(fd, mode) != 0)
            failed = true;
    }
    ~ReplacementFile() {
        if (fd >= 0)
            ::close(fd);
        if (created && !committed)
            ::unlink(temporary.c_str());
    }
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    bool opened() const { return created; }
    bool write(const char* data, std::size_t length) {
        if (fd < 0 || failed)
            return false;
        failed = !writeAll(fd, data, length);
        return !failed;
    }
    // The data is on the disk before the new file takes the path, and the
    // rename before the caller answers: after a power cut the path holds the
    // old or the whole new file, never an empty or partial one. A flush that
    // fails is a failed write, and leaves the old file at the path: the
    // folder is opened before the rename, and the old file stays reachable
    // under a second name until the folder's flush went through, so that a
    // failed flush can put it back.
    bool commit() {
        if (fd < 0 || failed)
            return false;
        const bool flushed = ::fdatasync(fd) == 0;
        const int result = ::close(fd);
        fd = -1;
        if (!flushed || result != 0)
            return false;
        const int folderFd = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0)
            return false;
        const std::shared_ptr<void> closeFolder(nullptr, [folderFd](void*) { ::close(folderFd); });
        bool hadOld = false;
        const std::string kept = keepOld(hadOld);
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            if (!kept.empty())
                ::unlink(kept.c_str());
            return false;
        }
        committed = true;
        // A file system that cannot flush a folder (EINVAL) writes its
        // entries through anyway.
        if (::fsync(folderFd) == 0 || errno == EINVAL) {
            if (!kept.empty())
                ::unlink(kept.c_str());
            return true;
        }
        // The new file leaves the path: the old one takes it again, or none
        // when there was none. (A file system without hard links keeps no
        // old file: there the new one stays.)
        if (!kept.empty())
            ::rename(kept.c_str(), target.c_str());
        else if (!hadOld)
            ::unlink(target.c_str());
        return false;
    }

private:
    std::string folder() const {
        const std::size_t slash = target.rfind('/');
        return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : target.substr(0, slash);
    }

    // A second name of the file at the path (a symbolic link stays one);
    // "" when there is none, and `hadOld` false when there is no file.
    std::string keepOld(bool& hadOld) const {
        struct stat status {};
        hadOld = ::lstat(target.c_str(), &status) == 0;
        if (!hadOld)
            return {};
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string suffix = randomString(8);
            if (suffix.empty())
                suffix = std::to_string(::getpid()) + "_" + std::to_string(counter++);
            const std::string kept = target + ".old_" + suffix;
            if (::link(target.c_str(), kept.c_str()) == 0)
                return kept;
            if (errno != EEXIST)
                break;
        }
        return {};
    }

    std::string target;
    std::string temporary;
    int fd = -1;
    bool failed = false;
    bool created = false;
    bool committed = false;
};

bool readAll(int fd, std::string& content) {
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        content.append(chunk, static_cast<std::size_t>(got));
    }
}

bool readWhole(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string data;
    bool ok = false;
    try {
        ok = readAll(fd, data);
    } catch (const std::exception&) {
        ok = false;
    }
    ::close(fd);
    if (ok)
        content.swap(data);
    return ok;
}

std::string withoutTrailingSlash(const std::string& path) {
    if (path.size() > 1 && path.back() == '/')
        return path.substr(0, path.size() - 1);
    return path;
}

// mkdir with exactly `mode`; an existing folder counts as success.
bool makeOne(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0)
        return ::chmod(path.c_str(), mode) == 0;
    return errno == EEXIST && isDirectory(path);
}

uint8_t entryType(const std::string& fullPath, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type;
    struct stat status {};
    if (::lstat(fullPath.c_str(), &status) != 0)
        return DT_UNKNOWN;
    if (S_ISDIR(status.st_mode))
        return DT_DIR;
    if (S_ISREG(status.st_mode))
        return DT_REG;
    if (S_ISLNK(status.st_mode))
        return DT_LNK;
    return DT_UNKNOWN;
}

void listInto(const std::string& folder, const std::string& relative, std::vector<FileEntry>& entries, int depth) {
    // Deeper than any real tree: a bound against loops through odd mounts.
    if (depth > 64)
        return;
    const std::string here = relative.empty() ? folder : folder + "/" + relative;
    DIR* dir = ::opendir(here.c_str());
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = relative.empty() ? name : relative + "/" + name;
        const uint8_t type = entryType(folder + "/" + path, entry);
        if (type == DT_REG || type == DT_LNK) {
            entries.push_back({path, type});
        } else if (type == DT_DIR) {
            entries.push_back({path, type});
            listInto(folder, path, entries, depth + 1);
        }
    }
    ::closedir(dir);
}

} // namespace

std::string readFile(const std::string& path) {
    std::string content;
    if (!readWhole(path, content))
        return {};
    if (!content.empty() && content.back() == '\n')
        content.pop_back();
    return content;
}

bool readBinaryFileToString(const std::string& path, std::string& content) {
    return readWhole(path, content);
}

bool writeFile(const std::string& path, const std::string& content, bool append, mode_t mode) {
    if (path.empty())
        return false;
    if (append) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0)
            return false;
        const bool written = writeAll(fd, content.data(), content.size());
        return (::close(fd) == 0) && written;
    }
    ReplacementFile file(path, mode);
    return file.write(content.data(), content.size()) && file.commit();
}

bool copyFile(const std::string& source, const std::string& destination) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat status {};
    if (::fstat(in, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(in);
        return false;
    }
    ReplacementFile out(destination, status.st_mode & 0777);
    bool ok = out.opened();
    char chunk[65536];
    while (ok) {
        const ssize_t got = ::read(in, chunk, sizeof(chunk));
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        ok = out.write(chunk, static_cast<std::size_t>(got));
    }
    ::close(in);
    return ok && out.commit();
}

int64_t getFileSize(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return status.st_size;
}

bool isDirectory(const std::string& path) {
    if (path.empty())
        return false;
    struct stat status {};
    return ::stat(withoutTrailingSlash(path).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool makeDirectories(const std::string& path, mode_t mode, bool recursive) {
    if (path.empty())
        return false;
    if (!recursive)
        return makeOne(withoutTrailingSlash(path), mode);
    std::vector<std::string> parts;
    split(path, '/', parts);
    std::string prefix;
    for (const std::string& part : parts) {
        prefix += part;
        prefix += '/';
        if (part.empty() || part == "." || part == "..")
            continue;
        if (!makeOne(prefix, mode))
            return false;
    }
    return true;
}

std::vector<FileEntry> listFilesRecursive(const std::string& folder) {
    std::vector<FileEntry> entries;
    listInto(withoutTrailingSlash(folder), "", entries, 0);
    return entries;
}

} // namespace Utils
