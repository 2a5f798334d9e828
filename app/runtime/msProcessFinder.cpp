#include "runtime/msProcessFinder.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool readFirstArgument(pid_t pid, std::string& argument) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    argument.clear();
    char buffer[512];
    bool complete = false;
    while (!complete) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\0') {
                complete = true;
                break;
            }
            argument += buffer[i];
        }
        if (argument.size() > PATH_MAX)
            break;
    }
    ::close(fd);
    return complete && !argument.empty();
}

std::string executableOf(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char target[PATH_MAX + 1];
    ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
    if (n <= 0)
        return "";
    std::string path(target, static_cast<size_t>(n));
    // A program file replaced since the start (a rebuild) is still that program.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

std::string resolved(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return "";
    std::string result(real);
    ::free(real);
    return result;
}

bool matches(pid_t pid, const std::string& programPath, const std::string& programFile) {
    std::string first;
    if (programFile.empty() || !readFirstArgument(pid, first) || first != programPath)
        return false;
    return executableOf(pid) == programFile;
}

// Inodes of the TCP sockets listening on `port`, IPv4 and IPv6.
std::set<unsigned long> listeningInodes(int port) {
    std::set<unsigned long> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE* file = std::fopen(table, "re");
        if (!file)
            continue;
        char line[512];
        bool header = true;
        while (std::fgets(line, sizeof line, file)) {
            if (header) {
                header = false;
                continue;
            }
            // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
            char local[128];
            unsigned state = 0;
            unsigned long inode = 0;
            if (std::sscanf(line, " %*s %127s %*s %x %*s %*s %*s %*s %*s %lu", local, &state, &inode) != 3)
                continue;
            const char* colon = std::strrchr(local, ':');
            constexpr unsigned kListen = 0x0A;
            if (colon && state == kListen && std::strtol(colon + 1, nullptr, 16) == port && inode != 0)
                inodes.insert(inode);
        }
        std::fclose(file);
    }
    return inodes;
}

// The socket inode that descriptor `path` (/proc/<pid>/fd/<n>) names; 0
// when it is no socket or is gone.
unsigned long socketInode(const std::string& path) {
    char target[64];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    unsigned long inode = 0;
    return std::sscanf(target, "socket:[%lu]", &inode) == 1 ? inode : 0;
}

// The first descriptor of `pid` that is one of the sockets `inodes`.
MsProcessFinder::ListeningSocket socketAmong(pid_t pid, const std::set<unsigned long>& inodes) {
    MsProcessFinder::ListeningSocket found;
    if (inodes.empty())
        return found;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (!fds)
        return found;
    while (dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        const unsigned long inode = socketInode(folder + "/" + entry->d_name);
        if (inode != 0 && inodes.count(inode)) {
            found = {std::atoi(entry->d_name), inode};
            break;
        }
    }
    ::closedir(fds);
    return found;
}

bool holdsAnyOf(pid_t pid, const std::set<unsigned long>& inodes) {
    return socketAmong(pid, inodes).fd >= 0;
}

} // namespace

namespace MsProcessFinder {

ListeningSocket listeningSocketOf(pid_t pid, int port) {
    return pid > 0 ? socketAmong(pid, listeningInodes(port)) : ListeningSocket{};
}

bool stillHolds(pid_t pid, const ListeningSocket& socket) {
    return pid > 0 && socket.fd >= 0 &&
           socketInode("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(socket.fd)) == socket.inode;
}

pid_t listenerOf(int port) {
    const std::set<unsigned long> inodes = listeningInodes(port);
    if (inodes.empty())
        return 0;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return 0;
    pid_t found = 0;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = parsePid(entry->d_name);
        if (pid > 0 && holdsAnyOf(pid, inodes)) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

std::string programOf(pid_t pid) {
    std::string first;
    return pid > 0 && readFirstArgument(pid, first) ? first : "";
}

bool isProcessOf(pid_t pid, const std::string& programPath) {
    return pid > 0 && matches(pid, programPath, resolved(programPath));
}

std::vector<pid_t> processesOf(const std::string& programPath) {
    std::vector<pid_t> found;
    const std::string programFile = resolved(programPath);
    if (programFile.empty())
        return found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = ::readdir(proc)) {
        pid_t pid = parsePid(entry->d_name);
        if (pid > 0 && pid != ::getpid() && matches(pid, programPath, programFile))
            found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

pid_t parsePid(const std::string& text) {
    if (text.empty() || text.size() > 9)
        return 0;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
    }
    return static_cast<pid_t>(value);
}

} // namespace MsProcessFinder
