/*
 * Starts programs with posix_spawn, collects their output through two pipes and records how they
 * ended. start() sets the pid and the read ends; from then on pump() moves pipe data into the
 * output strings and reap() collects the exit status. Both waiting methods alternate these two
 * until their condition or deadline is met, so output is gathered only while a caller waits. A
 * descriptor of -1 means that pipe is finished, and runProcess wraps the whole sequence in one
 * call.
 */
#include "testSupport/childProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

pid_t spawnProcess(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
    if (argv.empty())
        return -1;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the blocked mask survive an exec, so without this reset a child could
    // inherit an ignored SIGPIPE or a blocked SIGTERM from the runner. The two sets take effect
    // only through the flags set below.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, so anything but 0 means that
    // no child was started.
    const int rc = posix_spawn(&pid, args[0], actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return rc == 0 ? pid : -1;
}

ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(childPid, SIGKILL);
        // The blocking wait after the kill keeps the child from staying behind as a zombie.
        reap(true);
    }
    closeFd(outFd);
    closeFd(errFd);
}

bool ChildProcess::start(const std::vector<std::string>& argv) {
    // childPid keeps its value after the child ends, so one object runs one child and a second
    // start is refused.
    if (argv.empty() || childPid > 0)
        return false;
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps these descriptors out of other children, whose copies of a write end
    // would hold back end-of-file. The dup2 actions below give this child copies without that
    // flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const pid_t pid = spawnProcess(argv, &actions);
    // The write ends closed next must go whether or not the spawn worked: while the parent held
    // one, its read end would never reach end-of-file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return false;
    }
    childPid = pid;
    outFd = outPipe[0];
    errFd = errPipe[0];
    ::fcntl(outFd, F_SETFL, O_NONBLOCK);
    ::fcntl(errFd, F_SETFL, O_NONBLOCK);
    return true;
}

// Once the child is reaped its pid may belong to another process, so running() has to be checked
// before the kill.
bool ChildProcess::sendSignal(int signalNumber) {
    return running() && ::kill(childPid, signalNumber) == 0;
}

namespace {
// Rounded up: the last part of a millisecond, rounded down, would be waited
// for with poll(0) over and over, which keeps a core busy to no end.
long long millisecondsUntil(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now) {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
}
} // namespace

void ChildProcess::pump(int waitMs) {
    pollfd fds[2];
    int count = 0;
    if (outFd >= 0)
        fds[count++] = pollfd{outFd, POLLIN, 0};
    if (errFd >= 0)
        fds[count++] = pollfd{errFd, POLLIN, 0};
    // With both pipes finished the poll serves as a plain sleep, which keeps the waiting loops
    // from spinning until the child ends.
    if (count == 0) {
        if (waitMs > 0)
            ::poll(nullptr, 0, waitMs);
        return;
    }
    if (::poll(fds, count, waitMs) <= 0)
        return;
    for (int i = 0; i < count; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        // A reference, so that closeFd below sets the member itself to -1.
        int& fd = fds[i].fd == outFd ? outFd : errFd;
        std::string& sink = fds[i].fd == outFd ? out : err;
        char buffer[4096];
        // Reads until the pipe is empty. This relies on the O_NONBLOCK set in start(); on a
        // blocking pipe the read after the last data would hang. EAGAIN and EINTR leave the pipe
        // open for the next pump.
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n > 0) {
                sink.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0)
                closeFd(fd);
            else if (errno != EAGAIN && errno != EINTR)
                closeFd(fd);
            break;
        }
    }
}

bool ChildProcess::reap(bool block) {
    if (childPid <= 0 || exited)
        return exited;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(childPid, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG a result of 0 means the child still runs. Nothing is recorded then, so a later
    // call can try again.
    if (r != childPid)
        return false;
    exited = true;
    normalExit = WIFEXITED(raw);
    // An exit with code 3 gives status 3 and signal 0; a death by SIGKILL gives status -1 and
    // signal 9.
    status = normalExit ? WEXITSTATUS(raw) : -1;
    signalNumberAtExit = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    return true;
}

bool ChildProcess::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Searches everything printed since the start, so text from before this call matches at
        // once.
        if (out.find(needle) != std::string::npos)
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // The child's end alone is not enough to give up, since its last output may still be in
        // the pipe; standard output must have reached end-of-file too.
        if (outFd < 0 && (exited || reap(false)))
            return out.find(needle) != std::string::npos;
        pump(static_cast<int>(std::min<long long>(millisecondsUntil(deadline, now), 50)));
    }
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Drain the pipes first so that a child blocked on a full pipe can go on.
        pump(0);
        if (reap(false)) {
            // A grandchild may keep the pipes open: read what is left, bounded.
            auto drainUntil = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
            // This drain may run past the caller's deadline, by up to about 2 seconds when the
            // child ends right at it.
            while ((outFd >= 0 || errFd >= 0) && std::chrono::steady_clock::now() < drainUntil)
                pump(50);
            return true;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // A child's exit does not wake the poll if a grandchild holds the pipes, so waits are cut
        // to 20 ms to get back to reap() soon.
        pump(static_cast<int>(std::min<long long>(millisecondsUntil(deadline, now), 20)));
    }
}

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::function<void()>& meanwhile) {
    ProcessResult result;
    ChildProcess child;
    if (!child.start(argv))
        return result;
    result.started = true;
    if (meanwhile) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Waits in slices of 5 ms with the callback between them. The deadline is checked only
        // between calls, so a slow callback delays the time-out.
        while (!(result.finished = child.waitForExit(std::chrono::milliseconds(5))) &&
               std::chrono::steady_clock::now() < deadline)
            meanwhile();
    } else {
        result.finished = child.waitForExit(timeout);
    }
    // finished stays false after the kill, even though the second wait reaps the child. That wait
    // still fills in the signal and the output printed so far.
    if (!result.finished) {
        child.sendSignal(SIGKILL);
        child.waitForExit(std::chrono::seconds(5));
    }
    result.exitedNormally = child.exitedNormally();
    result.exitStatus = child.exitStatus();
    result.terminationSignal = child.terminationSignal();
    result.standardOutput = child.standardOutput();
    result.standardError = child.standardError();
    return result;
}
