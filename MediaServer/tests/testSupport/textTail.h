#pragma once

#include <cstddef>
#include <string>

// The last `length` characters of a long text (a server's output for a
// failure message).
inline std::string tailOf(const std::string& text, std::size_t length = 4000) {
    return text.size() > length ? text.substr(text.size() - length) : text;
}
