/*
 * Pins down the edge cases of the text helpers, mostly through tables of inputs and expected
 * results: splitting, replacing, trimming, quoting, escaping, searching and number parsing. Shell
 * quoting and JSON escaping are also checked from outside, by handing the result to a real shell
 * or to Python's json module and comparing what comes back. Rows do not depend on each other, so a
 * new edge case can be added as one more row.
 */
#include "utils/stringUtils.h"

#include "testSupport/childProcess.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

TEST(StringUtilsTest, SplitByChar) {
    struct Case {
        std::string text;
        char delimiter;
        int maxParts;
        Pieces expected;
    };
    // A delimiter at the end adds no empty piece, but one at the start or next to another does.
    // With maxParts 0 there is no limit; otherwise the rest is dropped, not kept in the last
    // piece: "a:b:c" with 2 gives "a" and "b".
    const std::vector<Case> cases = {
        {"a,b,", ',', 0, {"a", "b"}},
        {",a", ',', 0, {"", "a"}},
        {"a,,b", ',', 0, {"a", "", "b"}},
        {"", ',', 0, {}},
        {",", ',', 0, {""}},
        {"abc", ',', 0, {"abc"}},
        {"a:b:c", ':', 2, {"a", "b"}},
        {"a:b:c", ':', 1, {"a"}},
        {"a:b:c", ':', 5, {"a", "b", "c"}},
        {"user:", ':', 2, {"user"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitByChar(c.text, c.delimiter, c.maxParts), c.expected) << "'" << c.text << "' max " << c.maxParts;
}

TEST(StringUtilsTest, SplitByString) {
    struct Case {
        std::string text;
        std::string delimiter;
        Pieces expected;
    };
    // Unlike splitByChar, a delimiter at the end does give an empty last piece, and empty text
    // gives one empty piece. Matches are taken from the left without overlap, so "aaa" split by
    // "aa" leaves an empty piece and "a". An empty delimiter returns the text whole.
    const std::vector<Case> cases = {
        {"a, b", ", ", {"a", "b"}},           {"", ", ", {""}},
        {"a, b, ", ", ", {"a", "b", ""}},     {"aaa", "aa", {"", "a"}},
        {"\r\n\r\nx", "\r\n", {"", "", "x"}}, {"abc", "", {"abc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitByString(c.text, c.delimiter), c.expected) << "'" << c.text << "'";
}

TEST(StringUtilsTest, ReplaceAllAndReplaceChar) {
    struct Case {
        std::string text, from, to, expected;
    };
    // Inserted text is not searched again: "aaa" with "a" to "aa" stops at six letters, and "//"
    // becomes a single "/". An empty search text changes nothing.
    const std::vector<Case> cases = {
        {"//x//", "//", "/", "/x/"}, {"aaa", "a", "aa", "aaaaaa"}, {"abc", "b", "b", "abc"},
        {"abc", "", "x", "abc"},     {"", "a", "b", ""},           {"a-b-c", "-", "", "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replaceAll(c.text, c.from, c.to), c.expected) << c.text << " " << c.from << "->" << c.to;

    EXPECT_EQ(replaceChar("a\"b\"", '"', ""), "ab");
    EXPECT_EQ(replaceChar("a.b", '.', "::"), "a::b");
}

TEST(StringUtilsTest, PadTrimLowerJoinCount) {
    // padLeft works on its argument in place, and text already longer than the width is not cut.
    std::string seven = "7";
    padLeft(seven, 3, '0');
    EXPECT_EQ(seven, "007");
    std::string longer = "12345";
    padLeft(longer, 3, '0');
    EXPECT_EQ(longer, "12345");

    struct TrimCase {
        std::string text, left, right, both;
    };
    const std::vector<TrimCase> trims = {
        {"  a b \r\n", "a b \r\n", "  a b", "a b"},
        {"", "", "", ""},
        {" \t\n", "", "", ""},
        {"x", "x", "x", "x"},
    };
    for (const auto& c : trims) {
        // Each trim gets its own copy, so one cannot affect the input of the next.
        std::string l = c.text, r = c.text, b = c.text;
        EXPECT_EQ(trimLeft(l), c.left);
        EXPECT_EQ(trimRight(r), c.right);
        EXPECT_EQ(trim(b), c.both);
    }

    std::string mixed = "Content-LENGTH: ÄB";
    EXPECT_EQ(toLower(mixed), "content-length: Äb") << "only ASCII capitals change";

    EXPECT_EQ(joinStrings({"a", "", "b"}, ','), "a,,b");
    EXPECT_EQ(joinStrings({}, ','), "");

    // Matches do not overlap, so "aaaa" holds "aa" twice, not three times. An empty search text
    // counts as 0.
    EXPECT_EQ(countOccurrences("aaaa", "aa"), 2u);
    EXPECT_EQ(countOccurrences("abc", "x"), 0u);
    EXPECT_EQ(countOccurrences("abc", ""), 0u);
}

// The quoted word must come back unchanged through a real shell.
TEST(StringUtilsTest, ShellQuoteSurvivesTheShell) {
    const std::vector<std::string> words = {"plain", "it's", "'", "a b", "$(echo injected)", "`id`;\"\\", ""};
    for (const auto& word : words) {
        // printf %s adds no newline, so the output can be compared with the word exactly.
        auto result = runProcess({"/bin/sh", "-c", "printf %s " + shellQuote(word)});
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.standardOutput, word);
    }
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added, and the quoting opened again.
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

TEST(StringUtilsTest, PrintableAndLogText) {
    // Line ends count as printable, but tabs, zero bytes and bytes above 0x7f do not.
    EXPECT_TRUE(isPrintableText(""));
    EXPECT_TRUE(isPrintableText("GET / HTTP/1.1\r\n"));
    EXPECT_FALSE(isPrintableText("tab\there"));
    EXPECT_FALSE(isPrintableText("caf\xc3\xa9"));
    // The length is given because the literal would otherwise end at its zero byte.
    EXPECT_FALSE(isPrintableText(std::string("a\0b", 3)));

    struct Case {
        std::string text;
        unsigned maxLength;
        std::string expected;
    };
    // A maxLength of 0 means no limit. Only the part that is kept decides about "[binary]":
    // "abc\x01" cut to 3 still shows as "abc...".
    const std::vector<Case> cases = {
        {"abcdef", 3, "abc..."},  {"abcdef", 0, "abcdef"},  {"abcdef", 6, "abcdef"},
        {"a\x01", 0, "[binary]"}, {"abc\x01", 3, "abc..."}, {"", 3, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toLogText(c.text, c.maxLength), c.expected);
}

TEST(StringUtilsTest, JsonEscape) {
    struct Case {
        std::string text, expected;
    };
    const std::vector<Case> cases = {
        {"a\"b\tc", "a\\\"b\\tc"},         {"\b\f\n\r", "\\b\\f\\n\\r"},
        {"a/b\\c", "a\\/b\\\\c"},          {"\x01", "\\u0001"},
        {std::string("\0", 1), "\\u0000"}, {"\x1f\x7f", "\\u001F\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonEscape(c.text), c.expected);
    // Paths in the switcher's notifications keep their slashes.
    EXPECT_EQ(jsonEscape("/rec/a\"b\n", JsonSlash::Kept), "/rec/a\\\"b\\n");
}

// Every byte value, escaped, makes a JSON string that Python's json module
// reads back to the original text.
TEST(StringUtilsTest, JsonEscapeAlwaysGivesValidJson) {
    // Stops at 0x7f, since a single byte above that is not valid UTF-8 on its own.
    std::string all;
    for (int c = 0; c < 0x80; ++c)
        all += static_cast<char>(c);
    std::string json = "{\"v\":\"" + jsonEscape(all) + "\"}";
    auto result = runProcess(
        {"/usr/bin/python3", "-c",
         "import json,sys\nv=json.loads(sys.argv[1])['v']\nprint(''.join('%02x' % ord(c) for c in v))", json});
    ASSERT_TRUE(result.finished && result.exitStatus == 0) << result.standardError;
    std::string expected;
    for (int c = 0; c < 0x80; ++c) {
        // Two hex digits and the closing zero. Comparing hex text keeps control characters out of
        // the child's output.
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", c);
        expected += hex;
    }
    EXPECT_EQ(result.standardOutput, expected + "\n");
}

TEST(StringUtilsTest, ExtractValue) {
    struct Case {
        std::string text, key, delimiters;
        bool fromLowerCase;
        std::string expected;
    };
    // The key is written in lower case and matches text in either case. The value runs to the
    // first delimiter or the end of the text, without surrounding blanks. With fromLowerCase set
    // it comes back in lower case too: "1A2B" gives "1a2b".
    const std::vector<Case> cases = {
        {"Content-Length: 42\r\n", "content-length:", "\r\n", false, "42"},
        {"Content-Length: 42\r\n", "cseq:", "\r\n", false, ""},
        {"X-SessionCookie:  AbC \r\n", "x-sessioncookie:", "\r\n", false, "AbC"},
        {"X-SessionCookie: AbC\r\n", "x-sessioncookie:", "\r\n", true, "abc"},
        {"RTP/AVP/TCP;unicast;ssrc=1A2B;mode=play", "ssrc=", ";, \r", true, "1a2b"},
        {"npt=10.5-20", "npt=", ";, \r", false, "10.5-20"},
        {"a=b;c=d", "c=", ";=", false, "d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extractValue(c.text, c.key, c.delimiters, c.fromLowerCase), c.expected) << c.text << " / " << c.key;
}

TEST(StringUtilsTest, NumberParsing) {
    struct IntCase {
        std::string text;
        bool ok;
        int value;
    };
    // Leading blanks and a sign are accepted, and whatever follows the digits is ignored. A number
    // out of range fails and gives 0 instead of the nearest limit.
    const std::vector<IntCase> ints = {
        {"12abc", true, 12},      {"abc", false, 0},
        {"  -7", true, -7},       {"+3", true, 3},
        {"", false, 0},           {"2147483647", true, INT_MAX},
        {"2147483648", false, 0}, {"-2147483648", true, INT_MIN},
    };
    for (const auto& c : ints) {
        // Starts as the opposite of the expected flag, so a call that never sets it fails the
        // test.
        bool ok = !c.ok;
        EXPECT_EQ(fromString<int>(c.text, &ok), c.value) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
        // parseInt must leave this value in place when it fails, which lets callers set a default
        // beforehand.
        int value = 99;
        EXPECT_EQ(parseInt(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 99) << "kept on failure: " << c.text;
    }

    unsigned u = 5;
    EXPECT_TRUE(parseUnsigned(" 554/", u));
    EXPECT_EQ(u, 554u);
    EXPECT_FALSE(parseUnsigned("x1", u));
    EXPECT_EQ(u, 554u);
    // One more than the largest 32-bit unsigned value, so it is refused instead of wrapping to 0.
    EXPECT_FALSE(parseUnsigned("4294967296", u));
    EXPECT_EQ(fromString<unsigned>("4294967295"), 4294967295u);

    double d = 1.0;
    EXPECT_TRUE(parseDouble("10.5-20", d));
    EXPECT_DOUBLE_EQ(d, 10.5);
    EXPECT_FALSE(parseDouble("now-", d));
    EXPECT_DOUBLE_EQ(d, 10.5);
    // Too large for a double, so it counts as a failure, not as infinity.
    EXPECT_FALSE(parseDouble("1e999", d));
    EXPECT_DOUBLE_EQ(fromString<double>("-0.25x"), -0.25);
}

TEST(StringUtilsTest, RandomTextUsesTheAlphabet) {
    srand(7);
    std::string text = randomString(500);
    ASSERT_EQ(text.size(), 500u);
    for (char c : text)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) << int(c);
    // A length of zero or below gives empty text.
    EXPECT_EQ(randomString(0), "");
    EXPECT_EQ(randomString(-3), "");
    EXPECT_EQ(randomBytes(16).size(), 16u);
}

} // namespace
