/*
 * Wraps one TCP socket, whether connected here or accepted elsewhere. connect() blocks, while
 * read() and send() pass MSG_DONTWAIT on each call and so behave alike on blocking and
 * non-blocking descriptors.
 */
#include "testSupport/loopbackStream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

bool LoopbackStream::connect(int port, const std::string& address, int receiveBufferBytes) {
    close();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Comes before connect() so that the window announced in the handshake already reflects this
    // size.
    if (receiveBufferBytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof(receiveBufferBytes));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
        close();
        return false;
    }
    return true;
}

void LoopbackStream::read() {
    if (fd < 0 || ended())
        return;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            data.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // Only an orderly end gives 0. EAGAIN just means that nothing is waiting, and after EINTR
        // the next read() carries on.
        if (n == 0)
            eof = true;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            reset = true;
        return;
    }
}

bool LoopbackStream::send(const std::string& bytes, const std::function<void()>& whileFull) {
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE. A
        // partial write is resumed: if 60 of 100 bytes are taken, the next round offers the other
        // 40.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The deadline counts only when the socket is full, so a transfer that keeps moving is not
        // cut off.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && std::chrono::steady_clock::now() < deadline) {
            whileFull();
            continue;
        }
        return false;
    }
    return true;
}

void LoopbackStream::shutdownWrite() {
    if (fd >= 0)
        ::shutdown(fd, SHUT_WR);
}

void LoopbackStream::close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}
