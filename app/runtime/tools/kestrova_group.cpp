// The watcher of a program that kestrova runs (GroupedChild): it leads the
// program's process group, runs the program as its child and ends whatever
// the program leaves behind (its group, and every process started below it,
// which this process adopts) as soon as the program ends, and as soon as the
// process that started it ends, however that ends. It then ends as the
// program ended. Started as
//   kestrova_group <program> [<argument>...]
// with the descriptors of runtime/groupedChildWatcher.h. Kept tiny: it runs
// beside every program kestrova runs, so it uses the C library alone.

#include "runtime/groupedChildWatcher.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace GroupedChildWatcher;

// The signals this process takes: a child's end, and requests to end the
// program with all it started (SIGTERM from GroupedChild::end; the others
// as a terminal or a supervisor may send them).
constexpr int kHandled[] = {SIGCHLD, SIGHUP, SIGINT, SIGTERM, SIGQUIT};

// A signal that asks this process to end, with all it watches.
volatile sig_atomic_t endSignal = 0;

void onSignal(int signalNumber) {
    if (signalNumber != SIGCHLD)
        endSignal = signalNumber;
}

bool parseNumber(const char* text, long& value) {
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end && *end == '\0';
}

// Closes every descriptor from `first` up: close_range where the kernel and
// its filters allow it, else those /proc/self/fd lists, else each one below
// the descriptor limit.
void closeFrom(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0)
        return;
    const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* folder = listing >= 0 ? ::fdopendir(listing) : nullptr) {
        // Closing moves the listing on: again until a pass finds nothing.
        for (bool closed = true; closed;) {
            closed = false;
            ::rewinddir(folder);
            while (const dirent* entry = ::readdir(folder)) {
                long fd = 0;
                if (parseNumber(entry->d_name, fd) && fd >= first && fd != listing) {
                    ::close(static_cast<int>(fd));
                    closed = true;
                }
            }
        }
        ::closedir(folder);
        return;
    }
    if (listing >= 0)
        ::close(listing);
    rlimit limit{};
    long last = 1L << 20;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY &&
        limit.rlim_max < static_cast<rlim_t>(last))
        last = static_cast<long>(limit.rlim_max);
    for (long fd = first; fd < last; ++fd)
        ::close(static_cast<int>(fd));
}

// Whether the process in `folder` ("/proc/N") has a thread besides its
// first: a process whose first thread has ended shows as a zombie while its
// other threads run on.
bool hasOtherThreads(const char* folder) {
    char path[64];
    std::strcpy(path, folder);
    std::strcat(path, "/task");
    DIR* tasks = ::opendir(path);
    if (!tasks)
        return false;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        long tid = 0;
        if (parseNumber(entry->d_name, tid))
            ++count;
    }
    ::closedir(tasks);
    return count > 1;
}

// SIGKILLs every process but this one that is in its group or is its child
// (what the program left, adopted here as this process is a subreaper), not
// counting zombies (but for one whose other threads run). The number
// signalled (one that is on its way out counts till it is a zombie; one this
// process may not signal does not); -1 when /proc cannot be read.
int killTheRest(pid_t self) {
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return -1;
    int found = 0;
    while (const dirent* entry = ::readdir(proc)) {
        long pid = 0;
        if (!parseNumber(entry->d_name, pid) || pid == self)
            continue;
        char folder[48];
        std::strcpy(folder, "/proc/");
        std::strcat(folder, entry->d_name);
        char path[64];
        std::strcpy(path, folder);
        std::strcat(path, "/stat");
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char text[1024];
        const ssize_t got = ::read(fd, text, sizeof(text) - 1);
        ::close(fd);
        if (got <= 0)
            continue;
        text[got] = '\0';
        GroupedChildWatcher::ProcStat stat;
        if (!GroupedChildWatcher::parseProcStat(text, stat) || stat.state == 'X')
            continue;
        if (stat.parent != self && stat.group != self)
            continue;
        if (stat.state == 'Z' && !hasOtherThreads(folder))
            continue;
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
            ++found;
    }
    ::closedir(proc);
    return found;
}

// Reaps every child that has ended; `program`'s status goes to `status`.
void reapEnded(pid_t program, int& status, bool& programEnded) {
    for (;;) {
        int ended = 0;
        const pid_t pid = ::waitpid(-1, &ended, WNOHANG);
        if (pid == program) {
            status = ended;
            programEnded = true;
        }
        if (pid <= 0 && !(pid < 0 && errno == EINTR))
            return;
    }
}

