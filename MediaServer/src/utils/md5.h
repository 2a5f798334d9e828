#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

// RFC 1321 message digest.
class Md5 {
public:
    Md5();
    // Digest of the text, finalized at once.
    explicit Md5(const std::string& text);

    // Adds bytes; ignored once finalized.
    void update(const unsigned char* data, size_t length);
    void update(const char* data, size_t length);
    // Pads, stores the digest and clears the working buffer; only the first
    // call counts.
    void finalize();
    // 32 lower-case hex digits; "" before finalize.
    std::string hexdigest() const;

private:
    void transform(const uint8_t block[64]);

    bool finalized = false;
    uint8_t buffer[64] = {};
    uint32_t count[2] = {0, 0}; // bit count, low word first
    uint32_t state[4];
    uint8_t digest[16] = {};
};

std::ostream& operator<<(std::ostream& out, const Md5& md5);

// Lower-case hex MD5 of the text.
std::string md5Hex(const std::string& text);
