#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

// Closes the server's sockets the way that lets the client read the last
// answer: a socket closed while the client's bytes still wait unread in it
// is reset, and the reset can discard an answer (a 413 sent before the body
// was read) that the client has not read yet. The server hands over a
// duplicate of each socket it is about to close; here its write side is shut,
// and what the client still sends is read and dropped until it closes its
// side, or the time or byte limit runs out; then the socket is closed. One
// thread of its own.
class LingeringCloser {
public:
    using Clock = std::chrono::steady_clock;

    LingeringCloser(Clock::duration timeLimit, size_t byteLimit);
    // Closes the sockets still lingering at once.
    ~LingeringCloser();
    LingeringCloser(const LingeringCloser&) = delete;
    LingeringCloser& operator=(const LingeringCloser&) = delete;

    // Takes over a socket descriptor of its own (a duplicate).
    void close(int fd);

private:
    struct Entry {
        int fd = -1;
        Clock::time_point deadline;
        size_t dropped = 0;
    };
    void run();

    const Clock::duration timeLimit;
    const size_t byteLimit;
    int wakeFd = -1;
    std::mutex mutex;
    std::vector<Entry> arriving;
    bool stopping = false;
    std::thread thread;
};
