// A camera password written every way a client may write it, through the
// routes that take a camera URL: the server's whole debug log holds none of it.

#include "testSupport/mediaServerProcess.h"
#include "testSupport/testCamera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both halves of the password are searched for in the log.
const std::string secretHead = "Qa1";
const std::string secretTail = "Zb2";

struct UrlSpelling {
    const char* name;
    std::string credentials; // as written between "rtsp://" and "@" in the JSON text
};

std::vector<UrlSpelling> urlSpellings() {
    const std::string p = secretHead + "%40" + secretTail;
    return {
        {"percent-encoded (the camera's own password)", "viewer:" + p},
        {"raw @", "viewer:" + secretHead + "@" + secretTail},
        {"raw ?", "viewer:" + secretHead + "?" + secretTail},
        {"raw #", "viewer:" + secretHead + "#" + secretTail},
        {"raw /", "viewer:" + secretHead + "/" + secretTail},
        {"JSON \\u0040", "viewer:" + secretHead + "\\u0040" + secretTail},
    };
}

} // namespace

TEST(CredentialLogs, NoSpellingOfACameraPasswordIsLogged) {
    TestCameraOptions options;
    options.auth = "digest";
    options.user = "viewer";
    options.password = secretHead + "@" + secretTail;
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    MediaServerProcess server;
    ASSERT_TRUE(server.start("", "debug"));

    const std::string where = "127.0.0.1:" + std::to_string(camera.port());
    int index = 0;
    for (const UrlSpelling& spelling : urlSpellings()) {
        for (const bool escapedSlashes : {false, true}) {
            const std::string slash = escapedSlashes ? "\\u002f" : "/";
            const std::string url = "rtsp:" + slash + slash + spelling.credentials + "@" + where + slash +
                                    "axis-media" + slash + "media.amp";
            const std::string name = "s" + std::to_string(index++);
            // Accepted or refused as the URL allows; either way it is logged about.
            server.post("/api/stream/add", "{\"rtsp_url\":\"" + url + "\",\"stream_name\":\"" + name + "\"}");
            // A request that fails: the failure log shows its body.
            const auto refused = server.post("/api/stream/add", "{\"rtsp_url\":\"" + url + "\",\"stream_name\":7}");
            EXPECT_EQ(refused.status, 400) << spelling.name;
            server.post("/api/rtsp_stream/info", "{\"rtsp_url\":\"" + url + "\"}");
        }
    }

    // The stream with the right password gets ready and is described in the log.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.output().find("stream ready") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(server.output().find("stream ready"), std::string::npos);
    EXPECT_NE(server.output().find("rtspUrl: rtsp://" + where), std::string::npos);
    EXPECT_TRUE(server.stop());

    const std::string& log = server.output();
    for (const std::string& secret : {secretHead, secretTail})
        EXPECT_EQ(log.find(secret), std::string::npos) << "found " << secret << " in:\n" << log;
}

TEST(CredentialLogs, AnEmptyApiPasswordStillWorksAndIsWarnedOfAtStartUp) {
    struct Case {
        std::string extraConfig;
        bool warned;
    };
    for (const Case& c : std::vector<Case>{{"", false}, {",\"API_pass\":\"\"", true}}) {
        MediaServerProcess server;
        ASSERT_TRUE(server.start("", "info", c.extraConfig));
        const bool warned = server.output().find("[ WARN  ] API_pass or API_username is empty") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << c.extraConfig;
        // Without a password every request is answered; with one, only authorized ones.
        const auto reply = server.postWith("/api/stream/list", "", {});
        EXPECT_EQ(reply.status, c.warned ? 200 : 401) << c.extraConfig;
        EXPECT_TRUE(server.stop());
    }
}
