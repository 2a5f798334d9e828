#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// A loopback server of the tests' own that serves each connection on a
// thread of its own, its reads blocking. Ending it wakes every blocked
// read, then joins the acceptor and the connection threads; the derived
// server's destructor calls endConnections first, while serve still exists.
class ConnectionThreads {
public:
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

protected:
    ConnectionThreads() = default;
    virtual ~ConnectionThreads() = default;

    // Accepts on `listener` on a thread of its own until it is shut down.
    void startAccepting();
    // Stops accepting and serving, and closes the listener.
    void endConnections();
    // Serves one accepted connection; it closes the connection and takes it
    // out of `open` (under `mutex`) when done.
    virtual void serve(int client) = 0;
    // A connection was accepted, under `mutex`.
    virtual void onAccepted() {}

    int listener = -1;
    std::thread acceptor;
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::set<int> open;

private:
    void acceptLoop();

    std::vector<std::thread> connections;
};
