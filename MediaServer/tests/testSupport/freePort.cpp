#include "testSupport/freePort.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Test processes running at once must not hand out the same port: a pick
// is free only until its server binds it, and a program that starts slowly
// (kestrova binds its servers seconds after its ports were chosen) leaves
// that window open long enough for another test's pick. Each pick is
// claimed with a lock on a file named by the port, in a folder that every
// test process of this machine shares; the kernel drops the lock when the
// process ends. A process keeps its latest claims, far more than the ports
// one test binds at once: an older pick has been bound, or given up.
//
// A claim that cannot be made (the folder or a port's file cannot be
// created) would let two processes share a port without a word, so it
// throws, naming the folder and the reason.
class PortClaims {
public:
    bool claim(int port) {
        std::lock_guard lock(mutex);
        const std::string folder = claimsFolder();
        if (folder != readyFolder) {
            if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
                const int error = errno;
                fail("cannot create the folder", folder, error);
            }
            ::chmod(folder.c_str(), 0777);
            readyFolder = folder;
        }
        const std::string path = folder + "/" + std::to_string(port);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int error = errno;
            fail("cannot open " + path + " in", folder, error);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK || error == EINTR)
                return false;
            fail("cannot lock " + path + " in", folder, error);
        }
        // A port this process claimed before is not handed out twice.
        for (const auto& [held, heldFd] : claims) {
            if (held == port) {
                ::close(fd);
                return false;
            }
        }
        claims.emplace_back(port, fd);
        if (claims.size() > kKept) {
            ::close(claims.front().second);
            claims.pop_front();
        }
        return true;
    }

    // A port in [low, high], from the generator that this lock guards.
    int pick(int low, int high) {
        std::lock_guard lock(mutex);
        return std::uniform_int_distribution<int>(low, high)(random);
    }

private:
    // KESTROVA_TEST_PORTS_DIR names another folder, for test processes that
    // cannot share the usual one; every process that may run at the same
    // time must be given the same.
    static std::string claimsFolder() {
        const char* folder = std::getenv("KESTROVA_TEST_PORTS_DIR");
        return folder && *folder ? folder : kFolder;
    }

    [[noreturn]] static void fail(const std::string& what, const std::string& folder, int error) {
        throw std::runtime_error("test port claims: " + what + " " + folder + " (" + std::strerror(error) +
                                 "): no port can be claimed; make the folder writable for every test process, "
                                 "or set KESTROVA_TEST_PORTS_DIR to one that is");
    }

    static constexpr const char* kFolder = "/tmp/kestrova-test-ports";
    static constexpr std::size_t kKept = 64;
    std::mutex mutex;
    std::string readyFolder;
    std::deque<std::pair<int, int>> claims;
    std::mt19937 random{std::random_device{}()};
};

PortClaims& portClaims() {
    static PortClaims* claims = new PortClaims; // used until the process ends
    return *claims;
}

} // namespace

bool claimTcpPort(int port) {
    return portClaims().claim(port);
}

int findFreeTcpPort(const std::string& address) {
    const int high = ephemeralRangeStart() - 1;
    const int low = high > 12000 ? high - 10000 : 1024;
    if (high > low) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int candidate = portClaims().pick(low, high);
            if (!claimTcpPort(candidate))
                continue;
            const int port = tryBind(address, candidate);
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
