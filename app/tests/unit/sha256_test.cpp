/*
 * Checks the SHA-256 code against published digests and against the system's sha256sum, which is
 * run on a file holding the same bytes. The one-call function is tested on all inputs, and the
 * object fed through update and finish on the random ones, where both ways must give the same
 * digest.
 */
#include "runtime/sha256.h"

#include "testSupport/childProcess.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// The digest sha256sum prints for the bytes.
std::string sha256sumOf(const TempDir& dir, const std::string& bytes) {
    const std::string path = dir.writeFile("data", bytes);
    const ProcessResult result = runProcess({"/usr/bin/sha256sum", path});
    EXPECT_TRUE(result.exitedNormally && result.exitStatus == 0) << result.standardError;
    // The tool prints 64 hex digits followed by the file name, which is cut off.
    return result.standardOutput.substr(0, 64);
}

} // namespace

TEST(Sha256, StandardExamples) {
    struct Case {
        std::string message;
        std::string digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
         "rstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Cut to 20 characters because one message is a million long.
        SCOPED_TRACE(c.message.substr(0, 20));
        EXPECT_EQ(sha256(c.message), c.digest);
        EXPECT_EQ(sha256sumOf(dir, c.message), c.digest);
    }
}

// Lengths around the 55/56/64-byte padding edges and multi-block inputs,
// random bytes, against sha256sum; fed whole and in uneven pieces.
TEST(Sha256, RandomDataMatchesSha256sum) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(20261214);
    TempDir dir;
    // With 55 bytes, the end marker and the 8-byte length just fill one block; 56 need a second.
    // 119 and 120 do the same one block later.
    for (std::size_t length : {1u, 54u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 65537u, 1u << 20}) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        const std::string expected = sha256sumOf(dir, bytes);
        EXPECT_EQ(sha256(bytes), expected);

        Sha256 pieces;
        // The pieces are 1, 4, 13, 40, 24 bytes and so on, between 1 and 97, so the loop always
        // advances and pieces straddle block borders. The last is cut to what is left.
        for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 % 97 + 1)
            pieces.update(bytes.data() + at, std::min(step, bytes.size() - at));
        uint8_t digest[32];
        pieces.finish(digest);
        std::string hex;
        for (uint8_t b : digest) {
            // Two digits and the terminating null.
            char two[3];
            std::snprintf(two, sizeof(two), "%02x", b);
            hex += two;
        }
        EXPECT_EQ(hex, expected);
    }
}
