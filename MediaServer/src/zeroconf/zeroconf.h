#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>

// Resolves a ".local" host name over multicast DNS (RFC 6762): one A query
// to the IPv4 mDNS group, then the answers naming that host until the
// time-out or the wanted count. Blocks the calling thread while it waits.
class Zeroconf {
public:
    struct SocketData {
        SocketData() = default;
        ~SocketData();
        SocketData(const SocketData&) = delete;
        SocketData& operator=(const SocketData&) = delete;

        int ipv6 = 0;
        int fd = -1;
        sockaddr_in address4{};
        sockaddr_in6 address6{};
    };

    struct Answer {
        int16_t type = 0; // 1 A, 28 AAAA
        std::string name;
        std::string address; // empty unless a well-formed A or AAAA record
    };

    // Where the query goes and where the socket listens. The defaults are
    // the mDNS group and port; tests point it at a responder on loopback.
    struct Endpoint {
        std::string groupAddress = "224.0.0.251";
        std::string groupAddress6 = "ff02::fb";
        uint16_t port = 5353;
        std::string bindAddress = "0.0.0.0";
        uint16_t bindPort = 5353;
        bool joinGroup = true;
    };

    Zeroconf() = default;
    explicit Zeroconf(const Endpoint& endpoint) : endpoint(endpoint) {}

    // maximumCount 0: collect until the time-out.
    void resolve(const std::string& name, std::chrono::milliseconds timeout, std::vector<Answer>& results,
                 size_t maximumCount);

    // The name as DNS labels ended by a zero byte, appended to out; false
    // (out unchanged) for a name no DNS message can carry.
    static bool encodeName(const std::string& name, std::string& out);
    // The whole A query for name; empty when the name cannot be encoded.
    static std::string buildQuery(const std::string& name);

    std::shared_ptr<SocketData> openIPv4Socket();
    std::shared_ptr<SocketData> openIPv6Socket();
    bool sendIPv4Query(SocketData& socket, const std::string& query);
    bool sendIPv6Query(SocketData& socket, const std::string& query);
    bool receiveAnswers(const std::vector<std::shared_ptr<SocketData>>& sockets, const std::string& name,
                        std::chrono::milliseconds timeout, size_t maximumCount, std::vector<Answer>& results);

    // The records of the answer section of one response; false when the
    // datagram is not an authoritative response or is malformed.
    static bool parseAnswer(const char* data, size_t length, std::vector<Answer>& answers);
    // One name at the stream's position, following compression pointers a
    // bounded number of times; throws std::ios_base::failure when malformed.
    static std::string readName(std::istream& stream, int jumps = 0);

    static bool sameName(const std::string& a, const std::string& b);

    // Pointer jumps allowed while reading one name.
    static constexpr int maxPointerJumps = 16;
    // Largest mDNS message (RFC 6762 section 17).
    static constexpr size_t maxDatagramSize = 9000;

private:
    Endpoint endpoint;
};
