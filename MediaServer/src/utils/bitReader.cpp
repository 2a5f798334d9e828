/*
 * Picks single bits out of a byte string and builds numbers from them.
 */
#include "utils/bitReader.h"

uint32_t BitReader::ReadBit() {
    // The position does not advance here, so further reads fail too.
    if (static_cast<size_t>(bitPosition) >= bytes.size() * 8) {
        failed = true;
        return 0;
    }
    const auto byte = static_cast<uint8_t>(bytes[static_cast<size_t>(bitPosition) / 8]);
    const uint32_t bit = (byte >> (7 - bitPosition % 8)) & 1;
    ++bitPosition;
    return bit;
}

uint32_t BitReader::ReadBits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 1) | ReadBit();
    return value;
}
