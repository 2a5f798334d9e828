#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// SHA-256 (FIPS 180-4), incremental.
class Sha256 {
public:
    Sha256();
    void update(const void* data, std::size_t length);
    // The 32-byte digest; the object must not be updated afterwards.
    void finish(uint8_t digest[32]);

private:
    void block(const uint8_t* data);

    uint32_t state[8];
    uint8_t buffer[64];
    std::size_t buffered = 0;
    uint64_t totalBytes = 0;
};

// Digest of the text's bytes as 64 lower-case hexadecimal digits.
std::string sha256(const std::string& text);
