#include "runtime/utilsSystem.h"

#include "runtime/groupedChild.h"
#include "runtime/logger.h"
#include "runtime/utilsFile.h"
#include "runtime/utilsString.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Utils {

namespace {

// The value of a meminfo line behind its colon ("   1234 kB"): digits
// after blanks, then nothing or a unit after a blank.
bool parseKilobytes(const std::string& text, int64_t& value) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    const std::size_t start = i;
    value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value > (INT64_MAX - 9) / 10)
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (i == start)
        return false;
    return i == text.size() || text[i] == ' ' || text[i] == '\t' || text[i] == '\r';
}

} // namespace

int64_t getTotalSpaceBytes(const std::string& path) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0)
        return -1;
    return static_cast<int64_t>(status.f_frsize) * static_cast<int64_t>(status.f_blocks);
}

int32_t getAvailableSpaceMb(const std::string& path) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0)
        return -1;
    const uint64_t mib = (static_cast<uint64_t>(status.f_frsize) * status.f_bavail) >> 20;
    return mib > INT32_MAX ? INT32_MAX : static_cast<int32_t>(mib);
}

int32_t availableMemoryMbFromMeminfo(const std::string& meminfoText) {
    std::vector<std::string> lines;
    split(meminfoText, '\n', lines);
    if (lines.empty())
        return 0;
    int64_t total = 0;
    int64_t sum = 0;
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = line.substr(0, colon);
        const bool added = name == "MemFree" || name == "Buffers" || name == "SReclaimable" || name == "Cached";
        if (!added && name != "MemTotal" && name != "Shmem")
            continue;
        int64_t kilobytes = 0;
        if (!parseKilobytes(line.substr(colon + 1), kilobytes))
            return 0;
        // Values are below 2^53 kB; the sum cannot overflow.
        if (kilobytes > (int64_t(1) << 53))
            return 0;
        if (name == "MemTotal")
            total = kilobytes;
        else if (name == "Shmem")
            sum -= kilobytes;
        else
            sum += kilobytes;
    }
    const int64_t available = sum / 1024;
    const int64_t reserve = total > 410623 ? 30 : (total < 154624 ? 12 : 20);
    const int64_t result = available - reserve;
    if (result < 0)
        return 0;
    return result > INT32_MAX ? INT32_MAX : static_cast<int32_t>(result);
}

int32_t getAvailableMemoryMb(const std::string& meminfoPath) {
    return availableMemoryMbFromMeminfo(readFile(meminfoPath));
}

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

SystemInfo getSystemInfo(const std::string& storagePath, const std::string& meminfoPath) {
    SystemInfo info;
    ExecResult uptime = execProgram({"uptime"});
    if (uptime.status == 0)
        info.uptime = trim(uptime.output);
    info.availableRamMb = getAvailableMemoryMb(meminfoPath);
    info.availableInternalMb = getAvailableSpaceMb(storagePath);
    return info;
}

} // namespace Utils

namespace {

std::string errorText(int error) {
    char buffer[256];
    // The GNU strerror_r returns its text (maybe not in the buffer).
    return strerror_r(error, buffer, sizeof(buffer));
}

// How long the output of a program whose watcher has ended is read on: what
// holds it then is past the watcher's reach (gone by now, as a rule).
constexpr std::chrono::milliseconds kReadGrace{500};

int statusFromWait(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

} // namespace

ExecResult execProgram(const std::vector<std::string>& argv) {
    return execProgram(argv, ExecBounds{});
}

ExecResult execProgram(const std::vector<std::string>& argv, const ExecBounds& bounds) {
    if (argv.empty())
        return {};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        Logger::log("Exec pipe error: " + errorText(errno), Logger::Error);
        return {};
    }
    // A group of its own, which ends with this process however it ends, and
    // with whatever the program left as the program ends; a time-out or
    // cancellation ends it whole, with whatever the program started.
    int spawnError = 0;
    const pid_t pid = GroupedChild::spawn(argv, fds[1], spawnError);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        Logger::log("Exec spawn error: " + argv[0] + ": " + errorText(spawnError), Logger::Error);
        return {};
    }
    return awaitProgram(pid, fds[0], bounds);
}

