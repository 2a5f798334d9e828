#include "runtime/msProcessFinder.h"

#include <climits>
#include <cstdlib>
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

} // namespace

namespace MsProcessFinder {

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
