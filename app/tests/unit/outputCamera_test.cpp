#include "output/output.h"

#include "runtime/http.h"


#include <gtest/gtest.h>

namespace {

OutputConfiguration::GlobalSettings settings(int32_t bitRateLimit, const std::string& vapix = "") {
    return {"1920x1080", "main", 30, 30, 30, bitRateLimit, vapix, 48000, 1};
}

OutputConfiguration::LiveStream stream(const std::string& channel, const std::string& query, const std::string& auth = "root:pass") {
    return {"cam", "192.168.0.90", "", 554, auth, query, channel};
}

const std::string base = "rtsp://root:pass@192.168.0.90:554/axis-media/media.amp?";
const std::string video = "resolution=1920x1080&h264profile=main&fps=30&compression=30&videokeyframeinterval=30";
const std::string limit = "&videomaxbitrate=6000&videobitratemode=mbr&videobitratepriority=framerate";

} // namespace

TEST(OutputCamera, RtspUrlTable) {
    struct Case {
        std::string name;
        OutputConfiguration::GlobalSettings settings;
        OutputConfiguration::LiveStream stream;
        std::string address;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"av with limit and camera", settings(6000), stream("av", "camera=1"), "",
         base + video + limit + "&audio=1&camera=1"},
        {"video without bit rate", settings(0), stream("video", ""), "", base + video},
        {"video with limit", settings(6000), stream("video", ""), "", base + video + limit},
        {"vapix params replace the limit", settings(6000, "videobitrate=800&videomaxbitrate=900"),
         stream("av", ""), "", base + video + "&videobitrate=800&videomaxbitrate=900&audio=1"},
        {"audio with camera", settings(6000), stream("audio", "camera=2"), "", base + "audio=1&camera=2"},
        {"other channel with query", settings(6000), stream("data", "camera=2&x=1"), "", base + "camera=2&x=1"},
        {"other channel without query", settings(6000), stream("", ""), "", base},
        {"discovered address replaces ip", settings(0), stream("audio", ""), "10.1.2.3",
         "rtsp://root:pass@10.1.2.3:554/axis-media/media.amp?audio=1"},
        {"empty auth keeps the @", settings(0), stream("audio", "", ""), "",
         "rtsp://@192.168.0.90:554/axis-media/media.amp?audio=1"},
        {"numbers unsigned", OutputConfiguration::GlobalSettings{"1x1", "base", -1, 0, 1, -2, "", 0, 0},
         OutputConfiguration::LiveStream{"c", "h", "", -1, "u:p", "", "video"}, "",
         "rtsp://u:p@h:4294967295/axis-media/media.amp?resolution=1x1&h264profile=base&fps=4294967295&compression=0"
         "&videokeyframeinterval=1&videomaxbitrate=4294967294&videobitratemode=mbr&videobitratepriority=framerate"},
        // Credentials are percent-encoded, so none of their characters can
        // end the user-info and move the request to another host.
        {"password with delimiters", settings(0), stream("audio", "", "admin:p@ss/w?rd#1:x"), "",
         "rtsp://admin:p%40ss%2Fw%3Frd%231%3Ax@192.168.0.90:554/axis-media/media.amp?audio=1"},
        {"user with delimiters", settings(0), stream("audio", "", "us@er/x:pw"), "",
         "rtsp://us%40er%2Fx:pw@192.168.0.90:554/axis-media/media.amp?audio=1"},
        {"user only", settings(0), stream("audio", "", "viewer"), "",
         "rtsp://viewer@192.168.0.90:554/axis-media/media.amp?audio=1"},
        {"empty password", settings(0), stream("audio", "", "viewer:"), "",
         "rtsp://viewer:@192.168.0.90:554/axis-media/media.amp?audio=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CameraControl::rtspUrl(c.settings, c.stream, c.address), c.url);
    }
}

TEST(OutputCamera, EncodedCredentialsComeBackUnchanged) {
    for (const std::string password : {"p@ss/w?rd#1", "a:b", "100%", "space here", "ünï"}) {
        const std::string url = CameraControl::rtspUrl(settings(0), stream("audio", "", "admin:" + password), "");
        const Http::UrlCredentials parts = Http::separateCredentials(url);
        EXPECT_TRUE(parts.present) << url;
        EXPECT_EQ(parts.user, "admin");
        EXPECT_EQ(parts.password, password);
        EXPECT_EQ(parts.url, "rtsp://192.168.0.90:554/axis-media/media.amp?audio=1");
    }
}

TEST(OutputCamera, MemberUsesCurrentSettings) {
    Output output{MediaServerSettings{}};
    output.setSettings(R"({"video": {"resolution": "1920x1080","h264Profile": "main","fps": 30,"compression": 30,)"
                       R"("govLength": 30,"bitRateLimit": 6000},"audio": {"sampleRate": 48000,"channelCount": 1}})");
    const auto current = output.pending().take().configuration;
    ASSERT_TRUE(current->settings);
    EXPECT_EQ(CameraControl::rtspUrl(*current->settings, stream("av", "camera=1"), ""),
              base + video + limit + "&audio=1&camera=1");
}

TEST(OutputCamera, CameraParameterTable) {
    struct Case {
        std::string query;
        std::optional<std::string> value;
    };
    const std::vector<Case> cases = {
        {"camera=1", "1"},
        {"resolution=640x480&camera=2&fps=5", "2"},
        {"camera=", ""},
        {"camera=&fps=5", ""},
        {"fps=5", std::nullopt},
        {"", std::nullopt},
        {"subcamera=3&camera=4", "3"}, // the first occurrence, also inside a longer key
        {"camera=quad&camera=2", "quad"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CameraControl::cameraParameter(c.query), c.value) << c.query;
}
