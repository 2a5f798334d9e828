#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/sha1.h" // makeWebSocketAccept

// One frame of the WebSocket base framing (RFC 6455 section 5.2). Both sides
// treat every text or binary frame as a message of its own.
class WsFrame {
public:
    enum Opcode : uint8_t {
        OpcodeContinuation = 0,
        OpcodeText = 1,
        OpcodeBinary = 2,
        OpcodeClose = 8,
        OpcodePing = 9,
        OpcodePong = 10,
    };

    enum class ParseStatus {
        Complete, // a frame was taken from the front of the input
        NeedMore, // the input ends inside the frame
        TooLarge, // the header announces more than the allowed payload
    };

    // Nothing legitimate on our links comes near this; a larger announced
    // length is refused before any of its bytes are buffered.
    static constexpr uint64_t maxPayloadLength = 16u * 1024u * 1024u;

    // Longest possible header: 2 + 8 length bytes + 4 mask bytes.
    static constexpr size_t maxHeaderSize = 14;

    WsFrame() = default;

    // Takes one complete frame from the front of buffer; leaves the buffer
    // untouched and returns false when the frame is not complete (or is over
    // maxPayloadLength; use parseFrame to tell the two apart).
    bool parse(std::string& buffer);

    // Same as parse, reporting why no frame was taken.
    ParseStatus parseFrame(std::string& buffer, uint64_t maxPayload = maxPayloadLength);

    // Parses in place from data/size without touching the input; on Complete
    // consumed is the number of bytes the frame occupied.
    ParseStatus parseFrom(const uint8_t* data, size_t size, size_t& consumed,
                          uint64_t maxPayload = maxPayloadLength);

    // Appends the frame's bytes to out. The length written is the payload's
    // real size, so a header never disagrees with what follows it.
    void serialize(std::string& out) const;

    uint8_t getFin() const { return fin; }
    void setFin(uint8_t value) { fin = value ? 1 : 0; }
    uint8_t getOpcode() const { return opcode; }
    void setOpcode(uint8_t value) { opcode = value & 0x0f; }
    uint8_t getMasked() const { return masked; }
    void setMasked(uint8_t value) { masked = value ? 1 : 0; }
    const std::string& getMaskKey() const { return maskKey; }
    // Only the first four bytes are used; missing bytes count as zero.
    void setMaskKey(const std::string& key) { maskKey = key; }
    uint64_t getPayloadLength() const { return payloadLength; }
    const std::string& getPayload() const { return payload; }
    void setPayload(const std::string& data) {
        payload = data;
        payloadLength = payload.size();
    }
    void setPayload(const char* data, size_t length) {
        payload.assign(data, length);
        payloadLength = length;
    }

    // Size of the header serialize writes for a payload of this length.
    static size_t headerSize(uint64_t payloadLength, bool masked);
    // Writes the header of a final, unmasked frame (a server's) to out,
    // which has room for maxHeaderSize bytes; returns its size.
    static size_t writeServerHeader(uint8_t* out, uint8_t opcode, uint64_t payloadLength);

private:
    // The header up to the mask key: one writer for serialize and the
    // server's shared-packet path.
    static size_t writeHeader(uint8_t* out, bool fin, uint8_t opcode, bool masked, uint64_t payloadLength);

    uint8_t fin = 0;
    uint8_t opcode = 0;
    uint8_t masked = 0;
    std::string maskKey;
    uint64_t payloadLength = 0;
    std::string payload;
};
