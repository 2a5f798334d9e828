/*
 * Wires a source of canned frames to a connection under test and measures what comes out.
 * addLiveCamera registers the source in ServerContext, serveOn puts a connection on a Sink, and
 * feedStream then pushes three frames through the producer; what the connection writes ends in the
 * Sink's byte count. The live entry and the connection registry outlast these calls, so a caller
 * has to clear them between inputs.
 */
#pragma once

// What the stream-serving fuzz targets share: a transport double that counts
// what the connection writes, and a live source that sends a few frames.

#include "communication/communicatorBase.h"
#include "communication/connectionLive.h"
#include "communication/messageContainer.h"
#include "communication/serverConnectionBase.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "tcp/serverConnections.h"
#include "serverContext.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace fuzzfixture {

class Sink : public ServerConnectionBase {
public:
    explicit Sink(int transportType) : ServerConnectionBase(transportType, "10.0.0.7") {}
    void onEvent(const Id&, const unsigned&, const std::string&, const std::shared_ptr<EventMetadata>&) override {}
    size_t written = 0;

protected:
    void onMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) override {
        written += message.data.size();
    }
    void onInterleavedMessage(const InterleavedMessageContainer& message, const std::shared_ptr<UserData>&) override {
        // A container without a message counts as zero bytes.
        written += message.message ? message.message->GetSize() : 0;
    }
};

inline std::string u16(uint32_t v) {
    // High byte first, as network headers need: 0x1234 gives 0x12, 0x34. The casts drop anything
    // above the low 16 bits.
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string u32(uint32_t v) {
    return u16(v >> 16) + u16(v & 0xFFFF);
}

inline std::string rtp(uint8_t channel, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                const std::string& payload) {
    // 0x80 is RTP version 2 without padding, extension or CSRC entries. The second byte sets the
    // marker bit, so type 96 becomes 0xE0. The header comes to 12 bytes.
    std::string packet = std::string("\x80", 1) + static_cast<char>(0x80 | payloadType) + u16(sequence) +
                         u32(timestamp) + u32(0x11223344) + payload;
    // The length leaves out these four framing bytes: a 5-byte payload gives 17.
    return std::string{'$', static_cast<char>(channel)} + u16(static_cast<uint32_t>(packet.size())) + packet;
}

inline void feedStream(CommunicatorBase& producer) {
    // An H.264 IDR slice, one AAC access unit and a non-IDR slice 3600 ticks after the first. The
    // audio payload opens with 16 bits of AU header, size 4 above a 3-bit index. The explicit
    // string lengths keep the bytes that follow an embedded NUL.
    std::vector<std::string> frames = {
        rtp(0, 96, 1, 1000, std::string("\x65\x88\x84\x00\x33", 5)),
        rtp(2, 97, 1, 500, u16(16) + u16(4 << 3) + "aaaa"),
        rtp(0, 96, 2, 4600, std::string("\x41\x9a\x00\x10", 4)),
    };
    uint32_t last[2] = {0, 0};
    for (auto& bytes : frames) {
        InterleavedMessageContainer container(std::make_shared<InterleavedMessage>(), MessageInfo());
        size_t position = 0;
        // These frames are fixed, so a failed parse aborts rather than letting a target run
        // without a stream.
        if (container.message->Parse(position, bytes.data(), bytes.size(), 0, 2, last[0], last[1]) !=
            InterleavedMessage::ParseOk)
            abort();
        last[container.message->GetMediaType() - 1] = container.message->GetTimestamp();
        producer.sendInterleavedMessage(container);
    }
}

// A ready live stream "cam" with the given description; what is sent
// through the returned producer reaches its players.
inline std::shared_ptr<CommunicatorBase> addLiveCamera(const std::string& sdp) {
    auto producer = std::make_shared<CommunicatorBase>(CommunicatorTypeNone);
    auto live = std::make_shared<ConnectionLive>("cam", false, true, "rtsp://camera/x", "rtsp", "", 80, "");
    live->setPipeline(nullptr, producer, nullptr);
    live->getSdp()->SetSdp(std::make_unique<Sdp>(sdp));
    ServerContext::instance().liveConnections["cam"] = live;
    // Sent last, when the description is set and the stream can be found under its name.
    producer->notifyListeners(StreamReady, "", nullptr);
    return producer;
}

// Puts `connection` on `sink` as the transports hand a protocol over, and
// into the registry, which then owns it.
template <typename Connection>
std::weak_ptr<Connection> serveOn(const std::shared_ptr<Sink>& sink, std::shared_ptr<Connection> connection) {
    connection->attach(sink);
    connection->addLink(sink, nullptr, true, true);
    sink->addListener(connection);
    insertServerConnection(connection);
    // Becomes a weak pointer, so the caller must lock it before use and expect null once the
    // owners have let go.
    return connection;
}

} // namespace fuzzfixture
