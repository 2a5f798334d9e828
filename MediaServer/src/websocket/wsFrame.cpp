/*
 * Turns raw bytes into WebSocket frames and frames back into bytes. Reading goes from parse
 * through parseFrame to parseFrom, which decodes without touching its input; parseFrame then cuts
 * the used bytes off the front of the buffer. Writing goes through writeHeader, both for
 * serialize, which adds the mask key and payload, and for writeServerHeader, which lets a caller
 * send the payload separately.
 */
#include "websocket/wsFrame.h"

bool WsFrame::parse(std::string& buffer) { return parseFrame(buffer) == ParseStatus::Complete; }

WsFrame::ParseStatus WsFrame::parseFrame(std::string& buffer, uint64_t maxPayload) {
    size_t consumed = 0;
    ParseStatus status =
        parseFrom(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(), consumed, maxPayload);
    if (status == ParseStatus::Complete)
        buffer.erase(0, consumed);
    return status;
}

// The members change only once the whole frame is known to be present. After NeedMore or TooLarge
// the object keeps its former values and consumed is 0, so a caller can add bytes and parse again
// from the same start.
WsFrame::ParseStatus WsFrame::parseFrom(const uint8_t* data, size_t size, size_t& consumed, uint64_t maxPayload) {
    consumed = 0;
    if (size < 2)
        return ParseStatus::NeedMore;

    uint8_t newFin = data[0] >> 7;
    uint8_t newOpcode = data[0] & 0x0f;
    uint8_t newMasked = data[1] >> 7;
    uint8_t lengthCode = data[1] & 0x7f;

    size_t headerLength = 2;
    uint64_t length = lengthCode;
    if (lengthCode == 126) {
        headerLength += 2;
        if (size < headerLength)
            return ParseStatus::NeedMore;
        // The length is in network byte order: the bytes 0x01 0x2c give 300.
        length = (uint64_t(data[2]) << 8) | data[3];
    } else if (lengthCode == 127) {
        headerLength += 8;
        if (size < headerLength)
            return ParseStatus::NeedMore;
        length = 0;
        for (int i = 0; i < 8; ++i)
            length = (length << 8) | data[2 + i];
    }
    // Refuse before waiting for bytes that will never be buffered.
    if (length > maxPayload)
        return ParseStatus::TooLarge;

    size_t maskOffset = headerLength;
    if (newMasked) {
        headerLength += 4;
        if (size < headerLength)
            return ParseStatus::NeedMore;
    }
    // size >= headerLength here, so the subtraction cannot wrap.
    if (uint64_t(size - headerLength) < length)
        return ParseStatus::NeedMore;

    fin = newFin;
    opcode = newOpcode;
    masked = newMasked;
    payloadLength = length;
    if (masked)
        maskKey.assign(reinterpret_cast<const char*>(data + maskOffset), 4);
    else
        maskKey.clear();
    payload.assign(reinterpret_cast<const char*>(data + headerLength), size_t(length));
    if (masked) {
        // XOR with the key, repeated every four bytes, is its own inverse, so this loop unmasks
        // exactly what the one in serialize masks.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = char(uint8_t(payload[i]) ^ uint8_t(maskKey[i & 3]));
    }
    consumed = headerLength + size_t(length);
    return ParseStatus::Complete;
}

// The limits must match those in writeHeader: a length of 125 needs 2 bytes, 126 needs 4 and 65536
// needs 10, plus 4 for a mask key. serialize uses the result to reserve space.
size_t WsFrame::headerSize(uint64_t length, bool withMask) {
    size_t size = 2;
    if (length >= 65536)
        size += 8;
    else if (length >= 126)
        size += 2;
    return withMask ? size + 4 : size;
}

size_t WsFrame::writeServerHeader(uint8_t* out, uint8_t opcode, uint64_t length) {
    return writeHeader(out, true, opcode, false, length);
}

size_t WsFrame::writeHeader(uint8_t* out, bool fin, uint8_t opcode, bool masked, uint64_t length) {
    out[0] = uint8_t(uint8_t(fin) << 7 | (opcode & 0x0f));
    const uint8_t maskBit = uint8_t(uint8_t(masked) << 7);
    if (length <= 125) {
        out[1] = uint8_t(length) | maskBit;
        return 2;
    }
    if (length <= 65535) {
        out[1] = 126 | maskBit;
        out[2] = uint8_t(length >> 8);
        out[3] = uint8_t(length);
        return 4;
    }
    out[1] = 127 | maskBit;
    for (int i = 0; i < 8; ++i)
        out[2 + i] = uint8_t(length >> (8 * (7 - i)));
    return 10;
}

void WsFrame::serialize(std::string& out) const {
    uint64_t length = payload.size();
    out.reserve(out.size() + headerSize(length, masked) + payload.size());
    uint8_t head[10];
    out.append(reinterpret_cast<const char*>(head), writeHeader(head, fin != 0, opcode, masked != 0, length));
    if (!masked) {
        out.append(payload);
        return;
    }
    uint8_t key[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4 && i < maskKey.size(); ++i)
        key[i] = uint8_t(maskKey[i]);
    out.append(reinterpret_cast<const char*>(key), 4);
    // The masking works on the copy inside out, starting after whatever out held before, so
    // payload itself stays readable.
    size_t start = out.size();
    out.append(payload);
    for (size_t i = 0; i < payload.size(); ++i)
        out[start + i] = char(uint8_t(out[start + i]) ^ key[i & 3]);
}
