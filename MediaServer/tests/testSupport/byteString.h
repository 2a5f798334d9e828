#pragma once

#include <initializer_list>
#include <string>

// Bytes written as numbers (0 to 255), e.g. a packet of a wire format.
inline std::string byteString(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(char(v));
    return out;
}
