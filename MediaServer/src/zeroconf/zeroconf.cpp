/*
 * Looks up a host name by multicast DNS and collects the matching answers until a timeout or a
 * wanted count is reached. resolve encodes the question with buildQuery, opens and binds an IPv4
 * socket, sends the query to the group and passes the socket to receiveAnswers. That waits for
 * datagrams, has parseAnswer decode each one and keeps the records whose name fits. Decoding runs
 * on a stream that throws on damage, so the small read helpers need no checks of their own.
 */
#include "zeroconf/zeroconf.h"

#include "utils/logger.h"
#include "zeroconf/membuf.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// encodeName applies this to the encoded bytes, readName to the dotted text it builds.
constexpr size_t maxNameLength = 255;
// DNS record types.
constexpr int16_t kRecordTypeA = 1;
constexpr int16_t kRecordTypeAaaa = 28;
// A label's length must fit in six bits, because the two top bits of the length byte mark a
// compression pointer.
constexpr size_t maxLabelLength = 63;

uint8_t readByte(std::istream& stream) {
    char c = 0;
    stream.read(&c, 1);
    return uint8_t(c);
}

// The high byte is read in a statement of its own: within one expression the order of the two
// reads would not be fixed. The bytes 0x84 0x00 give 0x8400.
uint16_t readUint16(std::istream& stream) {
    uint16_t high = readByte(stream);
    return uint16_t((high << 8) | readByte(stream));
}

// Moving exactly to the end is allowed. Moving past it makes Membuf refuse the seek, which sets
// failbit and, in parseAnswer, throws.
void skip(std::istream& stream, std::streamoff count) { stream.seekg(count, std::ios_base::cur); }

// Makes "host.local." equal to "host.local". readName can also leave a final dot when a pointer
// leads to an empty name.
std::string withoutTrailingDots(std::string name) {
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

} // namespace

// Owning the descriptor here is what lets the open functions return early on an error without
// closing it themselves.
Zeroconf::SocketData::~SocketData() {
    if (fd >= 0)
        close(fd);
}

// Writes each label behind its length and ends with a zero byte: "a.local" becomes 1, a, 5, local,
// 0, which is 9 bytes. The work is done in a separate string, so out is unchanged when the name is
// refused.
bool Zeroconf::encodeName(const std::string& name, std::string& out) {
    std::string encoded;
    std::string label;
    auto flush = [&]() {
        // An empty label would be written as a zero byte and end the name early, so a trailing dot
        // adds nothing.
        if (label.empty())
            return true;
        if (label.size() > maxLabelLength)
            return false;
        encoded.push_back(char(label.size()));
        encoded += label;
        label.clear();
        return true;
    };
    for (char c : name) {
        if (c == '.') {
            if (!flush())
                return false;
        } else {
            label.push_back(c);
        }
    }
    // The last label has no dot behind it and is still waiting here.
    if (!flush())
        return false;
    encoded.push_back('\0');
    // The size includes the length bytes and the terminator. A single byte means that the name had
    // no label at all, as with "" or ".".
    if (encoded.size() > maxNameLength || encoded.size() < 2)
        return false;
    out += encoded;
    return true;
}

// Returns an empty string for a name that cannot be encoded, which resolve takes as its sign to
// stop. The explicit lengths matter because the literals contain zero bytes, at which a plain C
// string would end. For "a.local" the result has 12 + 9 + 4 = 25 bytes.
std::string Zeroconf::buildQuery(const std::string& name) {
    // Id 0, flags 0 (standard query), one question, no other records.
    std::string query("\0\0\0\0\0\1\0\0\0\0\0\0", 12);
    if (!encodeName(name, query))
        return std::string();
    query += std::string("\0\1\0\1", 4); // type A, class IN
    return query;
}

// DNS names compare without regard to ASCII case, so a responder may answer in a different
// spelling than the query.
bool Zeroconf::sameName(const std::string& a, const std::string& b) {
    std::string left = withoutTrailingDots(a);
    std::string right = withoutTrailingDots(b);
    return left.size() == right.size() && strncasecmp(left.c_str(), right.c_str(), left.size()) == 0;
}

