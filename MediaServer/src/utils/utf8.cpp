#include "utils/utf8.h"

namespace {

// Length of the valid sequence at data[0], 0 when it is not one.
size_t sequenceLength(const unsigned char* data, size_t size) {
    const unsigned char first = data[0];
    if (first < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        if (first == 0xE0)
            low = 0xA0; // overlong below U+0800
        else if (first == 0xED)
            high = 0x9F; // surrogates
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        if (first == 0xF0)
            low = 0x90; // overlong below U+10000
        else if (first == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    if (size < length)
        return 0;
    if (data[1] < low || data[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if (data[i] < 0x80 || data[i] > 0xBF)
            return 0;
    }
    return length;
}

} // namespace

bool isValidUtf8(const char* data, size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t position = 0;
    while (position < size) {
        const size_t length = sequenceLength(bytes + position, size - position);
        if (length == 0)
            return false;
        position += length;
    }
    return true;
}

std::string toValidUtf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::string result;
    result.reserve(text.size());
    size_t position = 0;
    while (position < text.size()) {
        const size_t length = sequenceLength(bytes + position, text.size() - position);
        if (length == 0) {
            result += "\xEF\xBF\xBD";
            ++position;
        } else {
            result.append(text, position, length);
            position += length;
        }
    }
    return result;
}
