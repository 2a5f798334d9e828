#include "runtime/groupedChild.h"

#include "runtime/groupedChildWatcher.h"
#include "runtime/logger.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace GroupedChild {

namespace {

using namespace GroupedChildWatcher;

// Descriptors handed to the watcher are copied above every place it puts
// one, so that no copy overwrites another and each is a copy (a descriptor
// put on its own place would keep its close-on-exec).
constexpr int kHighFd = 10;

// A copy of `fd` at kHighFd or above, close-on-exec; `fd` itself when it is
// there already.
int highCopy(int fd, bool& copied) {
    copied = false;
    if (fd < 0 || fd >= kHighFd)
        return fd;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
    copied = copy >= 0;
    return copy;
}

// The watcher program, beside this process's own program.
const std::string& watcherProgram() {
    static const std::string path = [] {
        char self[PATH_MAX];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        std::string folder = length > 0 ? std::string(self, static_cast<std::size_t>(length)) : std::string();
        const std::size_t slash = folder.rfind('/');
        folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
        return folder + "/" + kProgramName;
    }();
    return path;
}

// Says once that the watchers can end only their programs' groups (they
// check /proc as this process does: they see the same).
void checkProcOnce() {
    static std::once_flag said;
    if (!procShowsThisProcess())
        std::call_once(said, [] {
            Logger::log("/proc does not show this process (a /proc of another PID namespace, or none): what a "
                        "program run here leaves outside its process group cannot be found, only its group "
                        "ends with it",
                        Logger::Warning);
        });
}

// What a watcher that does not end holds: the processes in its group and
// its children, with their names ("" when /proc cannot tell).
std::string leftBy(pid_t watcher) {
    std::string found;
    if (!procShowsThisProcess())
        return found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || !end || *end != '\0' || pid == watcher)
            continue;
        char text[512];
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        const ssize_t got = ::read(fd, text, sizeof(text) - 1);
        ::close(fd);
        if (got <= 0)
            continue;
        text[got] = '\0';
        GroupedChildWatcher::ProcStat stat;
        if (!GroupedChildWatcher::parseProcStat(text, stat))
            continue;
        if (stat.parent == watcher || stat.group == watcher)
            found += " " + std::to_string(pid) + " (" + std::string(stat.nameBegin, stat.nameEnd) + ", state " +
                     stat.state + ")";
    }
    ::closedir(proc);
    return found;
}

// Watchers that did not end within their limit: reaped once they end.
std::mutex abandonedMutex;
std::vector<pid_t> abandoned;

void abandon(pid_t pid) {
    const std::string left = leftBy(pid);
    Logger::log("The watcher " + std::to_string(pid) +
                    " of a program has not ended in time (a process that does not die); left running:" +
                    (left.empty() ? std::string(" (unknown)") : left) + ". Going on without it",
                Logger::Error);
    const std::lock_guard<std::mutex> lock(abandonedMutex);
    abandoned.push_back(pid);
}

void reapAbandoned() {
    const std::lock_guard<std::mutex> lock(abandonedMutex);
    for (auto it = abandoned.begin(); it != abandoned.end();) {
        siginfo_t info{};
        const int seen = ::waitid(P_PID, static_cast<id_t>(*it), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((seen == 0 && info.si_pid != *it) || (seen < 0 && errno == EINTR)) {
            ++it;
            continue;
        }
        if (seen == 0) {
            // Not reaped yet: the group's number is still its own.
            ::kill(-*it, SIGKILL);
            ::waitpid(*it, nullptr, WNOHANG);
        }
        it = abandoned.erase(it);
    }
}

} // namespace

int parentWatchReadEnd() {
    static const int readEnd = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        // Above every descriptor a child puts in place, so that putting the
        // read end there is always a copy.
        for (int& fd : fds) {
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
            if (moved >= 0) {
                ::close(fd);
                fd = moved;
            }
        }
        return fds[0];
    }();
    return readEnd;
}

pid_t spawn(const std::vector<std::string>& argv, int outputFd, int& error, bool quiet) {
    error = 0;
    if (argv.empty()) {
        error = EINVAL;
        return -1;
    }
    const int watchFd = parentWatchReadEnd();
    if (watchFd < 0) {
        error = errno ? errno : EMFILE;
        return -1;
    }
    const std::string& watcher = watcherProgram();
    reapAbandoned();
    checkProcOnce();
    std::vector<char*> args;
    args.push_back(const_cast<char*>(watcher.c_str()));
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int reportFds[2];
    if (::pipe2(reportFds, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    bool reportCopied = false;
    bool outputCopied = false;
    const int reportFd = highCopy(reportFds[1], reportCopied);
    const int output = highCopy(outputFd, outputCopied);
    int result = reportFd < 0 || (outputFd >= 0 && output < 0) ? errno : 0;

    // Only what the watcher is given: every other descriptor of this process
    // is close-on-exec, and the watcher closes any that is not.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, watchFd, kWatchFd);
    posix_spawn_file_actions_adddup2(&actions, reportFd, kReportFd);
    // A group of its own that the watcher leads; no handler or ignored
    // signal of this process, and an empty mask.
    posix_spawnattr_setpgroup(&attributes, 0);
    GroupedChildWatcher::startWithDefaultSignals(attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    if (result == 0)
        result = ::posix_spawn(&pid, watcher.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (outputCopied)
        ::close(output);
    if (reportCopied)
        ::close(reportFd);
    ::close(reportFds[1]);
    if (result != 0) {
        ::close(reportFds[0]);
        if (result == ENOENT || result == EACCES)
            Logger::log("Cannot run the group watcher " + watcher, Logger::Error);
        error = result;
        return -1;
    }
    // End-of-file once the program runs; an errno when it could not start.
    int childError = 0;
    ssize_t got;
    while ((got = ::read(reportFds[0], &childError, sizeof(childError))) < 0 && errno == EINTR) {
    }
    ::close(reportFds[0]);
    if (got == 0)
        return pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    error = got == sizeof(childError) && childError != 0 ? childError : EIO;
    return -1;
}

bool end(pid_t pid) {
    // Unreaped, a watcher that has ended keeps its number, but has nothing
    // left to end; one that cannot be waited for may have lost it.
    if (ended(pid))
        return false;
    // To the watcher alone: a SIGKILL of the group would end it before it
    // could end what left the group.
    ::kill(pid, SIGTERM);
    return true;
}

std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
    // The watcher has ended the rest of the group before it ended, unless
    // something killed it: what is left in the group then goes. Its end is
    // seen without reaping it, so that the group's number stays its own
    // until then.
    const bool forever = limit == std::chrono::milliseconds::max();
    const auto deadline =
        forever ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        const int seen = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (forever ? 0 : WNOHANG));
        if (seen == 0 && info.si_pid == pid)
            break;
        if (seen < 0 && errno != EINTR) {
            // Not a child to wait for (SIGCHLD ignored reaps it unseen): its
            // end is unknown, and its number may be another's by now.
            Logger::log("Cannot wait for the program watcher " + std::to_string(pid) + ": " + std::strerror(errno),
                        Logger::Error);
            return std::nullopt;
        }
        if (seen == 0 && std::chrono::steady_clock::now() >= deadline) {
            abandon(pid);
            return std::nullopt;
        }
        if (seen == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got != pid)
        return std::nullopt;
    return status;
}

bool ended(pid_t pid) {
    siginfo_t info{};
    int seen;
    while ((seen = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG)) < 0 && errno == EINTR) {
    }
    // A wait that fails sees no end ever: taken as one.
    return seen < 0 || info.si_pid == pid;
}

} // namespace GroupedChild