std::shared_ptr<Zeroconf::SocketData> Zeroconf::openIPv4Socket() {
    auto data = std::make_shared<SocketData>();
    data->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (data->fd < 0) {
        LOG_ERROR(std::string("Zeroconf(IPv4) - failed to create socket: ") + std::strerror(errno));
        return nullptr;
    }
    int on = 1;
    // Must come before bind, which is where the option takes effect; it lets several sockets share
    // the port when the others allow it too.
    if (setsockopt(data->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
        LOG_ERROR(std::string("Zeroconf(IPv4) - failed to set socket option SO_REUSEADDR: ") + std::strerror(errno));
        return nullptr;
    }
    data->address4.sin_family = AF_INET;
    data->address4.sin_port = htons(endpoint.bindPort);
    if (inet_pton(AF_INET, endpoint.bindAddress.c_str(), &data->address4.sin_addr) != 1 ||
        bind(data->fd, reinterpret_cast<sockaddr*>(&data->address4), sizeof(data->address4)) < 0) {
        LOG_ERROR("Zeroconf(IPv4) - failed to bind socket to port " + std::to_string(endpoint.bindPort) + ": " +
                  std::strerror(errno));
        return nullptr;
    }
    // The interface field of the membership stays zero, which leaves the choice of the interface
    // to the system.
    if (endpoint.joinGroup) {
        // Answers go to the group: without membership none would arrive.
        ip_mreq membership{};
        if (inet_pton(AF_INET, endpoint.groupAddress.c_str(), &membership.imr_multiaddr) != 1 ||
            setsockopt(data->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) < 0) {
            LOG_ERROR(std::string("Zeroconf(IPv4) - failed to join the multicast group: ") + std::strerror(errno));
            return nullptr;
        }
        int ttl = 255;
        // The result is not checked because a failure is not fatal: the query then goes out with
        // the default multicast TTL.
        setsockopt(data->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    }
    return data;
}

// Binds to all local IPv6 addresses instead of a configured one and joins no group. A failure to
// set SO_REUSEADDR is tolerated here, while the IPv4 version gives up.
std::shared_ptr<Zeroconf::SocketData> Zeroconf::openIPv6Socket() {
    auto data = std::make_shared<SocketData>();
    data->ipv6 = 1;
    data->fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (data->fd < 0) {
        LOG_ERROR(std::string("Zeroconf(IPv6) - failed to create socket: ") + std::strerror(errno));
        return nullptr;
    }
    int on = 1;
    setsockopt(data->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    data->address6.sin6_family = AF_INET6;
    data->address6.sin6_port = htons(endpoint.bindPort);
    data->address6.sin6_addr = in6addr_any;
    if (bind(data->fd, reinterpret_cast<sockaddr*>(&data->address6), sizeof(data->address6)) < 0) {
        LOG_ERROR("Zeroconf(IPv6) - failed to bind socket to port " + std::to_string(endpoint.bindPort) + ": " +
                  std::strerror(errno));
        return nullptr;
    }
    return data;
}

// The target port is endpoint.port, independent of the local bindPort. Sending to a group needs no
// membership in it; joining matters for receiving.
bool Zeroconf::sendIPv4Query(SocketData& socketData, const std::string& query) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(endpoint.port);
    if (inet_pton(AF_INET, endpoint.groupAddress.c_str(), &target.sin_addr) != 1 ||
        sendto(socketData.fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)) <
            0) {
        LOG_DEBUG(std::string("Zeroconf(IPv4) - failed to send the query: ") + std::strerror(errno));
        return false;
    }
    return true;
}

bool Zeroconf::sendIPv6Query(SocketData& socketData, const std::string& query) {
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(endpoint.port);
    if (inet_pton(AF_INET6, endpoint.groupAddress6.c_str(), &target.sin6_addr) != 1 ||
        sendto(socketData.fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)) <
            0) {
        LOG_DEBUG(std::string("Zeroconf(IPv6) - failed to send the IPv6 query: ") + std::strerror(errno));
        return false;
    }
    return true;
}

