#pragma once

#include <cstddef>
#include <string>

// How often `needle` stands in `text`, occurrences not overlapping: lines
// of a log, requests of a peer.
inline unsigned countOf(const std::string& text, const std::string& needle) {
    unsigned count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}
