#pragma once

#include <chrono>
#include <functional>

#include <event2/event.h>

// A private event loop installed as the server's loop for one test. Every
// pass returns within a few milliseconds, so tests can pump it while they
// drive peers from the same thread. The destructor releases the accepted
// connections and tunnel sessions before freeing the loop and puts the
// previous loop back.
class TestEventLoop {
public:
    TestEventLoop();
    ~TestEventLoop();
    TestEventLoop(const TestEventLoop&) = delete;
    TestEventLoop& operator=(const TestEventLoop&) = delete;

    event_base* base() const { return eventBase; }

    // One pass of the loop.
    void runOnce();
    // Runs until done() holds; false when the limit (a safety net against
    // hangs, not a timing check) ran out first.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Runs a fixed number of passes: for checks that something does not happen.
    void runPasses(int passes);

private:
    event_base* eventBase = nullptr;
    event_base* previous = nullptr;
    event* ticker = nullptr;
};
