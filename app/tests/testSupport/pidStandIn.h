#pragma once

#include <string>
#include <sys/types.h>

// A process of the test's own that takes a number the moment it is free
// (clone3 with set_tid, which needs CAP_SYS_ADMIN) and leads a group of that
// number: it stands in for whatever may get a number that is reused. It
// blocks every signal it can, so that each one sent to it, to itself or to
// its group, stays pending where /proc shows it; SIGKILL and SIGSTOP show as
// what they do. Ended (SIGKILL) and reaped with this object.
class PidStandIn {
public:
    explicit PidStandIn(pid_t pid);
    ~PidStandIn();
    PidStandIn(const PidStandIn&) = delete;
    PidStandIn& operator=(const PidStandIn&) = delete;

    // Whether it took the number; else why not (an errno text).
    bool running() const { return child > 0; }
    const std::string& failure() const { return why; }
    // The signals it got so far, by number, blank-separated; "" when none.
    std::string signalsGot();

private:
    pid_t child = -1;
    int endedBy = 0; // the signal that ended or stopped it
    std::string why;
};
