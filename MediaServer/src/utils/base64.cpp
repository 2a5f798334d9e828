/*
 * Converts between bytes and base64 text without keeping state between calls. Encoding packs three
 * bytes into a 24-bit number and cuts it into four 6-bit indexes into the alphabet. Decoding turns
 * characters into values, collects four of them and lets base64DecodeGroup put the number back
 * together.
 */
#include "utils/base64.h"

#include <cstdint>

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Missing values count as zero bits, so the first byte sits at the top whatever count is: "TQ"
// gives 19 and 16, bits become 0x4D0000, and with count 2 only 0x4D is appended.
void base64DecodeGroup(const int* values, int count, std::string& out) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i)
        bits = (bits << 6) | (i < count ? uint32_t(values[i]) : 0);
    out.push_back(static_cast<char>((bits >> 16) & 0xff));
    if (count > 2)
        out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (count > 3)
        out.push_back(static_cast<char>(bits & 0xff));
}

std::string base64Encode(const unsigned char* data, size_t length) {
    std::string result;
    if (!data || length == 0)
        return result;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    result.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t group = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        result += alphabet[(group >> 18) & 0x3f];
        result += alphabet[(group >> 12) & 0x3f];
        result += alphabet[(group >> 6) & 0x3f];
        result += alphabet[group & 0x3f];
    }
    size_t rest = length - i;
    // One left-over byte fills two characters, the second with four zero bits at its end: 0x4D
    // becomes "TQ==".
    if (rest == 1) {
        uint32_t group = uint32_t(data[i]) << 16;
        result += alphabet[(group >> 18) & 0x3f];
        result += alphabet[(group >> 12) & 0x3f];
        result += "==";
    } else if (rest == 2) {
        uint32_t group = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        result += alphabet[(group >> 18) & 0x3f];
        result += alphabet[(group >> 12) & 0x3f];
        result += alphabet[(group >> 6) & 0x3f];
        result += '=';
    }
    return result;
}

std::string base64Encode(const std::string& data) {
    return base64Encode(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string base64Decode(const std::string& text) {
    std::string result;
    result.reserve(text.size() / 4 * 3);
    int group[4] = {};
    int count = 0;
    for (char c : text) {
        const int value = base64Value(c);
        // Padding has no value either, so '=' ends the loop here just as a line break does, and
        // the rest of the text is ignored.
        if (value < 0)
            break;
        group[count++] = value;
        if (count == 4) {
            base64DecodeGroup(group, count, result);
            count = 0;
        }
    }
    // A single trailing character holds no whole byte.
    if (count >= 2)
        base64DecodeGroup(group, count, result);
    return result;
}
