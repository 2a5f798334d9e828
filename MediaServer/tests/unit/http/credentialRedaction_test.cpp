#include "http/httpApi.h"
#include "utils/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One way of writing a camera password into a request, and the pieces of
// the password that must never reach a log line.
struct Spelling {
    const char* name;
    std::string body;
    std::vector<std::string> secrets;
};

std::vector<Spelling> spellings() {
    return {
        {"plain", R"({"rtsp_url":"rtsp://viewer:Qa1Zb2@cam/x"})", {"Qa1Zb2"}},
        {"raw @", R"({"rtsp_url":"rtsp://viewer:Qa1@Zb2@cam/x"})", {"Qa1", "Zb2"}},
        {"raw ?", R"({"rtsp_url":"rtsp://viewer:Qa1?Zb2@cam/x"})", {"Qa1", "Zb2"}},
        {"raw #", R"({"rtsp_url":"rtsp://viewer:Qa1#Zb2@cam/x"})", {"Qa1", "Zb2"}},
        {"raw /", R"({"rtsp_url":"rtsp://viewer:Qa1/Zb2@cam:554/x"})", {"Qa1", "Zb2"}},
        {"percent-encoded", R"({"rtsp_url":"rtsp://viewer:Qa1%40Zb2%2F@cam/x"})", {"Qa1", "Zb2"}},
        {"JSON \\u002f", R"({"rtsp_url":"rtsp:\u002f\u002fviewer:Qa1Zb2@cam\u002fx"})", {"Qa1Zb2"}},
        {"JSON \\/", R"({"rtsp_url":"rtsp:\/\/viewer:Qa1Zb2@cam\/x"})", {"Qa1Zb2"}},
        {"JSON \\u0040", R"({"rtsp_url":"rtsp://viewer:Qa1Zb2\u0040cam/x"})", {"Qa1Zb2"}},
        {"JSON \\u003a and \\u0073", "{\"rtsp_url\":\"rtsp\\u003a//viewer:Qa1Zb2@cam/x\"}", {"Qa1Zb2"}},
        {"nested and in a key", R"({"a":[{"u":"http://u:Qa1Zb2@h/"}],"rtsp://v:Qa1Zb2@h":1})", {"Qa1Zb2"}},
        {"two URLs in one value", R"({"u":"rtsp://a:Qa1@h/x rtsp://b:Zb2@i/y"})", {"Qa1", "Zb2"}},
        {"not JSON", "rtsp://viewer:Qa1?Zb2@cam/x", {"Qa1", "Zb2"}},
        {"not JSON, escaped", "{\"rtsp_url\":\"rtsp:\\u002f\\u002fviewer:Qa1Zb2@cam\\u002fx\"", {"Qa1Zb2"}},
    };
}

TEST(CredentialRedaction, NoSpellingOfAPasswordReachesTheFailureLog) {
    for (const Spelling& spelling : spellings()) {
        const std::string logged = HttpApi::loggableBody(spelling.body);
        for (const std::string& secret : spelling.secrets)
            EXPECT_EQ(logged.find(secret), std::string::npos) << spelling.name << ": " << logged;
    }
}

TEST(CredentialRedaction, WhatIsNotASecretStaysReadable) {
    struct Case {
        std::string body, logged;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"rtsp_url":"rtsp://cam/x","stream_name":"a@b"})", R"({"rtsp_url":"rtsp://cam/x","stream_name":"a@b"})"},
             {R"({"rtsp_url":"rtsp:\/\/u:p@cam\/x", "n": 1})", R"({"rtsp_url":"rtsp://***@cam/x","n":1})"},
             {R"({"u":"rtsp://cam/a@b"})", R"({"u":"rtsp://cam/a@b"})"},
             {"", "(not shown: not valid JSON and holds escapes)"},
         }) {
        if (c.body.empty())
            EXPECT_EQ(HttpApi::loggableBody("{\"a\\\""), c.logged);
        else
            EXPECT_EQ(HttpApi::loggableBody(c.body), c.logged) << c.body;
    }
}

// A refused body may be nested far beyond what the routes accept; logging it
// must not recurse once per level.
TEST(CredentialRedaction, DeeplyNestedBodyIsLoggedAsText) {
    const std::string deep = std::string(200000, '[') + "\"rtsp://u:Qa1Zb2@h/x\"" + std::string(200000, ']');
    const std::string logged = HttpApi::loggableBody(deep);
    EXPECT_EQ(logged.find("Qa1Zb2"), std::string::npos);
}

TEST(CredentialRedaction, EveryUrlOfATextLosesItsUserInfo) {
    struct Case {
        std::string text, redacted;
    };
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {"stream ready rtspUrl: rtsp://u:pa?ss#w@h/x, protocol: tcp",
              "stream ready rtspUrl: rtsp://***@h/x, protocol: tcp"},
             {"rtsp://u:pa/ss@h:554/x", "rtsp://***@h:554/x"},
             {"a http://x:y@h1/ b ws://z:w@h2", "a http://***@h1/ b ws://***@h2"},
             {"rtsp://h/p@q and rtsp://h", "rtsp://h/p@q and rtsp://h"},
             {"<rtsp://u:p@h>", "<rtsp://***@h>"},
             {"dangling ://", "dangling ://"},
             {"rtsp://u:p@h/xrtsp://v:q@i/", "rtsp://***@h/xrtsp://***@i/"},
         }) {
        EXPECT_EQ(redactUrls(c.text), c.redacted) << c.text;
        EXPECT_EQ(redactUrls(c.redacted), c.redacted) << c.text;
    }
}

} // namespace
