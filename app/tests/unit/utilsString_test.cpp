#include "runtime/utilsString.h"

#include "testSupport/childProcess.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

using Strings = std::vector<std::string>;

TEST(UtilsString, Split) {
    struct Case {
        std::string text;
        char delimiter;
        Strings before;
        std::size_t maximum;
        Strings expected;
    };
    const Case cases[] = {
        {"", ',', {"keep"}, 0, {"keep"}},
        {"x", ',', {}, 0, {"x"}},
        {"a,b", ',', {}, 0, {"a", "b"}},
        {"a,,b", ',', {}, 0, {"a", "", "b"}},
        {"a,", ',', {}, 0, {"a", ""}},
        {",a", ',', {}, 0, {"", "a"}},
        {",", ',', {}, 0, {"", ""}},
        {"a,b,c", ',', {}, 2, {"a", "b"}},
        {"a,b,c", ',', {"z"}, 2, {"z", "a"}},
        {"a,b,c", ',', {}, 3, {"a", "b", "c"}},
        {"k=v=w", '=', {}, 0, {"k", "v", "w"}},
        {"line1\nline2\n", '\n', {}, 0, {"line1", "line2", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Strings parts = c.before;
        Utils::split(c.text, c.delimiter, parts, c.maximum);
        EXPECT_EQ(parts, c.expected);
    }
}

TEST(UtilsString, SplitAnyAndByString) {
    struct Case {
        std::string text;
        std::string delimiters;
        std::size_t maximum;
        Strings expected;
    };
    const Case anyCases[] = {
        {"", ",;", 0, {}},          {"a,b;c", ",;", 0, {"a", "b", "c"}}, {"a,;b", ",;", 0, {"a", "", "b"}},
        {"a;", ",;", 0, {"a", ""}}, {"a,b;c", ",;", 2, {"a", "b"}},      {"a,b", "", 0, {"a,b"}},
    };
    for (const Case& c : anyCases) {
        SCOPED_TRACE(c.text + " / " + c.delimiters);
        Strings parts;
        Utils::splitAny(c.text, c.delimiters, parts, c.maximum);
        EXPECT_EQ(parts, c.expected);
    }
    const Case stringCases[] = {
        {"", "--", 0, {}},           {"a--b--c", "--", 0, {"a", "b", "c"}},
        {"a--", "--", 0, {"a", ""}}, {"a---b", "--", 0, {"a", "-b"}},
        {"abc", "--", 0, {"abc"}},
    };
    for (const Case& c : stringCases) {
        SCOPED_TRACE(c.text);
        Strings parts;
        Utils::splitByString(c.text, c.delimiters, parts);
        EXPECT_EQ(parts, c.expected);
    }
    EXPECT_EQ(Utils::join({"a", "", "b"}, ','), "a,,b");
    EXPECT_EQ(Utils::join({}, ','), "");
}

TEST(UtilsString, TrimAndCase) {
    struct Case {
        std::string text, both, left, right;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {" \t\n\v\f\r", "", "", ""},
        {"  a b  ", "a b", "a b  ", "  a b"},
        {"\r\nvalue\r\n", "value", "value\r\n", "\r\nvalue"},
        {"x", "x", "x", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string both = c.text, left = c.text, right = c.text;
        EXPECT_EQ(Utils::trim(both), c.both);
        EXPECT_EQ(both, c.both);
        EXPECT_EQ(Utils::trimLeft(left), c.left);
        EXPECT_EQ(Utils::trimRight(right), c.right);
    }
    std::string original = "  moved  ";
    EXPECT_EQ(Utils::trimmed(original), "moved");
    EXPECT_EQ(original, "moved");

    EXPECT_EQ(Utils::toLower("AbC-Ü9"), "abc-Ü9");
    EXPECT_EQ(Utils::toUpper("aBc-9"), "ABC-9");
    std::string inPlace = "MiXeD";
    Utils::toLowerInPlace(inPlace);
    EXPECT_EQ(inPlace, "mixed");
    Utils::toUpperInPlace(inPlace);
    EXPECT_EQ(inPlace, "MIXED");
}

TEST(UtilsString, ReplaceCountPadDistance) {
    EXPECT_EQ(Utils::replaceAll("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(Utils::replaceAll("aaaa", "aa", "b"), "bb");
    EXPECT_EQ(Utils::replaceAll("x", "", "y"), "x");
    EXPECT_EQ(Utils::replaceChar("a,b,", ',', ". "), "a. b. ");
    std::string removed = "a-b--c";
    Utils::removeChar(removed, '-');
    EXPECT_EQ(removed, "abc");
    EXPECT_EQ(Utils::countOccurrences("aaaa", "aa"), 2);
    EXPECT_EQ(Utils::countOccurrences("abc", "d"), 0);
    EXPECT_EQ(Utils::countOccurrences("abc", ""), 0);
    std::string padded = "7";
    Utils::padLeft(padded, 3, '0');
    EXPECT_EQ(padded, "007");
    Utils::padLeft(padded, 2, '0');
    EXPECT_EQ(padded, "007");

    struct Distance {
        std::string a, b;
        int expected;
    };
    const Distance distances[] = {
        {"", "", 0}, {"", "abc", 3}, {"kitten", "sitting", 3}, {"flaw", "lawn", 2}, {"same", "same", 0},
    };
    for (const Distance& d : distances) {
        EXPECT_EQ(Utils::editDistance(d.a, d.b), d.expected) << d.a << " / " << d.b;
        EXPECT_EQ(Utils::editDistance(d.b, d.a), d.expected) << d.b << " / " << d.a;
    }
}

TEST(UtilsString, JsonEscape) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"a/b\"c", "a\\/b\\\"c"},
        {"back\\slash", "back\\\\slash"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::jsonEscape(c.text), c.expected);
}

// The quoted word reaches a real shell as the one argument it was.
TEST(UtilsString, ShellQuoteKeepsOneWord) {
    const std::string texts[] = {"plain", "", "it's", "a b; rm -rf /tmp/none", "$(id) `id` \"q\" \\ *", "'''"};
    for (const std::string& text : texts) {
        const ProcessResult result = runProcess({"/bin/sh", "-c", "printf '%s|' " + Utils::shellQuote(text)});
        EXPECT_EQ(result.standardOutput, text + "|") << text;
    }
}

TEST(UtilsString, Base64) {
    struct Case {
        std::string bytes, encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::base64Encode(c.bytes), c.encoded);
        EXPECT_EQ(Utils::base64Decode(c.encoded), c.bytes);
    }
    // Decoding stops at padding or the first foreign character; one leftover character gives nothing.
    EXPECT_EQ(Utils::base64Decode("Zm9v!YmFy"), "foo");
    EXPECT_EQ(Utils::base64Decode("Zg==Zm9v"), "f");
    EXPECT_EQ(Utils::base64Decode("Zm9vY"), "foo");
    EXPECT_EQ(Utils::base64Decode("Zm9v\nYmFy"), "foo");

    // Random bytes of every length through base64 and back, and against the base64 tool.
    std::mt19937 random(7);
    TempDir dir;
    for (std::size_t length = 0; length < 70; length += length < 8 ? 1 : 13) {
        std::string bytes(length, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        const std::string encoded = Utils::base64Encode(bytes.data(), bytes.size());
        EXPECT_EQ(Utils::base64Decode(encoded), bytes);
        const ProcessResult tool = runProcess({"/usr/bin/base64", "-w0", dir.writeFile("b", bytes)});
        EXPECT_EQ(encoded, tool.standardOutput);
    }
    EXPECT_EQ(Utils::byteToHex(0), "00");
    EXPECT_EQ(Utils::byteToHex(0xab), "ab");
}

TEST(UtilsString, RandomString) {
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    EXPECT_EQ(Utils::randomString(0), "");
    EXPECT_EQ(Utils::randomString(-3), "");
    std::set<std::string> seen;
    std::set<char> characters;
    for (int i = 0; i < 1000; ++i) {
        const std::string text = Utils::randomString(10);
        ASSERT_EQ(text.size(), 10u);
        EXPECT_EQ(text.find_first_not_of(alphabet), std::string::npos) << text;
        seen.insert(text);
        characters.insert(text.begin(), text.end());
    }
    // Calls in quick succession never repeat a text, and every character turns up.
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(characters.size(), alphabet.size());
    EXPECT_EQ(Utils::randomString(5000).size(), 5000u);
}

TEST(UtilsString, RandomHex) {
    const std::string digits = "0123456789abcdef";
    EXPECT_EQ(Utils::randomHex(0), "");
    EXPECT_EQ(Utils::randomHex(-1), "");
    EXPECT_EQ(Utils::randomHex(7).size(), 7u);
    std::set<std::string> seen;
    std::set<char> characters;
    for (int i = 0; i < 1000; ++i) {
        const std::string text = Utils::randomHex(64);
        ASSERT_EQ(text.size(), 64u);
        EXPECT_EQ(text.find_first_not_of(digits), std::string::npos) << text;
        seen.insert(text);
        characters.insert(text.begin(), text.end());
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(characters.size(), digits.size());
}

TEST(UtilsString, SplitPathName) {
    struct Case {
        std::string path, folder, name, extension;
    };
    const Case cases[] = {
        {"/a/b/c.rtp", "/a/b/", "c", ".rtp"},
        {"name", "", "name", "(unchanged)"},
        {"", "", "", "(unchanged)"},
        {"/a/b/", "/a/b/", "", "(unchanged)"},
        {"dir.d/file", "dir.d/", "file", "(unchanged)"},
        {"x.tar.gz", "", "x.tar", ".gz"},
        {"/.hidden", "/", "", ".hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string folder = "old", name = "old", extension = "(unchanged)";
        Utils::splitPathName(c.path, folder, name, extension);
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(extension, c.extension);
    }
}

TEST(UtilsString, ParseLoadAverage) {
    struct Case {
        std::string text;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {" 16:40:01 up 3 days,  2:01,  1 user,  load average: 0.52, 1.58, 2.59\n", {2.59f, 1.58f, 0.52f}},
        {"up 1 min, load average: 0,52, 1,58, 2,59", {2.59f, 1.58f, 0.52f}},
        {"load average: x, 1.5, 2", {2.0f, 1.5f}},
        {"", {}},
        {"3.5", {3.5f}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::parseLoadAverage(c.text), c.expected) << c.text;

    const ProcessResult uptime = runProcess({"/usr/bin/uptime"});
    EXPECT_EQ(Utils::parseLoadAverage(uptime.standardOutput).size(), 3u) << uptime.standardOutput;
}
