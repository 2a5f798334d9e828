#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Utils {

struct SystemInfo {
    std::string uptime;
    int32_t availableRamMb = 0;
    int32_t availableInternalMb = 0;
};

// statvfs figures of the file system holding `path`; -1 when it fails.
int64_t getTotalSpaceBytes(const std::string& path);
int32_t getAvailableSpaceMb(const std::string& path);

// Memory left for the application in MiB, from a /proc/meminfo text: free,
// buffers, reclaimable slab and cache, less shared memory and a reserve that
// grows with the total. 0 when the text cannot be read.
int32_t availableMemoryMbFromMeminfo(const std::string& meminfoText);
int32_t getAvailableMemoryMb(const std::string& meminfoPath = "/proc/meminfo");

SystemInfo getSystemInfo(const std::string& storagePath = "/usr/local/",
                         const std::string& meminfoPath = "/proc/meminfo");

// Milliseconds of the steady clock.
int64_t steadyMs();

} // namespace Utils

struct ExecResult {
    std::string output; // standard output
    // Exit code; 128 + signal number when a signal ended the command; -1 when
    // it could not be started or its end could not be learnt (a failed wait,
    // or what it left does not die: logged).
    int status = -1;
    // Ended by its bounds (time limit, cancellation or output), not by itself.
    bool ended = false;
    // It printed more than its bounds allow: the output holds what they allow.
    bool outputCut = false;
};

// Bounds of a program run: a program that passes them is ended with its
// whole process group (SIGKILL), so that nothing it started lives on. One
// that has ended by itself is never ended (nor signalled) after.
struct ExecBounds {
    std::chrono::milliseconds timeLimit{0}; // zero: none
    // Asked a few times a second; true ends the program.
    std::function<bool()> cancelled;
    // Bytes of output; zero: none.
    std::size_t maximumOutput = 0;
};

// Runs a program (looked up on PATH) with this argument vector, no shell;
// standard input is /dev/null. It runs in a process group of its own, which
// ends when the program ends, and when this process ends however it ends.
// Its output is read until the program and what it left have ended (and
// for half a second past that at most, less when its bounds pass then).
// Bounded, it returns at most 2 s (GroupedChild::kEndLimit) past its bounds.
ExecResult execProgram(const std::vector<std::string>& argv);
// The same within bounds.
ExecResult execProgram(const std::vector<std::string>& argv, const ExecBounds& bounds);
// The same for a program started by GroupedChild::spawn (`pid`) with its
// output on the pipe whose read end is `outputFd` (closed here).
ExecResult awaitProgram(pid_t pid, int outputFd, const ExecBounds& bounds);
