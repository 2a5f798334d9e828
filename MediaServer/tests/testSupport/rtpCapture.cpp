/*
 * Collects the datagrams that a sender program emits on loopback, and converts captured bytes
 * between the forms the tests compare: length-prefixed streams, interleaved frames, pcap files,
 * text fields and NAL units. UdpCapture binds its sockets in the constructor, so the ports are
 * known before run() starts the sender. run() then alternates between draining the sockets and
 * checking for the child's exit, and receive() appends what came to packets. The free functions
 * keep no state between calls.
 */
#include "testSupport/rtpCapture.h"

#include "testSupport/childProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

UdpCapture::UdpCapture(int socketCount) {
    for (int i = 0; i < socketCount; ++i) {
        // Non-blocking, so that receive() can drain a socket until recv fails instead of stalling
        // on an empty one. Close-on-exec keeps the descriptors out of the sender.
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // A larger buffer gives a burst between two polls room to queue. The kernel may cap the
        // size at its own limit.
        int size = 4 * 1024 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port, which getsockname then reads back.
        address.sin_port = 0;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        // fds and ports grow in step: one index names the same socket in both and in
        // CapturedPacket::socket.
        fds.push_back(fd);
        ports.push_back(ntohs(address.sin_port));
    }
}

UdpCapture::~UdpCapture() {
    for (int fd : fds)
        ::close(fd);
}

void UdpCapture::receive(int waitMs) {
    std::vector<pollfd> polls;
    for (int fd : fds)
        polls.push_back({fd, POLLIN, 0});
    // A timeout (0) and a failed wait (-1) both add nothing; run() just calls again.
    if (::poll(polls.data(), polls.size(), waitMs) <= 0)
        return;
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
    char buffer[65536];
    // Sockets are drained one after the other, so within one call packets are grouped by socket
    // and not in order of arrival across sockets.
    for (size_t i = 0; i < fds.size(); ++i) {
        for (;;) {
            ssize_t n = ::recv(fds[i], buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            packets.push_back({static_cast<int>(i), std::string(buffer, static_cast<size_t>(n))});
        }
    }
}

bool UdpCapture::run(const std::vector<std::string>& argv, std::string* errors, std::chrono::milliseconds limit) {
    ChildProcess child;
    if (!child.start(argv))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool finished = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // The short wait also sets how often the child's exit is checked.
        receive(5);
        if (child.waitForExit(std::chrono::milliseconds(0))) {
            finished = true;
            break;
        }
    }
    // What is still queued in the sockets.
    for (int i = 0; i < 10; ++i)
        receive(10);
    if (errors)
        *errors = child.standardError();
    return finished && child.exitedNormally() && child.exitStatus() == 0;
}

std::vector<std::string> splitRfc4571(const std::string& bytes) {
    std::vector<std::string> packets;
    size_t pos = 0;
    // A record is consumed only when it fits, so pos never passes the end and the unsigned
    // subtraction cannot wrap.
    while (bytes.size() - pos >= 2) {
        // The casts stop bytes from 0x80 up being sign-extended. Bytes 01 2C give 256 + 44 = 300.
        const size_t length = (static_cast<uint8_t>(bytes[pos]) << 8) | static_cast<uint8_t>(bytes[pos + 1]);
        // A last packet that is cut short is left out of the result.
        if (bytes.size() - pos - 2 < length)
            break;
        packets.push_back(bytes.substr(pos + 2, length));
        pos += 2 + length;
    }
    return packets;
}

std::string interleavedFrame(uint8_t channel, const std::string& packet) {
    // The length is big-endian: a 300-byte packet gets 01 2C. It has 16 bits, so a packet must not
    // exceed 65535 bytes.
    std::string frame = {'$', static_cast<char>(channel), static_cast<char>((packet.size() >> 8) & 0xFF),
                         static_cast<char>(packet.size() & 0xFF)};
    return frame + packet;
}

