/*
 * Runs a child program and the test's event loop in turn on one thread, then copies the child's
 * output and exit state into the result.
 */
#include "testSupport/peerProcess.h"

#include <csignal>

ProcessResult runPeerProcess(TestEventLoop& loop, const std::vector<std::string>& argv,
                             std::chrono::milliseconds limit) {
    ProcessResult result;
    ChildProcess child;
    if (!child.start(argv))
        return result;
    result.started = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    result.finished = true;
    // A zero wait merely polls. Blocking here would stop the loop that the child may be waiting
    // on.
    while (!child.waitForExit(std::chrono::milliseconds(0))) {
        if (std::chrono::steady_clock::now() >= deadline) {
            result.finished = false;
            child.sendSignal(SIGKILL);
            // The killed child is waited for so that its exit state can be read below.
            child.waitForExit(std::chrono::seconds(5));
            break;
        }
        loop.runOnce();
    }
    result.exitedNormally = child.exitedNormally();
    result.exitStatus = child.exitStatus();
    result.terminationSignal = child.terminationSignal();
    result.standardOutput = child.standardOutput();
    result.standardError = child.standardError();
    return result;
}
