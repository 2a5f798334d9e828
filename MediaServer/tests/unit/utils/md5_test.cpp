/*
 * Checks MD5 hashing against published digests, against data fed in pieces, and against Python's
 * hashlib and md5sum. The one-shot constructor, update() followed by finalize(), md5Hex() and
 * stream output must all give the same lower-case hex text. The last test writes its inputs to a
 * temporary folder so that the outside programs hash the same bytes, and it needs both at fixed
 * paths.
 */
#include "utils/md5.h"

#include "testSupport/childProcess.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// RFC 1321 appendix A.5.
TEST(Md5Test, Rfc1321Vectors) {
    struct Vector {
        std::string input, hex;
    };
    // The last two inputs, 62 and 80 bytes long, need a second 64-byte block once the padding is
    // added.
    const std::vector<Vector> vectors = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(Md5(v.input).hexdigest(), v.hex) << v.input;
        EXPECT_EQ(md5Hex(v.input), v.hex) << v.input;
    }
}

TEST(Md5Test, IncrementalFinalizeAndStream) {
    std::string text;
    // The values wrap at 256, so the text also holds zero bytes and bytes above 0x7f.
    for (int i = 0; i < 300; ++i)
        text.push_back(char(i * 13 + 5));
    std::string whole = md5Hex(text);
    // The steps lie on both sides of the block and padding limits. The last piece is often
    // shorter: step 7 ends with 6 bytes.
    for (size_t step : {1u, 7u, 55u, 56u, 63u, 64u, 65u, 200u}) {
        Md5 parts;
        EXPECT_EQ(parts.hexdigest(), "") << "nothing before finalize";
        for (size_t pos = 0; pos < text.size(); pos += step)
            parts.update(text.data() + pos, std::min(step, text.size() - pos));
        parts.finalize();
        EXPECT_EQ(parts.hexdigest(), whole) << "step " << step;
        parts.update("more", 4);
        parts.finalize();
        EXPECT_EQ(parts.hexdigest(), whole) << "finalized digest never changes";
    }
    std::ostringstream out;
    out << Md5("abc");
    EXPECT_EQ(out.str(), "900150983cd24fb0d6963f7d28e17f72");
}

// Random data of every length around the 55/56/64-byte padding limits,
// against md5sum and Python's hashlib.
TEST(Md5Test, MatchesMd5sumAndHashlib) {
    TempDir dir("kestrova_md5");
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 random(99);
    std::vector<std::string> inputs;
    std::string pythonList;
    for (size_t n = 0; n <= 130; ++n) {
        // Inputs 0 to 129 are as long as their number; number 130 is the one large input.
        size_t length = n == 130 ? 100003 : n;
        std::string data;
        for (size_t i = 0; i < length; ++i)
            data += static_cast<char>(random() & 0xff);
        pythonList += "'" + dir.writeFile("in" + std::to_string(n), data) + "',";
        inputs.push_back(data);
    }
    auto python = runProcess(
        {"/usr/bin/python3", "-c",
         "import hashlib\nfor p in [" + pythonList + "]:\n    print(hashlib.md5(open(p,'rb').read()).hexdigest())"});
    ASSERT_TRUE(python.finished && python.exitStatus == 0) << python.standardError;
    std::istringstream lines(python.standardOutput);
    // Python prints one digest per line in input order. A missing line leaves expected empty, and
    // the comparison fails.
    for (const auto& input : inputs) {
        std::string expected;
        std::getline(lines, expected);
        EXPECT_EQ(md5Hex(input), expected) << "length " << input.size();
    }

    for (size_t n : {size_t(0), size_t(56), size_t(64), size_t(130)}) {
        auto coreutils = runProcess({"/usr/bin/md5sum", dir.file("in" + std::to_string(n))});
        ASSERT_TRUE(coreutils.finished && coreutils.exitStatus == 0) << coreutils.standardError;
        // md5sum prints the file name after the 32 hex digits, so only those digits are compared.
        EXPECT_EQ(md5Hex(inputs[n]), coreutils.standardOutput.substr(0, 32)) << "input " << n;
    }
}

} // namespace
