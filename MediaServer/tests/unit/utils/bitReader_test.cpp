#include "utils/bitReader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BitReaderTest, ReadsMostSignificantBitFirstAcrossBytes) {
    BitReader reader(std::string("\xA5\x0F\x80", 3));
    EXPECT_EQ(reader.ReadBit(), 1u);
    EXPECT_EQ(reader.ReadBits(3), 0x2u);  // 010
    EXPECT_EQ(reader.ReadBits(8), 0x50u); // 0101 | 0000
    EXPECT_EQ(reader.ReadBits(5), 0x1Fu); // 1111 | 1
    EXPECT_EQ(reader.ReadBits(0), 0u);
    EXPECT_FALSE(reader.Failed());
    EXPECT_EQ(reader.ReadBits(7), 0u);
    EXPECT_FALSE(reader.Failed());
}

TEST(BitReaderTest, ReadsPastTheEndGiveZerosAndFail) {
    BitReader reader(std::string("\xFF", 1));
    // The last four bits are there, the four after them are not.
    reader.ReadBits(4);
    EXPECT_EQ(reader.ReadBits(8), 0xF0u);
    EXPECT_TRUE(reader.Failed());
    EXPECT_EQ(reader.ReadBit(), 0u);
    EXPECT_TRUE(reader.Failed());

    BitReader empty;
    EXPECT_EQ(empty.ReadBits(32), 0u);
    EXPECT_TRUE(empty.Failed());
}

} // namespace
