#pragma once

#include <chrono>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

// Starts argv[0] (no PATH lookup) with the given file actions, default
// signal dispositions and an empty signal mask, whatever the test runner set
// for itself. Returns the child's pid, or -1 when it could not be started.
pid_t spawnProcess(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions);

// Runs a program with its standard output and error captured through pipes,
// for tests that drive a real binary. The child is killed (SIGKILL) when the
// object is destroyed while it still runs.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program path (no PATH lookup). Returns false when the
    // process could not be started.
    bool start(const std::vector<std::string>& argv);

    pid_t pid() const { return childPid; }
    bool running() const { return childPid > 0 && !exited; }

    bool sendSignal(int signalNumber);

    // Reads output until `needle` appears in standard output (or the time runs
    // out or the child ends); true when it appeared.
    bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Waits for the child to end, reading its output meanwhile; false when it
    // was still running at the time-out.
    bool waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Valid after waitForExit returned true.
    bool exitedNormally() const { return exited && normalExit; }
    int exitStatus() const { return status; }
    int terminationSignal() const { return signalNumberAtExit; }

    const std::string& standardOutput() const { return out; }
    const std::string& standardError() const { return err; }

private:
    // Reads what is available on the pipes, waiting at most `waitMs`.
    void pump(int waitMs);
    bool reap(bool block);

    pid_t childPid = -1;
    int outFd = -1;
    int errFd = -1;
    bool exited = false;
    bool normalExit = false;
    int status = -1;
    int signalNumberAtExit = 0;
    std::string out;
    std::string err;
};

struct ProcessResult {
    bool started = false;
    bool finished = false;       // false: killed at the time-out
    bool exitedNormally = false; // false: ended by a signal
    int exitStatus = -1;
    int terminationSignal = 0;
    std::string standardOutput;
    std::string standardError;
};

// Runs a program to its end and returns what it printed and how it ended;
// killed at the time-out. `meanwhile`, when given, is called every few
// milliseconds while the program runs.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         const std::function<void()>& meanwhile = {});
