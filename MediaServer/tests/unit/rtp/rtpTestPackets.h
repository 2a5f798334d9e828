/*
 * Builds RTP packets with an interleaved header from plain values, so that a test can state each
 * header field, even one that contradicts the packet's contents. The NAL unit helpers make
 * payloads, which go into Rtp::payload before frame() puts header, extension, payload and padding
 * together.
 */
#pragma once

// Small RTP/H.264 packets written byte by byte for the RTP tests.
#include <cstdint>
#include <initializer_list>
#include <string>

namespace rtptest {

using Bytes = std::string;

// Network byte order, high byte first: 0x1234 becomes 12 34. Bits above the low 16 are dropped.
inline Bytes u16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline Bytes u32(uint32_t v) { return u16(v >> 16) + u16(v & 0xFFFF); }

struct Rtp {
    uint8_t channel = 0;
    bool marker = false;
    uint8_t payloadType = 96;
    uint16_t sequence = 1;
    uint32_t timestamp = 1000;
    uint32_t ssrc = 0x11223344;
    int csrcs = 0;
    int declaredCsrcs = -1; // CC field when it differs from the list written
    Bytes extension;        // whole extension block (profile, length, data)
    bool extensionBit = false;
    int padding = 0;        // padding bytes appended (last one holds the count)
    // As with declaredCsrcs, -1 means no override; 0 is a real value to declare.
    int declaredPadding = -1;
    Bytes payload;

    Bytes frame() const {
        const int cc = declaredCsrcs >= 0 ? declaredCsrcs : csrcs;
        Bytes packet;
        // 0x80 is RTP version 2. The overrides can set the padding and extension bits with no such
        // bytes in the packet.
        packet += static_cast<char>(0x80 | (padding || declaredPadding >= 0 ? 0x20 : 0) |
                                    (extensionBit || !extension.empty() ? 0x10 : 0) | (cc & 0x0F));
        packet += static_cast<char>((marker ? 0x80 : 0) | payloadType);
        packet += u16(sequence) + u32(timestamp) + u32(ssrc);
        for (int i = 0; i < csrcs; ++i)
            packet += u32(0xC0000000u + static_cast<uint32_t>(i));
        packet += extension + payload;
        // The count byte is itself part of the padding. With padding 0, a declaredPadding sets
        // only the header bit and no count is written.
        if (padding) {
            packet += Bytes(static_cast<size_t>(padding - 1), '\0');
            packet += static_cast<char>(declaredPadding >= 0 ? declaredPadding : padding);
        }
        return Bytes{'$', static_cast<char>(channel)} + u16(static_cast<uint32_t>(packet.size())) + packet;
    }
};

inline Bytes nal(uint8_t header, Bytes body) { return Bytes(1, static_cast<char>(header)) + body; }
// A slice header whose first_mb_in_slice is 0 starts with the bit 1.
inline const Bytes kFirstSlice("\x88\x84\x00\x33", 4);
inline const Bytes kLaterSlice("\x41\x9a\x00\x10", 4);

inline Bytes stapA(std::initializer_list<Bytes> units) {
    // 0x18 is NAL type 24; each unit follows behind its 16-bit size.
    Bytes payload = "\x18";
    for (const auto& unit : units)
        payload += u16(static_cast<uint32_t>(unit.size())) + unit;
    return payload;
}

// The body comes without its NAL header, whose type moves to the second byte: the start of a type
// 5 unit gives 7C 85.
inline Bytes fuA(uint8_t type, bool start, bool end, Bytes body) {
    return Bytes{static_cast<char>(0x60 | 28), static_cast<char>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)} + body;
}

inline const Bytes kSps = nal(0x67, "\x42\xc0\x1e\xd9");
inline const Bytes kIdr = nal(0x65, kFirstSlice);
inline const Bytes kSlice = nal(0x41, kLaterSlice);
inline const Bytes kPps = nal(0x68, "\xce\x3c\x80");
inline const Bytes kAud = nal(0x09, "\xf0");
inline const Bytes kSei = nal(0x06, Bytes("\x05\x01\x00\x80", 4));

} // namespace rtptest
