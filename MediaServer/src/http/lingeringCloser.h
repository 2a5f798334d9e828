#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include <event2/util.h>

struct event;
struct event_base;

// Closes server sockets the way that lets the peer read the last answer: a
// socket closed while the peer's bytes still wait unread in it is reset,
// and the reset can discard an answer (a 413 sent before the body was read)
// that the peer has not read yet. So the write side is shut first, and what
// the peer still sends is read and dropped until it closes its side, or the
// time or byte limit runs out, whichever comes first; then the socket is
// closed. Loop thread only.
class LingeringCloser {
public:
    // Configurable; tests shorten them.
    static timeval timeLimit;
    static size_t byteLimit;

    explicit LingeringCloser(event_base* base);
    // Closes the sockets still lingering at once.
    ~LingeringCloser();

    LingeringCloser(const LingeringCloser&) = delete;
    LingeringCloser& operator=(const LingeringCloser&) = delete;

    // Takes over a connected non-blocking socket. It is never closed before
    // this returns: the caller may still shut it down.
    void close(evutil_socket_t fd);

private:
    struct Socket {
        LingeringCloser* owner = nullptr;
        evutil_socket_t fd = -1;
        event* readable = nullptr;
        std::chrono::steady_clock::time_point deadline;
        size_t dropped = 0;
    };

    static void onEvent(evutil_socket_t fd, short what, void* arg);
    // Waits for the socket until its deadline; false when it cannot.
    static bool wait(Socket* socket);
    void finish(Socket* socket);

    event_base* base;
    std::map<Socket*, std::unique_ptr<Socket>> sockets;
    // What is read is dropped here.
    std::vector<char> scratch;
};
