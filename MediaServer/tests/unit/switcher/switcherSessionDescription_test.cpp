// The switcher's session descriptions alone: the output description built
// from the sources' own, payload types renumbered, and the compatibility
// descriptions of refused switches.
#include "switcher/switcherSessionDescription.h"

#include "rtsp/sdp.h"
#include "unit/switcher/switcherTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace switchertest;

std::shared_ptr<RtspSessionInfo> sessionOf(const std::string& text) {
    auto session = std::make_shared<RtspSessionInfo>();
    session->SetSdp(std::make_unique<Sdp>(text));
    return session;
}

// Only the m= line and the attributes of the old payload type change.
TEST(SwitcherSessionDescription, RewritePayloadType) {
    struct Case {
        std::string section;
        int payloadType;
        bool rewritten;
        std::string expected;
    };
    const Case cases[] = {
        {"m=video 0 RTP/AVP 100\r\na=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=1\r\n"
         "a=control:streamid=0\r\n",
         96, true,
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
         "a=control:streamid=0\r\n"},
        // The old number inside other text and as the prefix of another
        // payload type stays.
        {"m=audio 0 RTP/AVP 11\r\na=rtpmap:11 MPEG4-GENERIC/48000/1\r\na=fmtp:11 config=1188\r\n"
         "a=rtpmap:110 L16/8000\r\n",
         97, true,
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\na=fmtp:97 config=1188\r\n"
         "a=rtpmap:110 L16/8000\r\n"},
        {"m=video 0 RTP/AVP\r\na=rtpmap:96 H264/90000\r\n", 96, false,
         "m=video 0 RTP/AVP\r\na=rtpmap:96 H264/90000\r\n"},
        {"m=video 0 RTP/AVP \r\n", 96, false, "m=video 0 RTP/AVP \r\n"},
        {"", 96, false, ""},
    };
    for (const auto& c : cases) {
        std::string section = c.section;
        EXPECT_EQ(SwitcherSessionDescription::rewritePayloadType(section, c.payloadType), c.rewritten) << c.section;
        EXPECT_EQ(section, c.expected);
    }
}

// A recording as first video and a camera as first audio give one
// description: the recording's head and video section, the camera's audio
// section; an output that starts with audio alone numbers it 96.
TEST(SwitcherSessionDescription, OutputFromTwoSources) {
    auto recording = sessionOf(makeSdp(kSps720, "4d401f", 100, 101, "48000", "1188", false));
    recording->SetSession("rec");
    auto camera = sessionOf(makeSdp(kSps1080, "4d4028", 96, 98, "16000", "1408"));
    camera->SetAudioSsrc("CAFE");

    auto output = std::make_shared<RtspSessionInfo>();
    SwitcherSessionDescription::buildOutputSdp(output, recording, output);
    SwitcherSessionDescription::buildOutputSdp(output, output, camera);
    ASSERT_TRUE(output->GetSdp());
    Sdp& sdp = *output->GetSdp();
    EXPECT_EQ(output->GetSession(), "rec");
    EXPECT_EQ(output->GetAudioSsrc(), "CAFE");
    EXPECT_EQ(sdp.GetPayloadType(MediaTypeVideo), "96");
    EXPECT_EQ(sdp.GetPayloadType(MediaTypeAudio), "97");
    EXPECT_EQ(sdp.GetSampleInfo(MediaTypeAudio).clockRate, 16000u);
    EXPECT_NE(sdp.GetText().find("a=control:*\r\nm=video"), std::string::npos);
    EXPECT_NE(sdp.GetText().find("a=control:streamid=0\r\n"), std::string::npos);
    EXPECT_NE(sdp.GetText().find("profile-level-id=2;"), std::string::npos);
    EXPECT_NE(sdp.GetText().find("a=control:streamid=1\r\n"), std::string::npos);

    auto audioOnly = std::make_shared<RtspSessionInfo>();
    SwitcherSessionDescription::buildOutputSdp(audioOnly, audioOnly, camera);
    ASSERT_TRUE(audioOnly->GetSdp());
    EXPECT_FALSE(audioOnly->GetSdp()->HasChannel(MediaTypeVideo));
    EXPECT_EQ(audioOnly->GetSdp()->GetPayloadType(MediaTypeAudio), "96");

    // Nothing to build from: the target stays as it was.
    auto empty = std::make_shared<RtspSessionInfo>();
    SwitcherSessionDescription::buildOutputSdp(empty, empty, std::make_shared<RtspSessionInfo>());
    EXPECT_FALSE(empty->GetSdp());
}

// Heights round to a multiple of 16, halves upward; each part only when
// asked for and present.
TEST(SwitcherSessionDescription, CompatibilityJson) {
    auto hd = sessionOf(makeSdp(kSps1080, "4d4028"));
    auto small = sessionOf(makeSdp(kSps720, "4d401f", 96, 97, "16000", "1408", false));
    struct Case {
        std::shared_ptr<RtspSessionInfo> description;
        int parts;
        std::string expected;
    };
    const std::string hdVideo =
        "\"video\":{\"resolution\":\"1920x1088\",\"sample_rate\":\"90000\",\"h264_profile\":\"" +
        h264ProfileToString(hd->GetSdp()->GetProfileLevelId()) +
        "\",\"h264_profile_constraints\":\"64\",\"h264_level\":\"" +
        h264LevelToString(hd->GetSdp()->GetProfileLevelId()) + "\"}";
    const std::string hdAudio = "\"audio\":{\"sample_rate\":\"48000\",\"channel_count\":1}";
    const Case cases[] = {
        {hd, 1, "{" + hdVideo + "}"},
        {hd, 2, "{" + hdAudio + "}"},
        {hd, 3, "{" + hdVideo + "," + hdAudio + "}"},
        {small, 2, "{}"},
        {nullptr, 3, "{}"},
        {std::make_shared<RtspSessionInfo>(), 3, "{}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SwitcherSessionDescription::getCompatibilityJson(c.description, c.parts), c.expected);
    EXPECT_NE(SwitcherSessionDescription::getCompatibilityJson(small, 1).find("\"resolution\":\"1280x720\""),
              std::string::npos);
}

} // namespace