// Results are cleared first, so an invalid name or a socket error leaves them empty, just as when
// nobody answers. A maximumCount of 0 means no limit, and the call then lasts for the whole
// timeout. The socket closes on return, when its last shared pointer goes.
void Zeroconf::resolve(const std::string& name, std::chrono::milliseconds timeout, std::vector<Answer>& results,
                       size_t maximumCount) {
    results.clear();
    std::string query = buildQuery(name);
    if (query.empty()) {
        LOG_WARNING("Zeroconf - invalid name: " + name);
        return;
    }
    auto socket4 = openIPv4Socket();
    if (!socket4 || !sendIPv4Query(*socket4, query))
        return;
    receiveAnswers({socket4}, name, timeout, maximumCount, results);
}

// Returns true when the time is up or enough answers were found, even if there are none, and false
// when there is no socket to wait on or waiting or receiving fails. Answers found before a failure
// stay in results.
bool Zeroconf::receiveAnswers(const std::vector<std::shared_ptr<SocketData>>& sockets, const std::string& name,
                              std::chrono::milliseconds timeout, size_t maximumCount, std::vector<Answer>& results) {
    using Clock = std::chrono::steady_clock;
    // One fixed deadline covers all rounds, so unrelated traffic cannot prolong the wait. The
    // steady clock is not affected by changes to the system time.
    const auto deadline = Clock::now() + timeout;
    std::vector<pollfd> fds;
    for (const auto& s : sockets) {
        if (s && s->fd >= 0)
            fds.push_back(pollfd{s->fd, POLLIN, 0});
    }
    if (fds.empty())
        return false;
    std::vector<char> buffer(maxDatagramSize);
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline)
            return true;
        // The conversion rounds down, so 0.4 ms left would become a poll of 0 and the loop would
        // spin. Adding 1 makes it wait 1 ms; 2.7 ms become 3.
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        int ready = poll(fds.data(), fds.size(), int(remaining));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            LOG_ERROR(std::string("Zeroconf - failed to wait on socket: ") + std::strerror(errno));
            return false;
        }
        // The check at the top of the loop decides whether the deadline has really passed.
        if (ready == 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            SocketData& socketData = *sockets[i];
            sockaddr_storage sender{};
            socklen_t senderLength = sizeof(sender);
            ssize_t received = recvfrom(socketData.fd, buffer.data(), buffer.size(), 0,
                                        reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (received < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                LOG_ERROR(std::string("Zeroconf - failed to receive: ") + std::strerror(errno));
                return false;
            }
            // The storage is large enough for either family. The sender replaces the address kept
            // in the socket data, which for IPv4 was the bind address until then.
            if (sender.ss_family == AF_INET)
                std::memcpy(&socketData.address4, &sender, sizeof(socketData.address4));
            else if (sender.ss_family == AF_INET6)
                std::memcpy(&socketData.address6, &sender, sizeof(socketData.address6));
            std::vector<Answer> answers;
            // A datagram that is not a usable response is ignored and the wait goes on.
            if (!parseAnswer(buffer.data(), size_t(received), answers))
                continue;
            for (auto& answer : answers) {
                // Group members also see the answers to other hosts' queries, and one response can
                // hold records for several names.
                if (!sameName(answer.name, name))
                    continue;
                results.push_back(std::move(answer));
                if (maximumCount != 0 && results.size() >= maximumCount)
                    return true;
            }
        }
    }
}

