#include "testSupport/loopbackClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

LoopbackClient::~LoopbackClient() {
    close();
}

bool LoopbackClient::connect(int port, const std::string& address) {
    close();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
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

bool LoopbackClient::send(const std::string& bytes) {
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && std::chrono::steady_clock::now() < deadline) {
            loop.runOnce();
            poll();
            continue;
        }
        return false;
    }
    return true;
}

void LoopbackClient::shutdownWrite() {
    if (fd >= 0)
        ::shutdown(fd, SHUT_WR);
}

void LoopbackClient::close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void LoopbackClient::poll() {
    if (fd < 0 || eof || reset)
        return;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            data.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            eof = true;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            reset = true;
        return;
    }
}

bool LoopbackClient::readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    return loop.runUntil(
               [&] {
                   poll();
                   return done(data) || ended();
               },
               limit) &&
           done(data);
}

bool LoopbackClient::readUntilContains(const std::string& needle, std::chrono::milliseconds limit) {
    return readUntil([&](const std::string& text) { return text.find(needle) != std::string::npos; }, limit);
}

bool LoopbackClient::readUntilSize(size_t size, std::chrono::milliseconds limit) {
    return readUntil([&](const std::string& text) { return text.size() >= size; }, limit);
}

bool LoopbackClient::waitForEnd(std::chrono::milliseconds limit) {
    return loop.runUntil(
        [&] {
            poll();
            return ended();
        },
        limit);
}
