#include "http/base64StreamDecoder.h"

#include <cstdint>

namespace {

// Value of a base64 character; -1 for padding, -2 for anything else.
int valueOf(char c) {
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
    if (c == '=')
        return -1;
    return -2;
}

bool isSkipped(char c) {
    return c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

} // namespace

bool Base64StreamDecoder::feed(const char* data, size_t length, std::string& out) {
    if (broken)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (isSkipped(c))
            continue;
        if (valueOf(c) == -2) {
            broken = true;
            return false;
        }
        group[count++] = c;
        if (count == 4) {
            count = 0;
            if (!decodeGroup(out)) {
                broken = true;
                return false;
            }
        }
    }
    return true;
}

bool Base64StreamDecoder::decodeGroup(std::string& out) {
    int values[4];
    for (int i = 0; i < 4; ++i)
        values[i] = valueOf(group[i]);
    // Padding only at the end of a group: "xx==" or "xxx=".
    if (values[0] < 0 || values[1] < 0 || (values[2] < 0 && values[3] >= 0))
        return false;
    const uint32_t bits = (uint32_t(values[0]) << 18) | (uint32_t(values[1]) << 12) |
                          (uint32_t(values[2] < 0 ? 0 : values[2]) << 6) | uint32_t(values[3] < 0 ? 0 : values[3]);
    out.push_back(char((bits >> 16) & 0xff));
    if (values[2] >= 0)
        out.push_back(char((bits >> 8) & 0xff));
    if (values[3] >= 0)
        out.push_back(char(bits & 0xff));
    return true;
}
