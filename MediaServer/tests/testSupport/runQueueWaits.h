#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// The second field of a thread's schedstat (e.g. "/proc/thread-self/
// schedstat"): nanoseconds it sat runnable and not running. -1 when it
// cannot be read (the thread ended, no schedstat).
long long runQueueWaitNs(const std::string& schedstatPath);

// How long a process's threads sat runnable waiting for a CPU: the
// machine's load, not the program's doing. A thread that waits on
// something of its own (a lock, a file, a socket, a timer) is off the run
// queue, and none of it counts. Samples every thread's schedstat on a
// thread of its own, from construction until destruction, so that a
// measure of the program's output can tell a hold-up of its threads by the
// machine from one of its own.
class RunQueueWaits {
public:
    explicit RunQueueWaits(pid_t pid, std::chrono::milliseconds period = std::chrono::milliseconds(10));
    ~RunQueueWaits();
    RunQueueWaits(const RunQueueWaits&) = delete;
    RunQueueWaits& operator=(const RunQueueWaits&) = delete;

    // The most that any one thread waited for a CPU within a span of
    // `window`, over the time sampled so far; zero where the kernel does
    // not tell (no schedstat).
    std::chrono::nanoseconds longestWithin(std::chrono::milliseconds window) const;

private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        long long waitedNs;
    };
    void sample();

    const pid_t pid;
    const std::chrono::milliseconds period;
    mutable std::mutex mutex;
    bool ending = false;
    std::map<pid_t, std::vector<Sample>> threads;
    std::thread sampler;
};
