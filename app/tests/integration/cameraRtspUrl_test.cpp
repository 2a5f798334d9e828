// The camera media URL as the real media server takes it: credentials that
// hold URL delimiters reach the camera intact and cannot move the request to
// another host.
#include "output/cameraControl.h"

#include "runtime/http.h"
#include "runtime/utilsString.h"

#include "testSupport/childProcess.h"
#include "testSupport/kestrovaSetup.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

TEST(CameraRtspUrl, MediaServerReachesCameraWithEncodedCredentials) {
    Http::init();
    const std::string user = "op@cam";
    const std::string password = "p@ss:w/rd?#1";
    ChildProcess camera;
    ASSERT_TRUE(camera.start({"/usr/bin/python3", std::string(KESTROVA_MS_TEST_TOOLS_DIR) + "/testCamera.py", "--port",
                              "0", "--auth", "digest", "--user", user, "--password", password, "--die-with-parent"}));
    ASSERT_TRUE(camera.waitForOutput("\n", 60s)) << camera.standardError();
    const std::string announced = camera.standardOutput();
    ASSERT_EQ(announced.rfind("PORT ", 0), 0u) << announced;
    const int cameraPort = std::stoi(announced.substr(5));

    KestrovaSetup setup;
    ASSERT_TRUE(setup.startKestrova());
    ASSERT_NE(setup.waitForServer(), 0) << setup.log();
    ASSERT_TRUE(waitFor([&] { return setup.apiStatus() == "200"; }, 60s)) << setup.log();

    const OutputConfiguration::GlobalSettings settings{"320x240", "main", 25, 30, 25, 0, "", 48000, 1};
    const OutputConfiguration::LiveStream stream{"cam", "127.0.0.1", "", cameraPort, user + ":" + password, "camera=1", "av"};
    const std::string url = CameraControl::rtspUrl(settings, stream, "");
    EXPECT_EQ(url.find(password), std::string::npos) << url;
    // Plain and tunnelled in HTTP, as the media server pulls camera streams.
    for (const std::string protocol : {"rtsp", "http"}) {
        SCOPED_TRACE(protocol);
        const auto reply = Http::post(
            "http://kvr:kelo@127.0.0.1:" + std::to_string(setup.apiPort()) + "/api/rtsp_stream/info",
            R"({"rtsp_url":")" + Utils::jsonEscape(url) + R"(","protocol":")" + protocol + R"("})", "application/json",
            "", 30,
            // as the media server client does: Basic at once
            [](CURL* handle) { curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC); });
        EXPECT_EQ(reply->status, 200) << reply->body;
        EXPECT_NE(reply->body.find(R"("stream_list":[{"type":"video")"), std::string::npos) << reply->body;
    }

    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
    Http::cleanup();
}
