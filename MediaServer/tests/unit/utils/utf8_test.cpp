#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Utf8Case {
    const char* name;
    std::string text;
    bool valid;
    std::string repaired; // toValidUtf8 of the text
};

const std::string replacement = "\xEF\xBF\xBD";

TEST(Utf8Test, ValidationAndRepair) {
    const std::vector<Utf8Case> cases = {
        {"empty", "", true, ""},
        {"ascii with NUL and controls", std::string("a\0\x01\x7f", 4), true, std::string("a\0\x01\x7f", 4)},
        {"two bytes", "caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"three bytes", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
        {"four bytes", "\xF0\x9F\x8E\xA5", true, "\xF0\x9F\x8E\xA5"},
        {"last code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"last before surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
        {"raw FF FE",
         "a\xFF\xFE"
         "b",
         false, "a" + replacement + replacement + "b"},
        {"lone continuation", "\x80", false, replacement},
        {"overlong slash", "\xC0\xAF", false, replacement + replacement},
        {"overlong C1", "\xC1\xBF", false, replacement + replacement},
        {"overlong three bytes", "\xE0\x80\xAF", false, replacement + replacement + replacement},
        {"overlong four bytes", "\xF0\x80\x80\xAF", false, replacement + replacement + replacement + replacement},
        {"surrogate", "\xED\xA0\x80", false, replacement + replacement + replacement},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, replacement + replacement + replacement + replacement},
        {"F5 lead", "\xF5\x80\x80\x80", false, replacement + replacement + replacement + replacement},
        {"cut at the end", "ok\xE2\x82", false, "ok" + replacement + replacement},
        {"cut by ASCII", "\xE2\x82x", false, replacement + replacement + "x"},
        {"valid after invalid", "\xFF\xC3\xA9", false, replacement + "\xC3\xA9"},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidUtf8(c.text), c.valid);
        const std::string repaired = toValidUtf8(c.text);
        EXPECT_EQ(repaired, c.repaired);
        EXPECT_TRUE(isValidUtf8(repaired));
    }
}

// Every two-byte input: the check agrees with a decoder written from the
// standard's table of well-formed sequences.
TEST(Utf8Test, AllTwoByteInputs) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string text{static_cast<char>(a), static_cast<char>(b)};
            const bool asciiPair = a < 0x80 && b < 0x80;
            const bool oneSequence = a >= 0xC2 && a <= 0xDF && b >= 0x80 && b <= 0xBF;
            ASSERT_EQ(isValidUtf8(text), asciiPair || oneSequence) << a << " " << b;
        }
    }
}

} // namespace
