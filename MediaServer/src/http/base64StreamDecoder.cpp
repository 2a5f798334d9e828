/*
 * Decodes base64 across calls by collecting characters in a group of four that outlives each call.
 * A full group is checked and decoded, and the first bad character or group sets a flag that makes
 * later calls fail.
 */
#include "http/base64StreamDecoder.h"

#include "utils/base64.h"

namespace {

// Value of a base64 character; -1 for padding, -2 for anything else.
int valueOf(char c) {
    if (c == '=')
        return -1;
    const int value = base64Value(c);
    return value < 0 ? -2 : value;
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
            // Bytes decoded from earlier groups stay in out.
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
    // Two data characters give one byte and three give two: "TQ==" becomes "M" and "TWE=" becomes
    // "Ma".
    base64DecodeGroup(values, values[2] < 0 ? 2 : values[3] < 0 ? 3 : 4, out);
    return true;
}
