#pragma once

#include <cstddef>
#include <string>

// UTF-8 as RFC 3629 defines it: shortest forms only, no surrogates, nothing
// above U+10FFFF. Text that leaves the server in a WebSocket text frame or a
// JSON document must pass this check.
bool isValidUtf8(const char* data, size_t size);
inline bool isValidUtf8(const std::string& text) {
    return isValidUtf8(text.data(), text.size());
}

// The text with every byte that does not start a valid sequence replaced by
// U+FFFD, so the rest survives unchanged.
std::string toValidUtf8(const std::string& text);
