/*
 * Swaps a fresh libevent loop into ServerContext for the object's lifetime and lets the test pump
 * it from its own thread. A persistent timer fires every 2000 microseconds, so a blocking pass
 * ends soon even when no socket has news, and runUntil gets to ask its condition and its deadline
 * again.
 */
#include "testSupport/testEventLoop.h"

#include "http/httpServerConnection.h"
#include "tcp/nameLookup.h"
#include "tcp/serverConnections.h"
#include "serverContext.h"

namespace {
void tick(evutil_socket_t, short, void*) {}
} // namespace

TestEventLoop::TestEventLoop() {
    eventBase = event_base_new();
    previous = ServerContext::instance().eventBase;
    ServerContext::instance().eventBase = eventBase;
    ticker = event_new(eventBase, -1, EV_PERSIST, &tick, nullptr);
    timeval interval{0, 2000};
    event_add(ticker, &interval);
}

TestEventLoop::~TestEventLoop() {
    // What still uses the loop goes first; the ticker and the base are freed only after that.
    clearServerConnections();
    tunnelSessions.clear();
    releaseNameLookups();
    // Deferred callbacks of freed bufferevents run here, before the loop goes.
    event_base_loop(eventBase, EVLOOP_NONBLOCK);
    event_free(ticker);
    event_base_free(eventBase);
    ServerContext::instance().eventBase = previous;
}

void TestEventLoop::runOnce() {
    event_base_loop(eventBase, EVLOOP_ONCE);
}

bool TestEventLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        runOnce();
    }
    return true;
}

void TestEventLoop::runPasses(int passes) {
    for (int i = 0; i < passes; ++i)
        runOnce();
}
