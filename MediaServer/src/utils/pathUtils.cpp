/*
 * Resolves paths, compares them and opens files with checks on what was opened. resolvePath walks
 * a path component by component, keeping the resolved existing part apart from the names that do
 * not exist yet, and joins the two at the end. isPathInside is a pure text comparison that never
 * touches the disk, so it suits paths already in the form resolvePath gives. openRegularFile works
 * on its own and inspects the descriptor rather than the name.
 */
#include "utils/pathUtils.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

std::string join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The parent of "/" is "/" again, so surplus ".." components stop at the root.
std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string errnoText(int code) {
    return std::strerror(code);
}

} // namespace

std::string resolvePath(const std::string& path, std::string& error) {
    error.clear();
    // PATH_MAX includes the terminating NUL, hence >=. An embedded NUL would make the system calls
    // see a shorter path than the one walked here.
    if (path.size() >= PATH_MAX || path.find('\0') != std::string::npos) {
        error = path.size() >= PATH_MAX ? "path too long" : "path holds a NUL character";
        return "";
    }
    std::string resolved = "/";
    if (path.empty() || path[0] != '/') {
        char buffer[PATH_MAX];
        if (!getcwd(buffer, sizeof(buffer))) {
            error = "working folder unknown: " + errnoText(errno);
            return "";
        }
        resolved = buffer;
    }
    // Components below `resolved` that do not exist (yet): they will be made
    // as plain folders, so ".." among them is lexical.
    std::vector<std::string> missing;
    size_t start = 0;
    // The bound is inclusive, yet the loop ends: the last component moves start to size + 1. Empty
    // components from "//" or a trailing "/" are skipped below, and an empty path yields the
    // working folder.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string component = path.substr(start, slash - start);
        start = slash + 1;
        if (component.empty() || component == ".")
            continue;
        // Links are already followed in the resolved part, so ".." leaves the link's target: if
        // /a/l points to /x/y, "/a/l/.." gives /x. Once ".." has removed the last missing name,
        // lookups on disk resume.
        if (component == "..") {
            if (!missing.empty())
                missing.pop_back();
            else
                resolved = parentOf(resolved);
            continue;
        }
        if (!missing.empty()) {
            missing.push_back(component);
            continue;
        }
        const std::string candidate = join(resolved, component);
        struct stat info {};
        // lstat reports the link itself, which keeps a dangling link, an error below, distinct
        // from a name that does not exist.
        if (lstat(candidate.c_str(), &info) != 0) {
            // Below a file nothing can be opened, nor followed anywhere.
            if (errno != ENOENT && errno != ENOTDIR) {
                error = candidate + ": " + errnoText(errno);
                return "";
            }
            missing.push_back(component);
            continue;
        }
        if (!S_ISLNK(info.st_mode)) {
            resolved = candidate;
            continue;
        }
        char target[PATH_MAX];
        if (!realpath(candidate.c_str(), target)) {
            error = candidate + ": link cannot be resolved: " + errnoText(errno);
            return "";
        }
        resolved = target;
    }
    for (const std::string& component : missing)
        resolved = join(resolved, component);
    if (resolved.size() >= PATH_MAX) {
        error = "path too long";
        return "";
    }
    return resolved;
}

bool isPathInside(const std::string& path, const std::string& folder) {
    if (folder == "/" || path == folder)
        return true;
    // The character after the prefix must be a slash, or "/srv/media2" would count as lying inside
    // "/srv/media".
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

int openRegularFile(const std::string& path, bool forWriting, std::string& error) {
    if (path.find('\0') != std::string::npos) {
        error = "path holds a NUL character";
        return -1;
    }
    // Non-blocking so that a pipe put in a file's place cannot hold the open.
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (forWriting ? O_WRONLY | O_CREAT : O_RDONLY);
    const int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) {
        error = errno == ELOOP ? "the file is a link" : errnoText(errno);
        return -1;
    }
    struct stat info {};
    // The checks query the open descriptor, so they hold for the file actually opened even if its
    // name is replaced meanwhile.
    if (fstat(fd, &info) != 0) {
        error = errnoText(errno);
    } else if (!S_ISREG(info.st_mode) && !S_ISCHR(info.st_mode)) {
        error = "not a regular file";
    } else if (forWriting && S_ISREG(info.st_mode) && info.st_nlink > 1) {
        error = "the file has another hard link";
    } else if (forWriting && S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) {
        error = errnoText(errno);
    } else {
        // Non-blocking mode was needed only for the open; the caller gets a descriptor with that
        // flag cleared.
        const int blocking = fcntl(fd, F_GETFL);
        if (blocking != -1)
            fcntl(fd, F_SETFL, blocking & ~O_NONBLOCK);
        return fd;
    }
    close(fd);
    return -1;
}
