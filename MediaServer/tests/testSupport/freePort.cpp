#include "testSupport/freePort.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The first port the kernel hands out to outgoing connections.
int ephemeralRangeStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(range >> low) || low < 1024)
        return 32768;
    return low;
}

// Binds `port` (0: any) on the address; the bound port, or 0.
int tryBind(const std::string& address, int port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        return 0;
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    int bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0)
        bound = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    ::close(fd);
    return bound;
}

} // namespace

int findFreeTcpPort(const std::string& address) {
    static std::mt19937 random{std::random_device{}()};
    const int high = ephemeralRangeStart() - 1;
    const int low = high > 12000 ? high - 10000 : 1024;
    if (high > low) {
        std::uniform_int_distribution<int> pick(low, high);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int port = tryBind(address, pick(random));
            if (port != 0)
                return port;
        }
    }
    return tryBind(address, 0);
}

int startOnFreeTcpPort(const std::function<bool(int port)>& start, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int port = findFreeTcpPort();
        if (port && start(port))
            return port;
    }
    return 0;
}
