#pragma once

#include "testSupport/childProcess.h"
#include "testSupport/testEventLoop.h"

#include <chrono>
#include <string>
#include <vector>

// A Python test peer from tests/tools that prints "PORT <n>" once it
// listens and then one line per event. Waiting for its output also runs the
// test's loop, so the code under test keeps talking to it.
class PythonPeer {
public:
    explicit PythonPeer(TestEventLoop& loop) : loop(loop) {}

    // Starts tools/<script> with the arguments and waits for its port.
    bool start(const std::string& script, const std::vector<std::string>& arguments);
    int port() const { return listenPort; }

    // Runs the loop until the peer's output holds the needle (searched from
    // the start of all output, or from `from`).
    bool waitFor(const std::string& needle, size_t from = 0,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Number of non-overlapping occurrences so far.
    size_t count(const std::string& needle);
    const std::string& output();
    // Kills the peer and waits for it.
    void stop();

    ChildProcess& process() { return child; }

private:
    TestEventLoop& loop;
    ChildProcess child;
    int listenPort = 0;
};
