/*
 * Starts a Python script as a child, learns its port from its first output and then searches what
 * it prints. Waiting runs the test's loop between short reads of the child's pipe, so both sides
 * of a connection make progress.
 */
#include "testSupport/pythonPeer.h"

#include <csignal>

bool PythonPeer::start(const std::string& script, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(KESTROVA_TEST_TOOLS_DIR) + "/" + script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The wait ends at the first line break, so the script has to print its port line first.
    if (!child.start(argv) || !child.waitForOutput("\n", std::chrono::seconds(20)))
        return false;
    const std::string& out = child.standardOutput();
    size_t at = out.find("PORT ");
    if (at == std::string::npos)
        return false;
    listenPort = std::stoi(out.substr(at + 5));
    return listenPort > 0;
}

bool PythonPeer::waitFor(const std::string& needle, size_t from, std::chrono::milliseconds limit) {
    return loop.runUntil(
        [&] {
            child.waitForOutput(needle, std::chrono::milliseconds(1));
            const std::string& out = child.standardOutput();
            // Passing the output's size from before an action as `from` leaves earlier matches
            // out.
            return out.size() >= from && out.find(needle, from) != std::string::npos;
        },
        limit);
}

size_t PythonPeer::count(const std::string& needle) {
    child.waitForOutput("\x01", std::chrono::milliseconds(1));
    const std::string& out = child.standardOutput();
    size_t n = 0;
    // The search goes on behind the whole match, so "aa" occurs twice in "aaaa". The needle must
    // not be empty, or the position would not advance.
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + needle.size()))
        ++n;
    return n;
}

const std::string& PythonPeer::output() {
    child.waitForOutput("\x01", std::chrono::milliseconds(1));
    return child.standardOutput();
}

void PythonPeer::stop() {
    if (child.running()) {
        child.sendSignal(SIGKILL);
        child.waitForExit(std::chrono::seconds(10));
    }
}