namespace {

void put32le(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16le(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put16be(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

} // namespace

void writePcap(const std::string& path, const std::vector<PcapPacket>& packets) {
    std::string out;
    // Written little-endian, the magic number tells a reader that the other pcap header fields are
    // little-endian too. The IP and UDP fields further down are big-endian, hence the two kinds of
    // helper.
    put32le(out, 0xa1b2c3d4);
    put16le(out, 2);
    put16le(out, 4);
    put32le(out, 0);
    put32le(out, 0);
    put32le(out, 65535);
    put32le(out, 101); // raw IP
    // A fixed start and one second per packet make the same input give the same file, with the
    // packets in list order.
    uint32_t seconds = 1700000000;
    for (const auto& packet : packets) {
        std::string ip;
        // 20 bytes of IPv4 header without options plus 8 of UDP header: a 100-byte packet gives a
        // total of 128 and a UDP length of 108.
        const auto total = static_cast<uint16_t>(20 + 8 + packet.bytes.size());
        ip += '\x45';
        ip += '\0';
        put16be(ip, total);
        put16be(ip, 0);
        put16be(ip, 0x4000);
        ip += '\x40';
        ip += '\x11';
        put16be(ip, 0); // checksum
        // The explicit length keeps the zero bytes; as a plain C string the addresses would end
        // after the first byte.
        ip += std::string("\x7f\x00\x00\x01\x7f\x00\x00\x01", 8);
        // The checksum covers the ten 16-bit words of the IP header, with its own field still
        // zero. It has to be computed before the UDP header is appended, or at least over these 20
        // bytes only.
        uint32_t sum = 0;
        for (size_t i = 0; i < 20; i += 2)
            sum += (static_cast<uint8_t>(ip[i]) << 8) | static_cast<uint8_t>(ip[i + 1]);
        // Folding the carry can carry again, hence the loop: 0x2FFFF becomes 0x10001, then 0x0002.
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<char>((~sum >> 8) & 0xFF);
        ip[11] = static_cast<char>(~sum & 0xFF);
        put16be(ip, 40000);
        put16be(ip, packet.port);
        put16be(ip, static_cast<uint16_t>(8 + packet.bytes.size()));
        put16be(ip, 0); // no UDP checksum
        ip += packet.bytes;
        put32le(out, seconds++);
        put32le(out, 0);
        // Captured and original length are equal, as nothing is truncated.
        put32le(out, static_cast<uint32_t>(ip.size()));
        put32le(out, static_cast<uint32_t>(ip.size()));
        out += ip;
    }
    std::ofstream(path, std::ios::binary) << out;
}

ParsedFrames parseFrames(const std::string& bytes, uint8_t videoChannel, uint8_t audioChannel) {
    ParsedFrames parsed;
    uint32_t lastTimestamps[2] = {0, 0};
    size_t position = 0;
    while (position < bytes.size()) {
        InterleavedMessage message;
        // Remembered to tell whether Parse moved on after an invalid message; without progress the
        // loop would never end.
        const size_t before = position;
        const int result = message.Parse(position, bytes.data(), bytes.size(), videoChannel, audioChannel,
                                         lastTimestamps[0], lastTimestamps[1]);
        if (result == InterleavedMessage::ParseNeedMore) {
            // A flag, set to 1 however many bytes are left.
            parsed.incomplete = 1;
            break;
        }
        if (result == InterleavedMessage::ParseInvalid) {
            ++parsed.invalid;
            if (position == before)
                break; // not a frame start: the rest cannot be read
            continue;
        }
        // Only RTP moves the remembered timestamps, which the next Parse call is given.
        if (message.IsRtp())
            lastTimestamps[message.GetChannelIndex()] = message.GetTimestamp();
        parsed.messages.push_back(std::make_shared<InterleavedMessage>(message));
    }
    return parsed;
}

std::string outputOf(const std::vector<std::string>& argv, std::string* errors) {
    auto result = runProcess(argv, std::chrono::seconds(60));
    if (errors)
        *errors = result.standardError;
    // A program that succeeds but prints nothing also gives "", so the result alone does not tell
    // the two apart.
    if (!result.finished || !result.exitedNormally || result.exitStatus != 0)
        return "";
    return result.standardOutput;
}

std::vector<std::vector<std::string>> csvRows(const std::string& text, char separator) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Accepts CRLF line ends; a line holding only "\r" then counts as empty and is skipped.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        std::vector<std::string> fields;
        size_t start = 0;
        // Each separator splits, and quotes mean nothing: "a,,c" gives three fields with an empty
        // one in the middle, and "a," gives two.
        for (;;) {
            size_t pos = line.find(separator, start);
            fields.push_back(line.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
            if (pos == std::string::npos)
                break;
            start = pos + 1;
        }
        rows.push_back(fields);
    }
    return rows;
}

std::vector<std::string> annexBNalUnits(const std::string& stream) {
    std::vector<std::string> units;
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            // Together with the loop's ++i this steps over the whole start code.
            i += 2;
        }
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        // In 00 00 00 01 67 00 00 00 01 68 the units start at 4 and 9. The first provisionally
        // ends at 6, and dropping the zero at 5 leaves just 67.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        // A four-byte start code leaves a zero byte before the next three.
        while (end > starts[k] && stream[end - 1] == 0 && k + 1 < starts.size())
            --end;
        units.push_back(stream.substr(starts[k], end - starts[k]));
    }
    return units;
}

bool toolAvailable(const std::string& program) {
    // The path is checked as given, with no search through PATH.
    return ::access(program.c_str(), X_OK) == 0;
}