// Reads labels up to a zero byte or a pointer and joins them with dots. The stream ends up behind
// the name as stored at the starting place, so the caller can go on with the next field. jumps
// counts the pointers followed so far; without that limit two pointers aimed at each other would
// recurse forever.
std::string Zeroconf::readName(std::istream& stream, int jumps) {
    std::string name;
    for (;;) {
        uint8_t length = readByte(stream);
        if (length == 0)
            break;
        // Both top bits set means a pointer; the other 14 bits are an offset from the start of the
        // message. The bytes 0xc0 0x0c give 12, the first byte after the header.
        if (length >= 192) {
            if (jumps >= maxPointerJumps)
                throw std::ios_base::failure("too many compression pointers");
            uint8_t second = readByte(stream);
            if (!name.empty())
                name += ".";
            // Taken after both pointer bytes were read. Without the return to it, the caller would
            // read the record's type from wherever the target name ended.
            std::streampos back = stream.tellg();
            stream.seekg(std::streampos(((length & 0x3f) << 8) | second));
            name += readName(stream, jumps + 1);
            stream.seekg(back);
            if (name.size() > maxNameLength)
                throw std::ios_base::failure("name too long");
            break; // a pointer always ends a name
        }
        if (!name.empty())
            name += ".";
        std::string label(length, '\0');
        stream.read(label.data(), length);
        name += label;
        if (name.size() > maxNameLength)
            throw std::ios_base::failure("name too long");
    }
    return name;
}

// Decodes the question and answer sections of one datagram; authority and additional records are
// not read. A response without answers still returns true with an empty list.
bool Zeroconf::parseAnswer(const char* data, size_t length, std::vector<Answer>& answers) {
    answers.clear();
    if (!data || length == 0 || length > maxDatagramSize)
        return false;
    // The cast only meets the constructor's type: the buffer sets up a get area and nothing here
    // writes to it.
    Membuf buffer(const_cast<char*>(data), int(length));
    std::istream stream(&buffer);
    // Turns each short read or refused seek into an exception. Without it a truncated datagram
    // would go on as a run of zero values.
    stream.exceptions(std::ios_base::failbit | std::ios_base::badbit | std::ios_base::eofbit);
    try {
        skip(stream, 2); // id
        // 0x8400 is the response bit plus the authoritative bit, with all other bits zero. A
        // truncated response or one with an error code, such as 0x8403, is therefore refused as
        // well.
        if (readUint16(stream) != 0x8400)
            return false; // not an authoritative response
        uint16_t questions = readUint16(stream);
        uint16_t answerCount = readUint16(stream);
        skip(stream, 4); // authority and additional counts
        // Responses may repeat the question; its entries come first.
        for (uint16_t i = 0; i < questions; ++i) {
            readName(stream);
            // A question holds only a type and a class after its name, two bytes each.
            skip(stream, 4);
        }
        for (uint16_t i = 0; i < answerCount; ++i) {
            Answer answer;
            answer.name = readName(stream);
            answer.type = int16_t(readUint16(stream));
            skip(stream, 6); // class, TTL
            uint16_t dataLength = readUint16(stream);
            if (answer.type == kRecordTypeA) {
                if (dataLength == 4) {
                    unsigned char bytes[4];
                    stream.read(reinterpret_cast<char*>(bytes), 4);
                    char text[INET_ADDRSTRLEN] = {};
                    if (inet_ntop(AF_INET, bytes, text, sizeof(text)))
                        answer.address = text;
                } else {
                    LOG_WARNING("Zeroconf - invalid IPv4 record");
                    // Skipping by the announced length keeps the stream aligned with the next
                    // record. The record is still added, without an address.
                    skip(stream, dataLength);
                }
            } else if (answer.type == kRecordTypeAaaa) {
                if (dataLength == 16) {
                    unsigned char bytes[16];
                    stream.read(reinterpret_cast<char*>(bytes), 16);
                    char text[INET6_ADDRSTRLEN] = {};
                    if (inet_ntop(AF_INET6, bytes, text, sizeof(text)))
                        answer.address = text;
                } else {
                    LOG_WARNING("Zeroconf - invalid IPv6 record");
                    skip(stream, dataLength);
                }
            } else {
                // Records of other types are passed over by length but stay in the list with their
                // name and type.
                skip(stream, dataLength);
            }
            // Reached only when the record was read to its end, so a damaged one is not added.
            answers.push_back(std::move(answer));
        }
    } catch (const std::ios_base::failure& error) {
        LOG_DEBUG(std::string("Zeroconf - stream error while parsing response: ") + error.what());
        // Records read before the damage are still good.
        return !answers.empty();
    }
    return true;
}
