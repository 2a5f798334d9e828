/*
 * Makes a child process with a requested process number and reads back which signals reached it.
 * The constructor clones the child with its signals blocked, and the child then does nothing but
 * pause. signalsGot() joins two sources: the pending masks in /proc, and the wait status for a
 * stop or a kill, which cannot be blocked. `child` is positive only while there is a process to
 * read, kill and reap, so signalsGot() and the destructor test it first.
 */
#include "testSupport/pidStandIn.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The kernel's clone3 arguments up to set_tid_size.
struct CloneArgs {
    uint64_t flags;
    uint64_t pidfd;
    uint64_t childTid;
    uint64_t parentTid;
    uint64_t exitSignal;
    uint64_t stack;
    uint64_t stackSize;
    uint64_t tls;
    uint64_t setTid;
    uint64_t setTidSize;
};

// The hexadecimal mask of a /proc/PID/status line ("ShdPnd:\t0000...").
uint64_t maskOf(const std::string& status, const std::string& field) {
    // The leading newline ties the match to the start of a line. The offset skips newline, name
    // and colon, 8 characters for "ShdPnd", and strtoull passes over the tab.
    const std::size_t at = status.find("\n" + field + ":");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
}

} // namespace

PidStandIn::PidStandIn(pid_t pid) {
    // Blocked before it exists, so that nothing reaches it unrecorded.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &saved);
    pid_t tid = pid;
    CloneArgs args{};
    // Without SIGCHLD as its exit signal, a plain waitpid() would not see this child.
    args.exitSignal = SIGCHLD;
    args.setTid = reinterpret_cast<uint64_t>(&tid);
    args.setTidSize = 1;
    const long made = ::syscall(SYS_clone3, &args, sizeof(args));
    if (made == 0) {
        // Nothing but system calls here: the copy of a threaded process.
        ::setpgid(0, 0);
        for (;;)
            ::pause();
    }
    // Kept at once, before a later call can change errno.
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (made < 0) {
        why = std::strerror(error);
        return;
    }
    // Parent and child both set the group, so it exists when the constructor returns, whichever of
    // them runs first.
    child = static_cast<pid_t>(made);
    ::setpgid(child, child);
}

PidStandIn::~PidStandIn() {
    if (child <= 0)
        return;
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::string PidStandIn::signalsGot() {
    if (child <= 0)
        return {};
    int status = 0;
    // The kernel reports a stop or an end once, so endedBy keeps it for later calls.
    if (endedBy == 0 && ::waitpid(child, &status, WNOHANG | WUNTRACED) == child) {
        if (WIFSIGNALED(status)) {
            endedBy = WTERMSIG(status);
            // Once reaped, the number is free again; -1 keeps the destructor from killing whoever
            // takes it next.
            child = -1;
        } else if (WIFSTOPPED(status)) {
            endedBy = WSTOPSIG(status);
        }
    }
    std::string got;
    if (child > 0) {
        std::ifstream file("/proc/" + std::to_string(child) + "/status");
        std::ostringstream text;
        text << file.rdbuf();
        const uint64_t pending = maskOf(text.str(), "ShdPnd") | maskOf(text.str(), "SigPnd");
        // Signal n is bit n - 1: a mask of 0x4000 has bit 14 set and gives "15".
        for (int number = 1; number <= 64; ++number)
            if (pending & (uint64_t(1) << (number - 1)))
                got += (got.empty() ? "" : " ") + std::to_string(number);
    }
    if (endedBy != 0)
        got += (got.empty() ? "" : " ") + std::to_string(endedBy);
    return got;
}
