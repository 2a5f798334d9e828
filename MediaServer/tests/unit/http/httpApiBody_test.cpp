#include "http/apiJson.h"
#include "http/httpApi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct ParseCase {
    std::string name;
    std::string body;
    bool accepted;
};

class ApiJsonParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ApiJsonParseTest, AcceptsOnlyOneStrictObject) {
    rapidjson::Document document;
    EXPECT_EQ(parseApiJsonObject(GetParam().body, document), GetParam().accepted) << GetParam().body;
}

std::string nested(int depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ApiJsonParseTest,
    testing::Values(
        ParseCase{"Object", "{\"a\": 1}", true}, ParseCase{"EmptyObject", "{}", true},
        ParseCase{"SurroundingWhiteSpace", " \r\n\t{}\n ", true}, ParseCase{"Empty", "", false},
        ParseCase{"WhiteSpaceOnly", "  \n", false}, ParseCase{"Text", "hello", false},
        ParseCase{"Array", "[1, 2]", false}, ParseCase{"String", "\"a\"", false}, ParseCase{"Number", "42", false},
        ParseCase{"Null", "null", false}, ParseCase{"TrailingGarbage", "{} x", false},
        ParseCase{"TwoObjects", "{}{}", false}, ParseCase{"TrailingComma", "{\"a\": 1,}", false},
        ParseCase{"SingleQuotes", "{'a': 1}", false}, ParseCase{"Comment", "{/* c */}", false},
        ParseCase{"NaN", "{\"a\": NaN}", false}, ParseCase{"HugeNumber", "{\"a\": 1e400}", false},
        ParseCase{"Unterminated", "{\"a\": \"b", false}, ParseCase{"NulInside", std::string("{\"a\"\0: 1}", 9), false},
        ParseCase{"NulAfter", std::string("{}\0", 3), false}, ParseCase{"DepthAtLimit", nested(apiJsonMaxDepth), true},
        ParseCase{"TooDeep", nested(apiJsonMaxDepth + 1), false}, ParseCase{"VeryDeep", nested(200000), false},
        ParseCase{"BracketsInStringsNotCounted", "{\"a\": \"" + std::string(1000, '[') + "\\\"[\"}", true},
        // Strings go on to file calls, replies and notifications.
        ParseCase{"EscapedNulInValue", R"({"a": "x\u0000y"})", false},
        ParseCase{"EscapedNulInKey", R"({"a\u0000": 1})", false},
        ParseCase{"EscapedNulDeepInArray", R"({"a": [{"b": ["\u0000"]}]})", false},
        ParseCase{"RawInvalidByteInValue", "{\"a\": \"x\xffy\"}", false},
        ParseCase{"RawInvalidByteInKey", "{\"\xfe\": 1}", false},
        ParseCase{"OverlongSlash", "{\"a\": \"\xc0\xaf\"}", false},
        ParseCase{"EncodedSurrogate", "{\"a\": \"\xed\xa0\x80\"}", false},
        ParseCase{"TruncatedSequence", "{\"a\": \"\xe2\x82\"}", false},
        ParseCase{"LoneEscapedSurrogate", R"({"a": "\ud800"})", false},
        ParseCase{"MultibyteText", "{\"a\": \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5\"}", true},
        ParseCase{"EscapedPairAndControl", R"({"a": "\ud83c\udfa5\u0001"})", true}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

class ApiJsonGetterTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string body = R"({"s": "text", "i": -7, "big": 4294967295, "neg64": -9000000000,
            "huge": 18446744073709551615, "real": 1.5, "exp": 1e3, "t": true, "o": {"x": 1}, "arr": [1], "n": null})";
        ASSERT_TRUE(parseApiJsonObject(body, document));
    }
    rapidjson::Document document;
};

TEST_F(ApiJsonGetterTest, StringTakesOnlyStrings) {
    std::string value = "default";
    EXPECT_TRUE(getJsonString(document, "s", value));
    EXPECT_EQ(value, "text");
    value = "default";
    for (const char* key : {"i", "t", "o", "arr", "n", "missing"}) {
        EXPECT_FALSE(getJsonString(document, key, value)) << key;
        EXPECT_EQ(value, "default") << key;
    }
}

TEST_F(ApiJsonGetterTest, NonEmptyStringTakesOnlyStringsWithText) {
    std::string value = "default";
    EXPECT_TRUE(getJsonNonEmptyString(document, "s", value));
    EXPECT_EQ(value, "text");
    rapidjson::Document empty;
    ASSERT_TRUE(parseApiJsonObject(R"({"e": ""})", empty));
    value = "default";
    EXPECT_FALSE(getJsonNonEmptyString(empty, "e", value));
    EXPECT_EQ(value, "default");
    for (const char* key : {"i", "t", "o", "arr", "n", "missing"}) {
        EXPECT_FALSE(getJsonNonEmptyString(document, key, value)) << key;
        EXPECT_EQ(value, "default") << key;
    }
}

