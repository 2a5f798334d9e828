/*
 * Computes MD5 digests incrementally. Input passes through update, which keeps an incomplete
 * 64-byte block in the buffer and hands full blocks to transform, where they are mixed into the
 * four state words. The bit count serves both as the message length for the padding and as the
 * position in the buffer. finalize feeds the padding and length through update itself, then writes
 * the state out as bytes for hexdigest to print.
 */
#include "utils/md5.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint32_t sineTable[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int shifts[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                            14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                            4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

} // namespace

Md5::Md5() : state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

Md5::Md5(const std::string& text) : Md5() {
    update(text.data(), text.size());
    finalize();
}

void Md5::transform(const uint8_t block[64]) {
    uint32_t m[16];
    // Words are assembled low byte first by shifts, so the result depends on neither the host's
    // byte order nor the alignment of the block: bytes 01 02 03 04 give 0x04030201.
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(block[i * 4]) | (uint32_t(block[i * 4 + 1]) << 8) | (uint32_t(block[i * 4 + 2]) << 16) |
               (uint32_t(block[i * 4 + 3]) << 24);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Each round reads the sixteen words in a different order; here step 16 takes word 81
            // % 16 = 1 and step 17 takes word 86 % 16 = 6.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = d;
        d = c;
        c = b;
        b = b + std::rotl(a + f + sineTable[i] + m[g], shifts[i]);
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void Md5::update(const unsigned char* data, size_t length) {
    if (finalized || length == 0)
        return;
    // The count is in bits, so the shift gives bytes and the mask the fill of the buffer: after 70
    // bytes, 560 >> 3 = 70 and 70 & 63 = 6.
    size_t index = (count[0] >> 3) & 0x3f;
    // Added as one 64-bit number so that a carry out of the low word reaches the high one.
    uint64_t bits = (uint64_t(count[1]) << 32 | count[0]) + (uint64_t(length) << 3);
    count[0] = uint32_t(bits);
    count[1] = uint32_t(bits >> 32);

    size_t offset = 0;
    size_t room = 64 - index;
    // With 60 bytes buffered and 100 arriving, 4 complete the buffer, 64 are hashed straight from
    // the input and 32 are kept. A block that becomes exactly full is hashed at once, so the fill
    // stays below 64 between calls.
    if (length >= room) {
        memcpy(buffer + index, data, room);
        transform(buffer);
        offset = room;
        for (; offset + 64 <= length; offset += 64)
            transform(data + offset);
        index = 0;
    }
    memcpy(buffer + index, data + offset, length - offset);
}

void Md5::update(const char* data, size_t length) {
    update(reinterpret_cast<const unsigned char*>(data), length);
}

void Md5::finalize() {
    if (finalized)
        return;
    // The length is saved before padding because update counts the padding bytes too.
    uint8_t bits[8];
    for (int i = 0; i < 4; ++i) {
        bits[i] = uint8_t(count[0] >> (8 * i));
        bits[i + 4] = uint8_t(count[1] >> (8 * i));
    }
    size_t index = (count[0] >> 3) & 0x3f;
    // Pads to 56 bytes modulo 64, leaving 8 for the length. A fill of 3 needs 53 bytes; a fill of
    // 56 has no room for the marker byte and takes 64, the most the padding array must supply.
    size_t padLength = index < 56 ? 56 - index : 120 - index;
    static const uint8_t padding[64] = {0x80};
    update(padding, padLength);
    update(bits, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digest[i * 4 + j] = uint8_t(state[i] >> (8 * j));
    memset(buffer, 0, sizeof(buffer));
    count[0] = count[1] = 0;
    // Set only now, since update ignores input once the flag is up and the padding above goes
    // through it.
    finalized = true;
}

std::string Md5::hexdigest() const {
    if (!finalized)
        return "";
    static const char hex[] = "0123456789abcdef";
    std::string result;
    result.reserve(32);
    for (uint8_t byte : digest) {
        result += hex[byte >> 4];
        result += hex[byte & 0xf];
    }
    return result;
}

std::ostream& operator<<(std::ostream& out, const Md5& md5) {
    return out << md5.hexdigest();
}

std::string md5Hex(const std::string& text) {
    return Md5(text).hexdigest();
}
