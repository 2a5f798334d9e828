#pragma once

#include "testSupport/childProcess.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A Python websockets client (tools/wsTestClient.py) that runs a list of
// steps against a server and reports what happened, each line with its
// CLOCK_MONOTONIC time, the clock of std::chrono::steady_clock.
class WsTestClient {
public:
    struct Line {
        std::string kind; // OPEN, RECV, CLOSED, REFUSED, DONE
        int64_t timeNs = 0;
        std::string text; // the message, close code, status or error
    };

    // url e.g. "ws://127.0.0.1:1234/"; headers as "Name:value".
    bool start(const std::string& url, const std::string& subprotocol, const std::vector<std::string>& steps,
               const std::vector<std::string>& headers = {});
    // Waits until a line of `kind` whose text contains `needle` was printed.
    bool waitFor(const std::string& kind, const std::string& needle = "",
                 std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool waitDone(std::chrono::milliseconds limit = std::chrono::seconds(30)) { return waitFor("DONE", "", limit); }
    // Takes up what the client printed so far (lines() reads only what was
    // taken up).
    void readOutput() { process.waitForOutput(std::string(1, '\0'), std::chrono::milliseconds(20)); }
    std::vector<Line> lines() const;
    // The texts of the RECV lines, in order.
    std::vector<std::string> received() const;
    std::optional<Line> find(const std::string& kind, const std::string& needle = "") const;
    std::string output() const { return process.standardOutput() + process.standardError(); }

private:
    ChildProcess process;
};

// steady_clock's now in nanoseconds, comparable with Line::timeNs.
int64_t steadyNowNs();
