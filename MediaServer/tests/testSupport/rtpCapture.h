#pragma once

#include "rtp/interleavedMessage.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// RTP and RTCP captured from real packetisers (GStreamer, ffmpeg), turned
// into interleaved frames, and written as a pcap file for tshark.

struct CapturedPacket {
    int socket = 0; // index of the receiving socket
    std::string bytes;
};

// Loopback UDP sockets on free ports that collect datagrams while a program
// (the sender) runs.
class UdpCapture {
public:
    explicit UdpCapture(int socketCount);
    ~UdpCapture();
    UdpCapture(const UdpCapture&) = delete;
    UdpCapture& operator=(const UdpCapture&) = delete;

    int port(int socket) const { return ports.at(static_cast<size_t>(socket)); }
    // Runs the program to its end while receiving; false when it could not
    // be started, failed or ran past the limit (errors gets its stderr).
    bool run(const std::vector<std::string>& argv, std::string* errors,
             std::chrono::milliseconds limit = std::chrono::seconds(60));

    std::vector<CapturedPacket> packets;

private:
    void receive(int waitMs);

    std::vector<int> fds;
    std::vector<int> ports;
};

// Packets of an RFC 4571 stream (GStreamer's rtpstreampay): 16-bit length
// before each packet.
std::vector<std::string> splitRfc4571(const std::string& bytes);

// '$', channel, length, packet.
std::string interleavedFrame(uint8_t channel, const std::string& packet);

// The NAL unit type of an H.264 RTP packet's first payload byte.
inline int nalType(const InterleavedMessage& message) {
    return message.GetData()[message.GetPayloadOffset()] & 0x1F;
}

// IPv4/UDP pcap (link type raw IP); each packet goes to the port given.
struct PcapPacket {
    uint16_t port;
    std::string bytes;
};
void writePcap(const std::string& path, const std::vector<PcapPacket>& packets);

// What a reader does: parses consecutive frames, keeping the timestamps of
// the last media packets of each medium. Messages are copies.
struct ParsedFrames {
    std::vector<std::shared_ptr<InterleavedMessage>> messages;
    int invalid = 0;
    int incomplete = 0; // bytes left at the end
};
ParsedFrames parseFrames(const std::string& bytes, uint8_t videoChannel = 0, uint8_t audioChannel = 2);

// Runs a program and returns its standard output; empty on failure.
std::string outputOf(const std::vector<std::string>& argv, std::string* errors = nullptr);

// "a,b,c" lines to fields.
std::vector<std::vector<std::string>> csvRows(const std::string& text, char separator = ',');

// Annex B byte stream to NAL units (without start codes).
std::vector<std::string> annexBNalUnits(const std::string& stream);

bool toolAvailable(const std::string& program);
