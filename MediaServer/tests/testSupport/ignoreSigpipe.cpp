#include <csignal>

namespace {
// The server ignores SIGPIPE through its loop; tests that drive connections
// in-process must not die when a peer they just closed is written to.
const bool sigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();
} // namespace
