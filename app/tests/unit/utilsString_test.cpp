/*
 * Checks the string helpers in Utils against tables of inputs and expected results, one test per
 * helper or small group. A table-driven test copies each case into fresh variables where the
 * helper changes its argument, so no case sees what another left. Random output has no expected
 * text, so it is checked by length, allowed characters and the lack of repeats. Base64 is also
 * compared with the system's base64 tool, which must exist at /usr/bin/base64.
 */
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
    // A maximum of 0 means no limit. Otherwise it bounds the whole vector, including what was
    // there before: {"z"} with maximum 2 takes only "a" from "a,b,c". Text past the maximum is
    // dropped, not joined to the last part. Empty text adds nothing, while a lone delimiter adds
    // two empty parts.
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

TEST(UtilsString, SplitAnyAndJoin) {
    struct Case {
        std::string text;
        std::string delimiters;
        std::size_t maximum;
        Strings expected;
    };
    // Each character of the delimiters separates by itself, so "a,;b" has an empty part between
    // the two. With no delimiters the text stays whole.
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
        // The trimmed text is expected both as the return value and in the argument itself.
        EXPECT_EQ(Utils::trim(both), c.both);
        EXPECT_EQ(both, c.both);
        EXPECT_EQ(Utils::trimLeft(left), c.left);
        EXPECT_EQ(Utils::trimRight(right), c.right);
    }
    std::string original = "  moved  ";
    EXPECT_EQ(Utils::trimmed(original), "moved");
    EXPECT_EQ(original, "moved");

    // Only ASCII letters change; the bytes of a multi-byte character such as Ü must pass through
    // as they are.
    EXPECT_EQ(Utils::toLower("AbC-Ü9"), "abc-Ü9");
    std::string inPlace = "MiXeD";
    Utils::toLowerInPlace(inPlace);
    EXPECT_EQ(inPlace, "mixed");
}

TEST(UtilsString, ReplaceAll) {
    // Replaced text is not searched again, or replacing "a" with "aa" would never end.
    EXPECT_EQ(Utils::replaceAll("aaa", "a", "aa"), "aaaaaa");
    // Matches do not overlap: four letters hold two pairs, giving "bb". An empty search text, as
    // in the next check, leaves the input alone.
    EXPECT_EQ(Utils::replaceAll("aaaa", "aa", "b"), "bb");
    EXPECT_EQ(Utils::replaceAll("x", "", "y"), "x");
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


TEST(UtilsString, Base64) {
    struct Case {
        std::string bytes, encoded;
    };
    // One byte over a multiple of three ends in "==", two in "=". The last row reaches the two
    // symbols of the alphabet: 00 ff fe splits into the six-bit values 0, 15, 63 and 62, hence
    // "AP/+".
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
    for (const Case& c : cases)
        EXPECT_EQ(Utils::base64Encode(c.bytes), c.encoded);

    // Random bytes of every length against the base64 tool.
    std::mt19937 random(7);
    TempDir dir;
    // Runs through 0 to 8, then 21, 34, 47 and 60, so every remainder modulo three occurs among
    // short and longer inputs.
    for (std::size_t length = 0; length < 70; length += length < 8 ? 1 : 13) {
        std::string bytes(length, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        const std::string encoded = Utils::base64Encode(bytes.data(), bytes.size());
        // -w0 turns off line wrapping and the final newline, so the output can be compared
        // exactly.
        const ProcessResult tool = runProcess({"/usr/bin/base64", "-w0", dir.writeFile("b", bytes)});
        EXPECT_EQ(encoded, tool.standardOutput);
    }
}

TEST(UtilsString, RandomString) {
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    EXPECT_EQ(Utils::randomString(0), "");
    // A negative length counts as zero.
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
    // 10,000 characters drawn from 62 give about 161 of each if evenly spread, so a missing one
    // points to a biased choice.
    EXPECT_EQ(characters.size(), alphabet.size());
    EXPECT_EQ(Utils::randomString(5000).size(), 5000u);
}

TEST(UtilsString, RandomHex) {
    const std::string digits = "0123456789abcdef";
    EXPECT_EQ(Utils::randomHex(0), "");
    EXPECT_EQ(Utils::randomHex(-1), "");
    // The length counts digits, not bytes, so odd values must work too.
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
    // The folder keeps its final slash, and only a dot after that slash starts an extension:
    // "dir.d/file" has none. The last dot counts, so "x.tar.gz" gives "x.tar" and ".gz".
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
        // The starting values show what is written: folder and name are overwritten even when
        // empty, but extension keeps its old value when the path has none.
        std::string folder = "old", name = "old", extension = "(unchanged)";
        Utils::splitPathName(c.path, folder, name, extension);
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(extension, c.extension);
    }
}
