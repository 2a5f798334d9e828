/*
 * Checks base64Encode and base64Decode against fixed vectors, against text that ends early or
 * contains foreign characters, and against two independent encoders. For the last, random inputs
 * are written to files, so that the other programs and the code under test work on the same bytes.
 */
#include "utils/base64.h"

#include "testSupport/childProcess.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Vector {
    std::string plain, encoded;
};

// RFC 4648 section 10.
const std::vector<Vector> rfcVectors = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, Rfc4648Vectors) {
    for (const auto& v : rfcVectors) {
        EXPECT_EQ(base64Encode(v.plain), v.encoded) << v.plain;
        EXPECT_EQ(base64Decode(v.encoded), v.plain) << v.encoded;
    }
    const unsigned char bytes[] = {0xfb, 0xff, 0xbf};
    // The 24 bits split into the values 62, 63, 62, 63, the last two of the alphabet. This fixes +
    // and / instead of the - and _ of the URL variant.
    EXPECT_EQ(base64Encode(bytes, sizeof(bytes)), "+/+/");
    // With length 0 the pointer must not be read.
    EXPECT_EQ(base64Encode(nullptr, 0), "");
}

TEST(Base64Test, DecodeStopsAtTheAlphabetsEnd) {
    struct Case {
        std::string text, plain;
    };
    // A character carries 6 bits, so two give one byte, three give two, and a single one is too
    // short for any.
    const std::vector<Case> cases = {
        {"Zm9v!Zm9v", "foo"},     // the text after a foreign character is ignored
        {"Zm9vYg==Zm9v", "foob"}, // and after the first '='
        {"Zm", "f"},              // a last group of two gives one byte
        {"Zm9", "fo"},            // of three, two bytes
        {"Zm9vY", "foo"},         // a single trailing character gives nothing
        {"Zm9v\r\nYmFy", "foo"},  // line breaks are not skipped
        {"", ""},
        {"====", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64Decode(c.text), c.plain) << c.text;
}

// Random data of every length around the group boundaries, against
// coreutils' base64 and Python's base64 module.
TEST(Base64Test, MatchesCoreutilsAndPython) {
    TempDir dir("kestrova_base64");
    // A fixed seed gives the same data in every run, so a failure can be repeated.
    std::mt19937 random(1234);
    std::vector<size_t> lengths;
    // Covers every remainder modulo 3, and with it each form of padding, many times over.
    for (size_t n = 0; n <= 70; ++n)
        lengths.push_back(n);
    // One long input; 4099 is 3 * 1366 + 1, so it ends in two padding characters.
    lengths.push_back(4099);
    std::vector<std::string> inputs;
    std::string pythonList;
    for (size_t n : lengths) {
        std::string data;
        for (size_t i = 0; i < n; ++i)
            data += static_cast<char>(random() & 0xff);
        std::string path = dir.writeFile("in" + std::to_string(n), data);
        pythonList += "'" + path + "',";
        inputs.push_back(data);
    }

    // One process encodes all the files, which saves a start of Python for each length.
    auto python = runProcess(
        {"/usr/bin/python3", "-c",
         "import base64\nfor p in [" + pythonList + "]:\n    print(base64.b64encode(open(p,'rb').read()).decode())"});
    ASSERT_TRUE(python.finished && python.exitStatus == 0) << python.standardError;
    std::istringstream lines(python.standardOutput);
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string expected;
        // The output has one line for each file in the order of the inputs. The empty input gives
        // an empty line, so the two stay in step.
        std::getline(lines, expected);
        EXPECT_EQ(base64Encode(inputs[i]), expected) << "length " << inputs[i].size();
        EXPECT_EQ(base64Decode(expected), inputs[i]) << "length " << inputs[i].size();
    }

    for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(4099)}) {
        // -w0 turns off line wrapping and the final line break, so the output can be compared as
        // it is.
        auto coreutils = runProcess({"/usr/bin/base64", "-w0", dir.file("in" + std::to_string(n))});
        ASSERT_TRUE(coreutils.finished && coreutils.exitStatus == 0) << coreutils.standardError;
        std::string data = readWholeFile(dir.file("in" + std::to_string(n)));
        EXPECT_EQ(base64Encode(data), coreutils.standardOutput) << "length " << n;
    }
}

} // namespace