ExecResult awaitProgram(pid_t pid, int outputFd, const ExecBounds& bounds) {
    ExecResult result;
    const bool bounded = bounds.timeLimit.count() > 0 || bounds.cancelled || bounds.maximumOutput > 0;
    const auto deadline = bounds.timeLimit.count() > 0 ? std::chrono::steady_clock::now() + bounds.timeLimit
                                                       : std::chrono::steady_clock::time_point::max();
    const auto pastBounds = [&] {
        return result.outputCut || std::chrono::steady_clock::now() >= deadline ||
               (bounds.cancelled && bounds.cancelled());
    };
    // Set once the watcher has been waited for, or its wait has failed: its
    // number is no longer its own then, and nothing is sent to it after. The
    // watcher ends what the program left as the program ends (what it can
    // find of it): what still holds the output then is past its reach, and
    // gets a short grace to be read.
    std::optional<int> waitStatus;
    bool reaped = false;
    auto reapedAt = std::chrono::steady_clock::time_point::max();
    const auto reapIfEnded = [&] {
        if (reaped || !GroupedChild::ended(pid))
            return;
        waitStatus = GroupedChild::reap(pid, std::chrono::milliseconds(0));
        reaped = true;
        reapedAt = std::chrono::steady_clock::now();
    };
    // Set when the bounds passed while the watcher ran: it has kEndLimit.
    auto endAsked = std::chrono::steady_clock::time_point::max();
    // Ends the group once, while its watcher is not reaped; one that has
    // ended by itself is not ended.
    const auto endIfPastBounds = [&](bool past) {
        if (!past || reaped || endAsked != std::chrono::steady_clock::time_point::max())
            return;
        result.ended = GroupedChild::end(pid);
        endAsked = std::chrono::steady_clock::now();
    };
    char buffer[4096];
    for (;;) {
        reapIfEnded();
        const bool past = bounded && pastBounds();
        endIfPastBounds(past);
        const auto now = std::chrono::steady_clock::now();
        // Past its bounds, what outlived the watcher is not read on.
        if (reaped && (past || now - reapedAt >= kReadGrace))
            break;
        // A watcher that does not end waits on a process that does not die.
        if (!reaped && now - endAsked >= GroupedChild::kEndLimit)
            break;
        pollfd ready{outputFd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, reaped ? 20 : 100);
        if (polled == 0 || (polled < 0 && errno == EINTR))
            continue;
        const ssize_t got = ::read(outputFd, buffer, sizeof(buffer));
        if (got > 0) {
            std::size_t kept = static_cast<std::size_t>(got);
            if (bounds.maximumOutput > 0 && result.output.size() + kept > bounds.maximumOutput) {
                kept = bounds.maximumOutput - result.output.size();
                result.outputCut = true;
            }
            result.output.append(buffer, kept);
            // The rest is not read: the program ends below.
            if (result.outputCut)
                break;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            Logger::log("Exec read error: " + errorText(errno), Logger::Error);
        break;
    }
    ::close(outputFd);
    // The program may have closed its output and still run: a bounded one
    // gets what is left of its time, and its watcher kEndLimit after that.
    while (bounded && !reaped) {
        reapIfEnded();
        endIfPastBounds(!reaped && pastBounds());
        if (reaped || std::chrono::steady_clock::now() - endAsked >= GroupedChild::kEndLimit)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!reaped)
        waitStatus = GroupedChild::reap(pid, bounded ? std::chrono::milliseconds(0) : std::chrono::milliseconds::max());
    // A watcher asked to end ends as killed by SIGKILL: one that ended
    // otherwise had ended by itself as it was asked.
    if (result.ended && waitStatus && !(WIFSIGNALED(*waitStatus) && WTERMSIG(*waitStatus) == SIGKILL))
        result.ended = false;
    // A wait that failed learnt nothing of the program's end: no success.
    result.status = waitStatus ? statusFromWait(*waitStatus) : -1;
    return result;
}
