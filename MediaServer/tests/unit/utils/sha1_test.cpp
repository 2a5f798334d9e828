/*
 * Checks SHA-1 hashing against published digests and Python's hashlib, and the WebSocket accept
 * value built on it. Reading hexdigest() is enough to end a hash: no finalize() call is needed
 * first, and later updates leave the digest unchanged.
 */
#include "utils/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Sha1Vector {
    std::string input;
    std::string hex;
};

TEST(Sha1Test, FipsVectors) {
    // The third input is 56 bytes, one too many for its padding to fit in the same block. The
    // million bytes fill 15625 blocks exactly, so their padding gets a block of its own.
    const std::vector<Sha1Vector> vectors = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& v : vectors) {
        Sha1 sha(v.input);
        EXPECT_EQ(sha.hexdigest(), v.hex) << "input length " << v.input.size();
    }
}

TEST(Sha1Test, IncrementalUpdatesMatchOneShot) {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text.push_back(char(i * 7 + 3));
    Sha1 whole(text);
    // Step 127, for example, feeds 127, 127 and 46 bytes.
    for (size_t step : {1u, 3u, 63u, 64u, 65u, 127u}) {
        Sha1 parts;
        for (size_t pos = 0; pos < text.size(); pos += step)
            parts.update(text.data() + pos, std::min(step, text.size() - pos));
        EXPECT_EQ(parts.hexdigest(), whole.hexdigest()) << "step " << step;
    }
}

TEST(Sha1Test, FinalizeIsFinal) {
    Sha1 sha;
    sha.update("abc");
    std::string first = sha.hexdigest();
    sha.update("more");
    sha.finalize();
    EXPECT_EQ(sha.hexdigest(), first);
    EXPECT_EQ(sha.digest().size(), Sha1::digestSize);
}

// Every length around the 55/56/64-byte padding boundaries, compared with
// Python's hashlib.
TEST(Sha1Test, MatchesPythonHashlibAcrossPaddingBoundaries) {
    // Uses the same byte formula as the C++ loop below, and the two must change together. Length 2
    // gives the bytes 2 and 33.
    FILE* pipe = popen("/usr/bin/python3 -c \"import hashlib\n"
                       "for n in range(0, 200):\n"
                       "    print(hashlib.sha1(bytes((i * 31 + n) & 255 for i in range(n))).hexdigest())\"",
                       "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> expected;
    // Room for 40 hex digits and the line end, so each fgets call reads one whole digest.
    char line[128];
    while (fgets(line, sizeof(line), pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        expected.push_back(text);
    }
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_EQ(expected.size(), 200u);
    for (int n = 0; n < 200; ++n) {
        std::string input;
        for (int i = 0; i < n; ++i)
            input.push_back(char((i * 31 + n) & 255));
        EXPECT_EQ(Sha1(input).hexdigest(), expected[size_t(n)]) << "length " << n;
    }
}

TEST(WebSocketAcceptTest, ReproducesTheProtocolsWorkedExample) {
    EXPECT_EQ(makeWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Base64 turns the 20-byte digest into 28 characters, padding included, whatever the length of the
// key.
TEST(WebSocketAcceptTest, AlwaysTwentyEightCharacters) {
    for (const std::string& key : std::vector<std::string>{"", "x", "AQIDBAUGBwgJCgsMDQ4PEA==", std::string(300, 'k')})
        EXPECT_EQ(makeWebSocketAccept(key).size(), 28u) << key;
}

} // namespace
