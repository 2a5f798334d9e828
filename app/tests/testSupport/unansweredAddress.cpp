/*
 * Fills a listening socket's queue on purpose, then checks that one more connection stays
 * unanswered. The constructor's order matters: bind and listen, complete the filler connection,
 * then probe. `checked` is set by the probe alone, so valid() is false after any earlier failure,
 * and close() clears it again.
 */
#include "testSupport/unansweredAddress.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A non-blocking connect; the socket, or -1.
int startConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in address = loopback(port);
    // EINPROGRESS is the normal start of a non-blocking connect; connected() finds out how it
    // ends.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the connect of `fd` completed within `ms`.
bool connected(int fd, int ms) {
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, ms) != 1)
        return false;
    // A socket also turns writable when its connect fails, so poll() alone does not prove success;
    // SO_ERROR is 0 only for a connect that worked.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

} // namespace

UnansweredAddress::UnansweredAddress(int port) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return;
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 0) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close();
        return;
    }
    boundPort = ntohs(address.sin_port);
    // The one connection the queue holds; never accepted.
    filler = startConnect(boundPort);
    // The filler must hold its place before the probe starts, or the probe could take the free
    // place and be answered. It stays open as long as the listener does.
    if (filler < 0 || !connected(filler, 2000)) {
        close();
        return;
    }
    // The next one gets no answer.
    const int probe = startConnect(boundPort);
    // A probe that could not be started proves nothing and leaves the address invalid.
    checked = probe >= 0 && !connected(probe, 300);
    if (probe >= 0)
        ::close(probe);
}

UnansweredAddress::~UnansweredAddress() {
    close();
}

void UnansweredAddress::close() {
    // Setting each descriptor to -1 lets the destructor call this again after an explicit close().
    // boundPort is kept, so port() still names the freed port.
    for (int* fd : {&filler, &listener})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    checked = false;
}