TEST_F(ApiJsonGetterTest, IntegerRangesFollowTheJsonTypeTests) {
    struct Case {
        const char* key;
        bool isInt, isUint, isInt64;
    };
    for (const Case& c : std::vector<Case>{{"i", true, false, true},
                                           {"big", false, true, true},
                                           {"neg64", false, false, true},
                                           {"huge", false, false, false},
                                           {"real", false, false, false},
                                           {"exp", false, false, false},
                                           {"s", false, false, false},
                                           {"t", false, false, false},
                                           {"missing", false, false, false}}) {
        int32_t i = 11;
        uint32_t u = 12;
        int64_t l = 13;
        EXPECT_EQ(getJsonInt(document, c.key, i), c.isInt) << c.key;
        EXPECT_EQ(getJsonUint(document, c.key, u), c.isUint) << c.key;
        EXPECT_EQ(getJsonInt64(document, c.key, l), c.isInt64) << c.key;
        if (!c.isInt) {
            EXPECT_EQ(i, 11) << c.key;
        }
        if (!c.isUint) {
            EXPECT_EQ(u, 12u) << c.key;
        }
        if (!c.isInt64) {
            EXPECT_EQ(l, 13) << c.key;
        }
    }
    int32_t i = 0;
    uint32_t u = 0;
    int64_t l = 0;
    EXPECT_TRUE(getJsonInt(document, "i", i));
    EXPECT_TRUE(getJsonUint(document, "big", u));
    EXPECT_TRUE(getJsonInt64(document, "neg64", l));
    EXPECT_EQ(i, -7);
    EXPECT_EQ(u, 4294967295u);
    EXPECT_EQ(l, -9000000000LL);
}

TEST_F(ApiJsonGetterTest, NumberBoolObjectAndArray) {
    double number = 0;
    EXPECT_TRUE(getJsonNumber(document, "real", number));
    EXPECT_EQ(number, 1.5);
    EXPECT_TRUE(getJsonNumber(document, "i", number));
    EXPECT_EQ(number, -7);
    EXPECT_TRUE(getJsonNumber(document, "huge", number));
    EXPECT_FALSE(getJsonNumber(document, "s", number));

    bool flag = false;
    EXPECT_TRUE(getJsonBool(document, "t", flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(getJsonBool(document, "i", flag));

    ASSERT_NE(getJsonObject(document, "o"), nullptr);
    int32_t x = 0;
    EXPECT_TRUE(getJsonInt(*getJsonObject(document, "o"), "x", x));
    EXPECT_EQ(x, 1);
    EXPECT_EQ(getJsonObject(document, "arr"), nullptr);
    EXPECT_NE(getJsonArray(document, "arr"), nullptr);
    EXPECT_EQ(getJsonArray(document, "o"), nullptr);
    EXPECT_EQ(getJsonObject(document, "missing"), nullptr);
}

TEST_F(ApiJsonGetterTest, GettersOnANonObjectFindNothing) {
    const rapidjson::Value& array = document["arr"];
    int32_t i = 0;
    std::string s;
    EXPECT_FALSE(getJsonInt(array, "0", i));
    EXPECT_FALSE(getJsonString(array, "0", s));
    EXPECT_EQ(getJsonObject(array, "0"), nullptr);
}

TEST(HttpApiRedaction, HidesUserInfoOfEveryUrl) {
    struct Case {
        std::string text, expected;
    };
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {"no url here", "no url here"},
             {"rtsp://cam/path", "rtsp://cam/path"},
             {"rtsp://user:secret@cam:554/axis-media", "rtsp://***@cam:554/axis-media"},
             {"rtsp://user@cam", "rtsp://***@cam"},
             {R"({"rtsp_url":"rtsp://u:p@cam/a","x":1})", R"({"rtsp_url":"rtsp://***@cam/a","x":1})"},
             {R"({"rtsp_url":"rtsp:\/\/u:p@cam\/a"})", R"({"rtsp_url":"rtsp:\/\/***@cam\/a"})"},
             // An '@' in the password itself, and a JSON-escaped quote in it.
             {"rtsp://u:p@ss@cam/x", "rtsp://***@cam/x"},
             {R"({"u":"rtsp://u:p\"w@cam/x"})", R"({"u":"rtsp://***@cam/x"})"},
             {"rtsp://cam/path@not-credentials", "rtsp://cam/path@not-credentials"},
             {R"({"u":"http://cam"}, "e":"a@b")", R"({"u":"http://cam"}, "e":"a@b")"},
             {"a ws://x:y@h1/ b http://z:w@h2", "a ws://***@h1/ b http://***@h2"},
             {R"(rtsp://a\@b@h/x)", "rtsp://***@h/x"},
             {R"({"u":"rtsp://u\\","v":"x@y"})", R"({"u":"rtsp://u\\","v":"x@y"})"},
             {"dangling ://", "dangling ://"},
             {"tail \\", "tail \\"},
         }) {
        EXPECT_EQ(HttpApi::redactCredentials(c.text), c.expected) << c.text;
    }
}

TEST(HttpApiCredentials, ConstantTimeEqualsIsPlainEquality) {
    EXPECT_TRUE(HttpApi::constantTimeEquals("", ""));
    EXPECT_TRUE(HttpApi::constantTimeEquals("a2Zy", "a2Zy"));
    EXPECT_FALSE(HttpApi::constantTimeEquals("a2Zy", "a2Zz"));
    EXPECT_FALSE(HttpApi::constantTimeEquals("a2Z", "a2Zy"));
    EXPECT_FALSE(HttpApi::constantTimeEquals("a2Zy", "a2Z"));
    EXPECT_FALSE(HttpApi::constantTimeEquals("", "a"));
    EXPECT_FALSE(HttpApi::constantTimeEquals(std::string("a2Z\0", 4), "a2Z"));
}

} // namespace
