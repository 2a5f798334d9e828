#include "utils/base64.h"

#include <cstdint>

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeChar(char c) {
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

} // namespace

std::string base64Encode(const unsigned char* data, size_t length) {
    std::string result;
    if (!data || length == 0)
        return result;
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
    uint32_t group = 0;
    int count = 0;
    for (char c : text) {
        int value = decodeChar(c);
        if (value < 0)
            break;
        group = (group << 6) | uint32_t(value);
        if (++count == 4) {
            result += static_cast<char>((group >> 16) & 0xff);
            result += static_cast<char>((group >> 8) & 0xff);
            result += static_cast<char>(group & 0xff);
            group = 0;
            count = 0;
        }
    }
    if (count == 2) {
        result += static_cast<char>((group >> 4) & 0xff);
    } else if (count == 3) {
        result += static_cast<char>((group >> 10) & 0xff);
        result += static_cast<char>((group >> 2) & 0xff);
    }
    return result;
}
