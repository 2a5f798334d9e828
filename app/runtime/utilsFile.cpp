#include "runtime/utilsFile.h"

#include "runtime/logger.h"
#include "runtime/utilsString.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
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
    // Leftovers of the target's earlier replacements that a crash or a power
    // cut stopped (see removeLeftovers) go first.
    ReplacementFile(const std::string& target, mode_t mode) : target(target) {
        removeLeftovers(target);
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            temporary = target + kTemporaryMark + newSuffix();
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
            if (fd < 0 && errno != EEXIST)
                break;
            // Locked while this object lives, so that another replacement's
            // clean-up knows it is no leftover; one that took it for one in
            // the moment before the lock removed it: made again.
            bool again = false;
            if (fd >= 0 && !lockOwn(again)) {
                // Still ours under its name: removed.
                if (ownsName())
                    ::unlink(temporary.c_str());
                ::close(fd);
                fd = -1;
                if (lockFd >= 0)
                    ::close(lockFd);
                lockFd = -1;
                if (!again)
                    break; // no descriptor left for the lock
            }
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
        if (lockFd >= 0)
            ::close(lockFd);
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
        // old file: there the new one stays.) When that fails too, the new
        // file stays at the path, and the old one under its second name
        // until the next replacement of the path removes it.
        if (!kept.empty()) {
            if (::rename(kept.c_str(), target.c_str()) != 0)
                Logger::log("Cannot put back " + target + " after its folder could not be flushed: " +
                                std::strerror(errno) + "; it holds the new content, the old one is in " + kept,
                            Logger::Error);
        } else if (!hadOld && ::unlink(target.c_str()) != 0) {
            Logger::log("Cannot remove " + target + " after its folder could not be flushed: " + std::strerror(errno) +
                            "; it holds the new content",
                        Logger::Error);
        }
        return false;
    }

private:
    static constexpr const char* kTemporaryMark = ".tmp_";
    static constexpr const char* kOldMark = ".old_";
    static constexpr int kSuffixLength = 8;
    // How long a file system without locks keeps a new file from the
    // clean-up after its last change: no replacement takes that long.
    static constexpr time_t kUnlockableAge = 15 * 60;

    static std::string folderOf(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    std::string folder() const { return folderOf(target); }

    // Takes the lock on the new file while the path still names it; true
    // when the file is this object's to write. A file system that has no
    // locks (ENOLCK, EOPNOTSUPP: anything but a lock held) goes without: its
    // clean-up tells leftovers by their age. `again`: a clean-up took it for
    // a leftover in the moment before the lock; another is to be made.
    bool lockOwn(bool& again) {
        again = false;
        lockFd = ::dup(fd);
        if (lockFd < 0)
            return false;
        if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK || errno == EINTR) {
                again = true;
                return false;
            }
            ::close(lockFd);
            lockFd = -1;
        }
        again = !ownsName();
        return !again;
    }

    // Whether the new file's name still names the file this object opened.
    bool ownsName() const {
        struct stat opened {};
        struct stat named {};
        return ::fstat(fd, &opened) == 0 && ::lstat(temporary.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
               opened.st_dev == named.st_dev;
    }

    // A suffix for a second name beside the target: kSuffixLength random
    // letters and digits, or, without randomness, the process id and a count.
    static std::string newSuffix() {
        static std::atomic<unsigned> counter{0};
        std::string suffix = randomString(kSuffixLength);
        if (suffix.empty())
            suffix = std::to_string(::getpid()) + "_" + std::to_string(counter++);
        return suffix;
    }

    // Whether `suffix` is one this class makes: kSuffixLength letters and
    // digits, or a process id and a count.
    static bool ownSuffix(const std::string& suffix) {
        const auto alphanumeric = [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        };
        if (suffix.size() == static_cast<std::size_t>(kSuffixLength) &&
            std::all_of(suffix.begin(), suffix.end(), alphanumeric))
            return true;
        const std::size_t separator = suffix.find('_');
        const auto digits = [](const std::string& text) {
            return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        return separator != std::string::npos && digits(suffix.substr(0, separator)) &&
               digits(suffix.substr(separator + 1));
    }

    // Whether another open file description holds a lock on the file at
    // `path` (a replacement that lives); false when there is no file. A file
    // that cannot be opened counts as locked: nothing is removed on a guess.
    // On a file system without locks, a file written within kUnlockableAge
    // counts as locked. `held` keeps the lock taken (or, without locks, the
    // file open), when given.
    static bool lockedByOther(const std::string& path, int* held = nullptr) {
        const int probe = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (probe < 0)
            return errno != ENOENT && errno != ELOOP;
        if (::flock(probe, LOCK_EX | LOCK_NB) != 0) {
            const bool unlockable = errno != EWOULDBLOCK && errno != EINTR;
            struct stat status {};
            if (!unlockable || ::fstat(probe, &status) != 0 || status.st_mtime > ::time(nullptr) - kUnlockableAge) {
                ::close(probe);
                return true;
            }
        }
        if (held)
            *held = probe;
        else
            ::close(probe);
        return false;
    }

public:
    // Removes what earlier replacements of the target that never ended (a
    // crash, a power cut) left beside it: new files (".tmp_") whose writer
    // is gone, and second names of old files (".old_"), full copies, when no
    // replacement of the target is under way. A replacement under way holds
    // a lock on its new file from its start until it ends, under the new
    // file's name and then under the target's. Names this class does not
    // make are never touched.
    static void removeLeftovers(const std::string& target) {
        const std::string folder = folderOf(target);
        const std::size_t slash = target.rfind('/');
        const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        if (base.empty())
            return;
        const std::string temporaryPrefix = base + kTemporaryMark;
        const std::string oldPrefix = base + kOldMark;
        std::vector<std::string> temporaries;
        std::vector<std::string> olds;
        DIR* listing = ::opendir(folder.c_str());
        if (!listing)
            return;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.rfind(temporaryPrefix, 0) == 0 && ownSuffix(name.substr(temporaryPrefix.size())))
                temporaries.push_back(folder + "/" + name);
            else if (name.rfind(oldPrefix, 0) == 0 && ownSuffix(name.substr(oldPrefix.size())))
                olds.push_back(folder + "/" + name);
        }
        ::closedir(listing);
        if (temporaries.empty() && olds.empty())
            return;
        bool underWay = false;
        std::vector<int> held;
        for (const std::string& path : temporaries) {
            int lock = -1;
            if (lockedByOther(path, &lock)) {
                underWay = true;
            } else if (lock >= 0) {
                held.push_back(lock);
                ::unlink(path.c_str());
            }
        }
        // Checked after the new files: one renamed over the target since the
        // listing is locked there.
        if (!underWay && !lockedByOther(target))
            for (const std::string& path : olds)
                ::unlink(path.c_str());
        for (const int lock : held)
            ::close(lock);
    }

private:
    // A second name of the file at the path (a symbolic link stays one);
    // "" when there is none, and `hadOld` false when there is no file.
    std::string keepOld(bool& hadOld) const {
        struct stat status {};
        hadOld = ::lstat(target.c_str(), &status) == 0;
        if (!hadOld)
            return {};
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::string kept = target + kOldMark + newSuffix();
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
    // The new file's lock (see removeLeftovers), held until this object ends.
    int lockFd = -1;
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

void removeReplacementLeftovers(const std::string& path) {
    ReplacementFile::removeLeftovers(path);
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
