#pragma once

#include <string>

// Decodes base64 text that arrives in arbitrary pieces (the body of a tunnel
// POST): an incomplete four-character group waits for the next piece, line
// breaks and blanks are skipped, and each group may carry its own padding, so
// separately encoded requests can follow each other.
class Base64StreamDecoder {
public:
    // Appends the decoded bytes of every complete group to out; false on a
    // character outside the alphabet or misplaced padding (the decoder is
    // then spent and refuses everything after).
    bool feed(const char* data, size_t length, std::string& out);
    bool feed(const std::string& text, std::string& out) { return feed(text.data(), text.size(), out); }

    // Characters of an incomplete group held back for the next piece.
    size_t pendingCount() const { return count; }
    bool failed() const { return broken; }

private:
    bool decodeGroup(std::string& out);

    char group[4] = {};
    size_t count = 0;
    bool broken = false;
};