// Ends the program by its id, and everything else but this process that
// /proc shows (when it is of this process's namespace, `scanTrusted`), and
// returns once all of it is gone. One that takes the signal and lives on
// (uninterruptible sleep) is signalled again, less and less often. False
// when /proc could not be read (or not trusted): what is left then is found
// by the group's id alone.
bool endTheRest(pid_t program, int& status, bool& programEnded, const sigset_t& waiting, bool scanTrusted) {
    const pid_t self = ::getpid();
    reapEnded(program, status, programEnded);
    // Not reaped yet: the number is still the program's.
    if (!programEnded)
        ::kill(program, SIGKILL);
    long pauseMs = 5;
    while (scanTrusted) {
        const int found = killTheRest(self);
        reapEnded(program, status, programEnded);
        if (found <= 0)
            return found == 0;
        // A child's end breaks the pause.
        const timespec pause{pauseMs / 1000, (pauseMs % 1000) * 1000 * 1000};
        ::ppoll(nullptr, 0, &pause, &waiting);
        pauseMs = pauseMs * 2 > 1000 ? 1000 : pauseMs * 2;
    }
    reapEnded(program, status, programEnded);
    return false;
}

// Ends the group by its id, this process with it (as killed by SIGKILL).
[[noreturn]] void endGroup() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::kill(0, SIGKILL);
    ::_exit(128 + SIGKILL);
}

// Ends the rest of the group by its id and leaves this process out of it,
// so that it can still end as its program ended: it moves to the group of a
// child of its own, which it then ends. Where it cannot move, the group ends
// with it (endGroup()).
void endGroupButThis() {
    const pid_t self = ::getpid();
    const pid_t mover = ::fork();
    if (mover == 0) {
        ::setpgid(0, 0);
        for (;;)
            ::pause();
    }
    if (mover < 0)
        endGroup();
    // Set on both sides, so that the group is there whichever runs first.
    if (::setpgid(mover, mover) != 0 || ::setpgid(0, mover) != 0) {
        ::kill(mover, SIGKILL);
        endGroup();
    }
    ::kill(-self, SIGKILL);
    // The group of this process keeps its number while this is in it.
    ::kill(mover, SIGKILL);
    while (::waitpid(mover, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Ends this process as the program ended: its exit code, or its signal (no
// core file of this process).
[[noreturn]] void endAs(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) {
        const int signalNumber = WTERMSIG(waitStatus);
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(signalNumber, &action, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signalNumber);
        ::kill(::getpid(), signalNumber);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::_exit(128 + signalNumber);
    }
    ::_exit(WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 127);
}

[[noreturn]] void report(int error) {
    (void)!::write(kReportFd, &error, sizeof(error));
    ::_exit(127);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || ::fcntl(kWatchFd, F_GETFD) < 0 || ::fcntl(kReportFd, F_GETFD) < 0) {
        static const char usage[] = "usage: kestrova_group <program> [<argument>...], started by kestrova\n";
        (void)!::write(STDERR_FILENO, usage, sizeof(usage) - 1);
        return 127;
    }
    // Nothing of the starting process's but what it gave on purpose.
    closeFrom(kFirstUnused);
    ::fcntl(kWatchFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
    // What the program leaves behind outside its group is adopted here.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        report(errno);

    // These signals are taken only where ppoll waits, so that one that comes
    // between a look and the wait breaks the wait.
    sigset_t handled;
    sigemptyset(&handled);
    for (int signalNumber : kHandled)
        sigaddset(&handled, signalNumber);
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_NOCLDSTOP;
    for (int signalNumber : kHandled)
        ::sigaction(signalNumber, &action, nullptr);
    action.sa_handler = SIG_IGN;
    action.sa_flags = 0;
    ::sigaction(SIGPIPE, &action, nullptr);

    // The program: default signal handling, an empty mask, this process's group.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    startWithDefaultSignals(attributes);
    pid_t program = -1;
    const int error = ::posix_spawnp(&program, argv[1], nullptr, &attributes, argv + 1, environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        report(error);
    // The program alone holds its input, output and error output now, and
    // the report's end-of-file tells that it runs.
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    ::close(kReportFd);

    // Without it, only the program and the group are found, by their ids
    // (and the starting process says so in its log).
    const bool scanTrusted = procShowsThisProcess();
    sigset_t waiting;
    sigemptyset(&waiting);
    int status = 0;
    bool programEnded = false;
    for (;;) {
        reapEnded(program, status, programEnded);
        if (endSignal != 0) {
            // Asked to end it all (GroupedChild::end): it ends as killed.
            endTheRest(program, status, programEnded, waiting, scanTrusted);
            endGroup();
        }
        if (programEnded) {
            // Without a scan, whatever the cause, what is left in the group
            // ends now: nothing of it waits for the starting process, which
            // may itself be gone before it could end it.
            if (!endTheRest(program, status, programEnded, waiting, scanTrusted))
                endGroupButThis();
            endAs(status);
        }
        // Nothing is ever written to the watch: it is ready once the process
        // that started this one is gone (also when it went before this began
        // to watch).
        pollfd entry{kWatchFd, POLLIN, 0};
        if (::ppoll(&entry, 1, nullptr, &waiting) > 0) {
            endTheRest(program, status, programEnded, waiting, scanTrusted);
            endGroup();
        }
    }
}
