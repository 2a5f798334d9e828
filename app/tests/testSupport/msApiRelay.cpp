#include "testSupport/msApiRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

ssize_t receive(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, size, 0);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

MsApiRelay::MsApiRelay(int serverPort) : serverPort(serverPort) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    boundPort = ntohs(address.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
}

MsApiRelay::~MsApiRelay() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
        // Wakes the blocked reads of every connection.
        for (const int fd : open)
            ::shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    if (listener >= 0)
        ::shutdown(listener, SHUT_RDWR);
    if (acceptor.joinable())
        acceptor.join();
    std::vector<std::thread> ending;
    {
        std::lock_guard lock(mutex);
        ending.swap(connections);
    }
    for (std::thread& connection : ending)
        connection.join();
    if (listener >= 0)
        ::close(listener);
}

void MsApiRelay::holdAnswer(const std::string& route, std::size_t nth) {
    std::lock_guard lock(mutex);
    holdRoute = route;
    holdLeft = nth;
    holdRequests = false;
}

void MsApiRelay::holdRequest(const std::string& route, std::size_t nth) {
    std::lock_guard lock(mutex);
    holdRoute = route;
    holdLeft = nth;
    holdRequests = true;
}

void MsApiRelay::holdIf(std::unique_lock<std::mutex>& lock, const std::string& route, bool request) {
    if (holdLeft == 0 || holdRequests != request || route != holdRoute || --holdLeft != 0)
        return;
    holding = true;
    changed.notify_all();
    changed.wait(lock, [this] { return !holding || stopping; });
}

bool MsApiRelay::waitHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return holding; });
}

void MsApiRelay::release() {
    {
        std::lock_guard lock(mutex);
        holding = false;
    }
    changed.notify_all();
}

std::vector<std::string> MsApiRelay::answered() const {
    std::lock_guard lock(mutex);
    return answers;
}

void MsApiRelay::acceptLoop() {
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex);
        if (stopping) {
            if (client >= 0)
                ::close(client);
            return;
        }
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        open.insert(client);
        connections.emplace_back([this, client] { relay(client); });
    }
}

void MsApiRelay::relay(int client) {
    const int server = connectTo(serverPort);
    {
        std::lock_guard lock(mutex);
        if (server >= 0)
            open.insert(server);
    }
    if (server >= 0) {
        std::string route;
        std::thread up([&] { forwardRequest(client, server, route); });
        char buffer[16384];
        bool first = true;
        for (;;) {
            const ssize_t got = receive(server, buffer, sizeof(buffer));
            if (got <= 0)
                break;
            if (first) {
                first = false;
                std::unique_lock lock(mutex);
                answers.push_back(route);
                holdIf(lock, route, false);
            }
            if (!sendAll(client, buffer, static_cast<std::size_t>(got)))
                break;
        }
        ::shutdown(client, SHUT_WR);
        up.join();
    }
    std::lock_guard lock(mutex);
    for (const int fd : {client, server})
        if (fd >= 0) {
            open.erase(fd);
            ::close(fd);
        }
}

void MsApiRelay::forwardRequest(int client, int server, std::string& route) {
    std::string head;
    bool routed = false;
    char buffer[16384];
    for (;;) {
        const ssize_t got = receive(client, buffer, sizeof(buffer));
        if (got <= 0)
            break;
        if (!routed) {
            head.append(buffer, static_cast<std::size_t>(got));
            const std::size_t lineEnd = head.find("\r\n");
            if (lineEnd == std::string::npos)
                continue;
            // "POST /api/... HTTP/1.1": the path, without a query.
            const std::size_t start = head.find(' ');
            const std::size_t end = head.find_first_of(" ?", start + 1);
            {
                std::unique_lock lock(mutex);
                if (start < lineEnd && end != std::string::npos)
                    route = head.substr(start + 1, end - start - 1);
                holdIf(lock, route, true);
            }
            routed = true;
            if (!sendAll(server, head.data(), head.size()))
                break;
            continue;
        }
        if (!sendAll(server, buffer, static_cast<std::size_t>(got)))
            break;
    }
    ::shutdown(server, SHUT_WR);
}
