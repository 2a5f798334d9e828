/*
 * Computes SHA-1 digests incrementally and derives the WebSocket accept value from them. update
 * copies input into a 64-byte block and runs processBlock whenever it fills; finalize adds the end
 * marker, zeros and bit length, then stores the state as bytes. Both digest getters finalize
 * first, so reading a result also closes the object to further input.
 */
#include "utils/sha1.h"

#include <bit>
#include <cstring>

#include "utils/base64.h"

namespace {

const char* const kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

} // namespace

Sha1::Sha1() : state{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u}, block{} {}

Sha1::Sha1(const std::string& text) : Sha1() {
    update(text);
    finalize();
}

void Sha1::processBlock(const uint8_t* data) {
    uint32_t w[80];
    // SHA-1 reads words high byte first, the reverse of MD5: bytes 01 02 03 04 give 0x01020304.
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t(data[4 * i]) << 24) | (uint32_t(data[4 * i + 1]) << 16) | (uint32_t(data[4 * i + 2]) << 8) |
               uint32_t(data[4 * i + 3]);
    // Stretches the 16 input words to 80, one per step; each new word depends on earlier ones, so
    // the order matters.
    for (int i = 16; i < 80; ++i)
        w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        uint32_t temp = std::rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void Sha1::update(const void* data, size_t length) {
    if (finalized || length == 0)
        return;
    auto bytes = static_cast<const uint8_t*>(data);
    bitCount += uint64_t(length) * 8;
    while (length > 0) {
        // Takes what fits or what is left: with 60 bytes held and 10 arriving, 4 fill the block
        // and 6 start the next. The block is emptied as soon as it is full, so blockUsed stays
        // below 64 between calls.
        size_t take = sizeof(block) - blockUsed;
        if (take > length)
            take = length;
        std::memcpy(block + blockUsed, bytes, take);
        blockUsed += take;
        bytes += take;
        length -= take;
        if (blockUsed == sizeof(block)) {
            processBlock(block);
            blockUsed = 0;
        }
    }
}

void Sha1::finalize() {
    if (finalized)
        return;
    uint64_t totalBits = bitCount;
    // There is room for the marker because update never leaves a full block behind.
    block[blockUsed++] = 0x80;
    // The last 8 bytes are reserved for the length. A 55-byte text reaches 56 with its marker and
    // fits one block; a 56-byte text reaches 57 and needs a second.
    if (blockUsed > 56) {
        std::memset(block + blockUsed, 0, sizeof(block) - blockUsed);
        processBlock(block);
        blockUsed = 0;
    }
    std::memset(block + blockUsed, 0, 56 - blockUsed);
    // The length goes in high byte first: a 3-byte text is 24 bits, so the last byte is 0x18 and
    // the seven before it are zero.
    for (int i = 0; i < 8; ++i)
        block[56 + i] = uint8_t(totalBits >> (56 - 8 * i));
    processBlock(block);
    for (int i = 0; i < 5; ++i) {
        result[4 * i] = uint8_t(state[i] >> 24);
        result[4 * i + 1] = uint8_t(state[i] >> 16);
        result[4 * i + 2] = uint8_t(state[i] >> 8);
        result[4 * i + 3] = uint8_t(state[i]);
    }
    std::memset(block, 0, sizeof(block));
    blockUsed = 0;
    finalized = true;
}

std::string Sha1::digest() {
    finalize();
    return std::string(reinterpret_cast<const char*>(result), digestSize);
}

std::string Sha1::hexdigest() {
    static const char* const hex = "0123456789abcdef";
    finalize();
    std::string text;
    text.reserve(2 * digestSize);
    for (uint8_t byte : result) {
        text.push_back(hex[byte >> 4]);
        text.push_back(hex[byte & 0x0f]);
    }
    return text;
}

std::string makeWebSocketAccept(const std::string& key) {
    Sha1 sha(key + kWebSocketGuid);
    // The raw 20 bytes are encoded, not the hex text, which would give a different and longer
    // value.
    std::string digest = sha.digest();
    return base64Encode(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}
