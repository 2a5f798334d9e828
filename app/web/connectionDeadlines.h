#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

// Reclaims connections that hold the server without finishing a request: a
// client that trickles its header a byte at a time never trips an idle
// time-out, so each connection gets a deadline for its header (and one for
// its body) and is shut down when it passes it. Sockets are registered when
// the server accepts them and forgotten before the server closes them.
class ConnectionDeadlines {
public:
    using Clock = std::chrono::steady_clock;

    ConnectionDeadlines();
    ~ConnectionDeadlines();
    ConnectionDeadlines(const ConnectionDeadlines&) = delete;
    ConnectionDeadlines& operator=(const ConnectionDeadlines&) = delete;

    void add(const void* connection, int fd, Clock::duration limit);
    void remove(const void* connection);
    // A new limit from now on; a zero limit means none.
    void setLimit(const void* connection, Clock::duration limit);
    // Connections shut down so far.
    int reclaimed() const;

private:
    struct Entry {
        int fd = -1;
        Clock::time_point deadline = Clock::time_point::max();
    };
    void run();

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::map<const void*, Entry> entries;
    bool stopping = false;
    int reclaimedCount = 0;
    std::thread thread;
};
