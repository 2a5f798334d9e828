#include "runtime/groupedChild.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace GroupedChild {

namespace {

// Where the group's leader keeps what it needs while it moves descriptors
// about: above every descriptor it puts in place.
constexpr int kHighFd = 10;
// The leader's descriptors: the watch and the report of a failed start.
constexpr int kWatchFd = 3;
constexpr int kReportFd = 4;

// A program name as execvp would find it, looked up before the fork (the
// lookup allocates, which the copy of a threaded process must not do).
std::string findProgram(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    const std::string folders = path ? path : "/bin:/usr/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = folders.find(':', start);
        std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

// Below, in the copy of this process: async-signal-safe calls only, since
// other threads may have held any lock at the fork.

void onChildEnded(int) {}

[[noreturn]] void report(int error) {
    (void)!::write(kReportFd, &error, sizeof(error));
    ::_exit(127);
}

// Ends the leader as the program ended: its exit code, or its signal (no
// core file of the leader).
[[noreturn]] void endAs(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) {
        const int signalNumber = WTERMSIG(waitStatus);
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(signalNumber, &action, nullptr);
        ::kill(::getpid(), signalNumber);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signalNumber);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::_exit(128 + signalNumber);
    }
    ::_exit(WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 127);
}

// The group's leader. Starts with every signal blocked (the fork was made so).
[[noreturn]] void lead(const char* program, char* const* argv, char* const* envp, int outputFd, int watchFd,
                       int reportFd, bool quiet) {
    ::setpgid(0, 0);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
        if (signalNumber != SIGKILL && signalNumber != SIGSTOP)
            ::sigaction(signalNumber, &action, nullptr);

    // Everything this needs above the places it goes to, then in place:
    // 0 /dev/null, 1 the output, 3 the watch, 4 the report; all else closed
    // (the watch's write end among them) but 2, the shared error output.
    const int reportCopy = ::fcntl(reportFd, F_DUPFD, kHighFd);
    const int watch = ::fcntl(watchFd, F_DUPFD, kHighFd);
    const int output = outputFd < 0 ? -1 : ::fcntl(outputFd, F_DUPFD, kHighFd);
    const int nullFd = ::open("/dev/null", O_RDWR);
    const int null = nullFd < 0 ? -1 : ::fcntl(nullFd, F_DUPFD, kHighFd);
    if (reportCopy < 0 || ::dup2(reportCopy, kReportFd) < 0)
        ::_exit(127);
    if (watch < 0 || null < 0 || (outputFd >= 0 && output < 0))
        report(errno);
    if (::dup2(null, STDIN_FILENO) < 0 || ::dup2(output < 0 ? null : output, STDOUT_FILENO) < 0 ||
        ::dup2(watch, kWatchFd) < 0)
        report(errno);
    // A report pipe made on a free 2 would keep the start unanswered.
    if (quiet || reportFd == STDERR_FILENO)
        ::dup2(null, STDERR_FILENO);
    ::close_range(kReportFd + 1, ~0U, 0);
    ::fcntl(kWatchFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);

    action.sa_handler = onChildEnded;
    action.sa_flags = SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &action, nullptr);

    const pid_t child = ::fork();
    if (child < 0)
        report(errno);
    if (child == 0) {
        action.sa_handler = SIG_DFL;
        action.sa_flags = 0;
        ::sigaction(SIGCHLD, &action, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program, argv, envp);
        report(errno);
    }
    // The program alone holds the output and the report now.
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(kReportFd);

    // SIGCHLD stays blocked but where ppoll waits, so an end between the
    // look and the wait breaks the wait. Nothing is ever written to the
    // watch: it is ready once the process that started this one is gone
    // (also when it went before this began to watch).
    sigset_t waiting;
    sigemptyset(&waiting);
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child)
            endAs(status);
        if (ended < 0 && errno != EINTR)
            ::_exit(127);
        pollfd entry{kWatchFd, POLLIN, 0};
        if (::ppoll(&entry, 1, nullptr, &waiting) > 0) {
            ::kill(0, SIGKILL);
            ::_exit(128 + SIGKILL);
        }
    }
}

} // namespace

int parentWatchReadEnd() {
    static const int readEnd = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        // Both ends above every descriptor a child puts in place, so that
        // putting one there is always a copy, and the write end is always
        // among what a group's leader closes.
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
    const std::string program = findProgram(argv[0]);
    if (program.empty()) {
        error = ENOENT;
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int reportFds[2];
    if (::pipe2(reportFds, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    // No handler of this process runs in the copy.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0)
        lead(program.c_str(), args.data(), environ, outputFd, watchFd, reportFds[1], quiet);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(reportFds[1]);
    if (pid < 0) {
        ::close(reportFds[0]);
        error = forkError;
        return -1;
    }
    // The group exists for the caller from here on (the leader makes it too).
    ::setpgid(pid, pid);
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

int reap(pid_t pid) {
    // Its end is seen without reaping it, so that the group's number stays
    // its own until the group is ended.
    for (;;) {
        siginfo_t info{};
        const int seen = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        if ((seen == 0 && info.si_pid == pid) || (seen < 0 && errno != EINTR))
            break;
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace GroupedChild
