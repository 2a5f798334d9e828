#pragma once

#include <cstdint>
#include <string>

// Reads a byte string bit by bit, most significant bit first: bit n is bit
// (7 - n % 8) of byte n / 8. Reads are bounded: past the end they yield zero
// bits and mark the reader as failed.
class BitReader {
public:
    BitReader() = default;
    explicit BitReader(std::string bytes) : bytes(std::move(bytes)) {}

    uint32_t ReadBit();
    // Up to 32 bits as one number, the first bit read the most significant.
    uint32_t ReadBits(int count);
    bool Failed() const { return failed; }

protected:
    // Back to the first bit, with the failure cleared.
    void Rewind() {
        bitPosition = 0;
        failed = false;
    }

    std::string bytes;
    int32_t bitPosition = 0; // the next bit to read
    bool failed = false;
};
