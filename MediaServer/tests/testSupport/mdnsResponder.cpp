/*
 * Answers mDNS queries with datagrams the test prepared beforehand. Starting stores the name and
 * replies and binds the socket before the worker thread is launched, so run() finds them complete
 * and only reads them; the flag and the counter that change while it runs are atomic. stop()
 * clears the flag, joins the worker and only then closes the socket, so run() never polls a closed
 * descriptor.
 */
#include "testSupport/mdnsResponder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Turns a dotted name into DNS labels, each after its length byte, with a zero byte at the end:
// "cam.local" becomes 3 "cam" 5 "local" 0. Empty parts are skipped, so a trailing dot changes
// nothing.
std::string encode(const std::string& name) {
    std::string out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        if (dot > start) {
            out.push_back(char(dot - start));
            out += name.substr(start, dot - start);
        }
        start = dot + 1;
    }
    out.push_back('\0');
    return out;
}

// The question name of a query, or "" when it is not one.
std::string questionName(const std::string& query) {
    // The header takes 12 bytes, and the flags of a plain query are zero. A response has the top
    // flag bit set and is dropped here, even one that multicast loops back to this socket.
    if (query.size() < 12 || query[2] != 0 || query[3] != 0)
        return "";
    std::string name;
    size_t at = 12;
    while (at < query.size()) {
        size_t length = uint8_t(query[at]);
        if (length == 0)
            return name;
        // A label holds at most 63 bytes and must end within the datagram; compression pointers
        // have larger values and are not followed.
        if (length > 63 || at + 1 + length > query.size())
            return "";
        if (!name.empty())
            name += ".";
        name += query.substr(at + 1, length);
        at += 1 + length;
    }
    return "";
}

} // namespace

MdnsResponder::~MdnsResponder() { stop(); }

std::string MdnsResponder::aRecordResponse(const std::string& name, const std::string& address) {
    // The length is passed because the literal contains zero bytes, at which a plain C string
    // would end.
    std::string out("\0\0\x84\0\0\0\0\1\0\0\0\0", 12);
    out += encode(name);
    out += std::string("\0\1\x80\1\0\0\0\x78\0\4", 10); // A, IN with cache flush, TTL 120, 4 bytes
    in_addr bytes{};
    inet_pton(AF_INET, address.c_str(), &bytes);
    out.append(reinterpret_cast<const char*>(&bytes), 4);
    return out;
}

bool MdnsResponder::startUnicast(const std::string& name, std::vector<std::string> responses) {
    return start(name, std::move(responses), false);
}

bool MdnsResponder::startMulticast(const std::string& name, std::vector<std::string> responses) {
    return start(name, std::move(responses), true);
}

bool MdnsResponder::start(const std::string& name, std::vector<std::string> responses, bool multicast) {
    wanted = name;
    replies = std::move(responses);
    toGroup = multicast;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int on = 1;
    // Lets the fixed mDNS port be bound beside another socket on this machine that sets the same
    // option.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(multicast ? 5353 : 0);
    local.sin_addr.s_addr = multicast ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(local);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return false;
    boundPort = ntohs(local.sin_port);
    if (multicast) {
        ip_mreq membership{};
        inet_pton(AF_INET, "224.0.0.251", &membership.imr_multiaddr);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0)
            return false;
    }
    running = true;
    worker = std::thread([this] { run(); });
    return true;
}

void MdnsResponder::stop() {
    running = false;
    if (worker.joinable())
        worker.join();
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void MdnsResponder::run() {
    char buffer[9000];
    while (running) {
        pollfd p{fd, POLLIN, 0};
        // The 20 ms timeout lets the loop notice a cleared `running` when no queries arrive; a
        // wait without one would leave stop() hanging in join().
        if (poll(&p, 1, 20) <= 0)
            continue;
        sockaddr_in sender{};
        socklen_t senderLength = sizeof(sender);
        ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (n <= 0)
            continue;
        std::string name = questionName(std::string(buffer, size_t(n)));
        if (name.empty() || strcasecmp(name.c_str(), wanted.c_str()) != 0)
            continue;
        // Counted before the replies go out, so a test that has received an answer already finds
        // its query in queriesSeen().
        ++queries;
        sockaddr_in target = sender;
        if (toGroup) {
            target = sockaddr_in{};
            target.sin_family = AF_INET;
            target.sin_port = htons(5353);
            inet_pton(AF_INET, "224.0.0.251", &target.sin_addr);
        }
        for (const auto& reply : replies)
            sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
    }
}
