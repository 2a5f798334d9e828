#include "http/lingeringCloser.h"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>

// A few seconds let a client on a slow link see its answer; a fast link
// sends this many bytes in that time.
timeval LingeringCloser::timeLimit = {3, 0};
size_t LingeringCloser::byteLimit = 32 * 1024 * 1024;

namespace {

constexpr size_t scratchSize = 64 * 1024;

} // namespace

LingeringCloser::LingeringCloser(event_base* base) : base(base), scratch(scratchSize) {}

LingeringCloser::~LingeringCloser() {
    while (!sockets.empty())
        finish(sockets.begin()->first);
}

void LingeringCloser::close(evutil_socket_t fd) {
    if (fd < 0)
        return;
    ::shutdown(fd, SHUT_WR);
    auto owned = std::make_unique<Socket>();
    Socket* socket = owned.get();
    socket->owner = this;
    socket->fd = fd;
    socket->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimit.tv_sec) +
                       std::chrono::microseconds(timeLimit.tv_usec);
    socket->readable = base ? event_new(base, fd, EV_READ, &LingeringCloser::onEvent, socket) : nullptr;
    sockets[socket] = std::move(owned);
    // Without a loop to wait on, the socket is closed when this object goes;
    // one that cannot be waited on is closed now.
    if (socket->readable && !wait(socket))
        finish(socket);
}

bool LingeringCloser::wait(Socket* socket) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(socket->deadline -
                                                                      std::chrono::steady_clock::now());
    // Past the deadline the time-out comes on the next pass and ends it.
    if (left.count() < 0)
        left = std::chrono::microseconds::zero();
    timeval timeout = {static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    return event_add(socket->readable, &timeout) == 0;
}

void LingeringCloser::onEvent(evutil_socket_t fd, short what, void* arg) {
    auto* socket = static_cast<Socket*>(arg);
    LingeringCloser* self = socket->owner;
    if (what & EV_READ) {
        // One read a pass, so that a flood does not hold the loop.
        const ssize_t got = ::recv(fd, self->scratch.data(), self->scratch.size(), 0);
        if (got > 0)
            socket->dropped += static_cast<size_t>(got);
        const bool more = got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
        if (more && socket->dropped <= byteLimit && std::chrono::steady_clock::now() < socket->deadline &&
            wait(socket))
            return;
    }
    // The peer's end, an error, or a limit: a peer still sending is reset.
    self->finish(socket);
}

void LingeringCloser::finish(Socket* socket) {
    auto it = sockets.find(socket);
    if (it == sockets.end())
        return;
    std::unique_ptr<Socket> owned = std::move(it->second);
    sockets.erase(it);
    if (socket->readable)
        event_free(socket->readable);
    ::close(socket->fd);
}
