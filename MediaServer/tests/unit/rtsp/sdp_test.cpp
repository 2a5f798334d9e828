/*
 * Checks how Sdp answers questions about a session description and rewrites or cuts it, and how
 * AacConfigParser reads an AudioSpecificConfig given as hex. The Sdp cases feed in short literal
 * texts, or the fuller one built by camera(), and compare the getters and GetText() with expected
 * values. The compatibility checks at the end compare pairs of descriptions: first handmade ones
 * that differ in profile-level-id, then ones ffmpeg writes for real encodes. Those encodes start
 * /usr/bin/ffmpeg with libx264 and send to local UDP ports, so the test machine has to offer both.
 */
#include "rtsp/aacConfigParser.h"
#include "rtsp/sdp.h"
#include "testSupport/rtpCapture.h"
#include "testSupport/tempDir.h"
#include "utils/runtimeError.h"

#include <gtest/gtest.h>

#include <ostream>

#include <sstream>

namespace {

// 1920x1080 High 4.0 (sprop from an x264 encode), AAC LC 48 kHz stereo.
const std::string kSprop = "Z2QAKKzZQHgCJ+XARAAAAwAEAAADAMg8YMZY,aOrjyyLA";

// The parameters cover the parts that tests vary. The sprop sets are independent of
// profileLevelId, so changing the id alone leaves the resolution at 1920x1080. The range line
// stands before the first m= line, which makes it a session attribute.
std::string camera(const std::string& profileLevelId = "640028", const std::string& sprop = kSprop,
                   const std::string& audioRtpmap = "MPEG4-GENERIC/48000/2") {
    return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\na=range:npt=0-\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
           "a=fmtp:96 packetization-mode=1;profile-level-id=" +
           profileLevelId + ";sprop-parameter-sets=" + sprop +
           "\r\na=control:trackID=1\r\n"
           "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 " +
           audioRtpmap +
           "\r\na=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1190; sizeLength=13;"
           " indexLength=3; indexDeltaLength=3; bitrate=64000\r\na=control:trackID=2\r\n";
}

TEST(Sdp, AnswersOfACamera) {
    Sdp sdp(camera());
    EXPECT_TRUE(sdp.HasChannel(MediaTypeVideo));
    EXPECT_EQ(sdp.GetControl(MediaTypeVideo), "trackID=1");
    EXPECT_EQ(sdp.GetControl(MediaTypeAudio), "trackID=2");
    EXPECT_EQ(sdp.GetPayloadType(MediaTypeVideo), "96");
    EXPECT_EQ(sdp.GetPayloadType(MediaTypeAudio), "97");
    // A video rtpmap has no channel part, so its count stays 0; for audio a missing count becomes
    // 1 instead.
    EXPECT_EQ(sdp.GetSampleInfo(MediaTypeVideo), (Sdp::SampleInfo{90000, 0}));
    EXPECT_EQ(sdp.GetSampleInfo(MediaTypeAudio), (Sdp::SampleInfo{48000, 2}));
    EXPECT_EQ(sdp.GetPacketizationMode(), 1);
    // The six hex digits are three bytes: 0x64 is profile 100, 0x00 the constraint flags and 0x28
    // level 40, shown as "4.0" in the JSON below.
    EXPECT_EQ(sdp.GetProfileLevelId(), (Sdp::ProfileLevelId{100, 0, 40}));
    EXPECT_EQ(sdp.GetSpropParameterSets(), kSprop);
    EXPECT_EQ(sdp.GetSps().size(), 27u);
    // The low five bits of the first byte are the NAL unit type: 7 for an SPS here, 8 for the PPS
    // on the next line.
    EXPECT_EQ(static_cast<uint8_t>(sdp.GetSps()[0]), 0x67);
    EXPECT_EQ(static_cast<uint8_t>(sdp.GetPps()[0]), 0x68);
    EXPECT_EQ(sdp.GetResolution(), (Sdp::Resolution{1920, 1080}));
    EXPECT_EQ(sdp.GetAudioProfileLevelId(), 15);
    EXPECT_EQ(sdp.GetAudioObjectType(), 2);
    EXPECT_EQ(sdp.GetAacBitrate(), 64000);
    // 0x11 0x90 is 00010 0011 0010 000 in bits: object type 2, frequency index 3 (48000 Hz), two
    // channels, then padding.
    EXPECT_EQ(sdp.GetAudioSpecificConfig(), (std::vector<uint8_t>{0x11, 0x90}));
    EXPECT_EQ(sdp.GetStreamListJson(),
              "[{\"type\":\"video\",\"width\":1920,\"height\":1080,\"sample_rate\":90000,\"h264_profile\":\"high\","
              "\"h264_profile_constraints\":\"0\",\"h264_level\":\"4.0\"},"
              "{\"type\":\"audio\",\"sample_rate\":48000,\"channel_count\":2}]");
    EXPECT_EQ(Sdp("v=0\r\n").GetStreamListJson(), "[]");
}

struct PayloadTypeCase {
    const char* line;
    const char* expected;
};

// Only the first format on the m= line counts, and it has to be a number; a missing or malformed
// one gives an empty string, not an exception.
TEST(Sdp, PayloadTypes) {
    for (const auto& c : {PayloadTypeCase{"m=video 0 RTP/AVP 96", "96"}, PayloadTypeCase{"m=video 0 RTP/AVP 100", "100"},
                          PayloadTypeCase{"m=video 0 RTP/AVP 96 97", "96"}, PayloadTypeCase{"m=video 0 RTP/AVP", ""},
                          PayloadTypeCase{"m=video 0 RTP/AVP x96", ""}}) {
        Sdp sdp(std::string("v=0\r\n") + c.line + "\r\na=control:v\r\n");
        EXPECT_EQ(sdp.GetPayloadType(MediaTypeVideo), c.expected) << c.line;
    }
}

TEST(Sdp, SessionControlIsTheOneBeforeTheMediaLines) {
    EXPECT_EQ(Sdp("v=0\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\na=control:stream=0\r\n").GetSessionControl(), "*");
    EXPECT_EQ(Sdp("v=0\r\na=control:rtsp://h/s\r\n").GetSessionControl(), "rtsp://h/s");
    // The only control here belongs to the video section, so it must not be taken for the
    // session's.
    EXPECT_EQ(Sdp("v=0\r\nm=video 0 RTP/AVP 96\r\na=control:stream=0\r\n").GetSessionControl(), "");
    EXPECT_EQ(Sdp("").GetSessionControl(), "");
}

// The audio fmtp carries profile-level-id and packetization-mode on purpose: a video look-up that
// ran on past its own section would find them and return 66/224/31 and 1 instead of empty values.
TEST(Sdp, LookUpsStayInsideTheirSection) {
    // The video section has neither control, rtpmap nor fmtp; the audio one has all.
    Sdp sdp("v=0\r\nm=video 0 RTP/AVP 96\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100\r\n"
            "a=fmtp:97 profile-level-id=42e01f;config=1210;packetization-mode=1\r\na=control:trackID=2\r\n");
    EXPECT_EQ(sdp.GetControl(MediaTypeVideo), "");
    // An m=video line alone does not make a usable channel.
    EXPECT_FALSE(sdp.HasChannel(MediaTypeVideo));
    EXPECT_EQ(sdp.GetSampleInfo(MediaTypeVideo), (Sdp::SampleInfo{}));
    EXPECT_EQ(sdp.GetProfileLevelId(), (Sdp::ProfileLevelId{}));
    EXPECT_EQ(sdp.GetPacketizationMode(), 0);
    // A missing channel count in an audio rtpmap means one channel.
    EXPECT_EQ(sdp.GetSampleInfo(MediaTypeAudio), (Sdp::SampleInfo{44100, 1}));
    // The channel count comes from the rtpmap, not from config. 1210 itself says two channels, but
    // the result is 00010 0100 0001 000: object type 2, index 4 (44100 Hz), one channel.
    EXPECT_EQ(sdp.GetAudioSpecificConfig(), (std::vector<uint8_t>{0x12, 0x08}));
}

TEST(Sdp, RtpmapAndFmtpOfTheSectionPayloadType) {
    // The attributes of payload type 97 come first in the text, but the m= line names 98. Taking
    // the first rtpmap found would give 8000 Hz and one channel.
    Sdp sdp("v=0\r\nm=audio 0 RTP/AVP 98\r\na=rtpmap:97 L16/8000/1\r\na=rtpmap:98 MPEG4-GENERIC/16000/2\r\n"
            "a=fmtp:97 config=1388\r\na=fmtp:98 config=1410\r\na=control:a\r\n");
    EXPECT_EQ(sdp.GetSampleInfo(MediaTypeAudio), (Sdp::SampleInfo{16000, 2}));
    EXPECT_EQ(sdp.GetAudioObjectType(), 2);
}

TEST(Sdp, ChannelControlPartEndsWithALineEnd) {
    // The text stops without a line end after the audio control, so the CRLF expected at the end
    // of the audio part has to be added by the getter.
    Sdp sdp("v=0\r\nm=video 0 RTP/AVP 96\r\na=control:v\r\nm=audio 0 RTP/AVP 97\r\na=control:a");
    EXPECT_EQ(sdp.GetChannelControlPart(MediaTypeVideo), "m=video 0 RTP/AVP 96\r\na=control:v\r\n");
    EXPECT_EQ(sdp.GetChannelControlPart(MediaTypeAudio), "m=audio 0 RTP/AVP 97\r\na=control:a\r\n");
    EXPECT_EQ(Sdp("v=0\r\n").GetChannelControlPart(MediaTypeVideo), "");
}

TEST(Sdp, ProfileLevelIdTexts) {
    Sdp baseline("v=0\r\nm=video 0 RTP/AVP 96\r\na=fmtp:96 profile-level-id=42e01f\r\n");
    const auto id = baseline.GetProfileLevelId();
    EXPECT_EQ(id, (Sdp::ProfileLevelId{66, 224, 31}));
    EXPECT_EQ(h264ProfileToString(id), "baseline");
    EXPECT_EQ(h264LevelToString(id), "3.1");
    // Three digits are too few for the three bytes, so the whole id stays empty rather than partly
    // filled.
    EXPECT_EQ(Sdp("v=0\r\nm=video 0 RTP/AVP 96\r\na=fmtp:96 profile-level-id=4d0\r\n").GetProfileLevelId(),
              (Sdp::ProfileLevelId{}));
    EXPECT_EQ(h264ProfileToString({77, 0, 9}), "main");
    EXPECT_EQ(h264ProfileToString({88, 0, 9}), "unknown");
    // Levels are ten times their usual number, so 31 reads "3.1", but a value below 10 is printed
    // as it is.
    EXPECT_EQ(h264LevelToString({77, 0, 9}), "9");
    EXPECT_EQ(h264LevelToString({77, 0, 40}), "4.0");
}

TEST(Sdp, SingleParameterSet) {
    Sdp sdp("v=0\r\nm=video 0 RTP/AVP 96\r\na=fmtp:96 sprop-parameter-sets=Z2QAKKzZQHgCJ+XARAAAAwAEAAADAMg8YMZY\r\n");
    // Without a comma the text cannot be split into SPS and PPS, so both getters return nothing,
    // yet GetResolution still finds the size in the single set.
    EXPECT_TRUE(sdp.GetSps().empty());
    EXPECT_TRUE(sdp.GetPps().empty());
    EXPECT_EQ(sdp.GetResolution(), (Sdp::Resolution{1920, 1080}));
    // Nothing to read: no size, no crash.
    EXPECT_EQ(Sdp("v=0\r\nm=video 0 RTP/AVP 96\r\n").GetResolution(), (Sdp::Resolution{}));
    // Eight base64 characters hold only six bytes, so the SPS breaks off before its picture size
    // and the result must be empty, not a number made from missing bits.
    EXPECT_EQ(Sdp("v=0\r\nm=video 0 RTP/AVP 96\r\na=fmtp:96 sprop-parameter-sets=Z2QAKKzZ,aOvjyyLA\r\n")
                  .GetResolution(),
              (Sdp::Resolution{}));
}

TEST(Sdp, KeepChannels) {
    Sdp sdp(camera());
    // Asking for the audio values before the cut matters: an answer remembered from here would
    // show up as stale in the same call after KeepChannels.
    EXPECT_EQ(sdp.GetSampleInfo(MediaTypeAudio).clockRate, 48000u);
    sdp.KeepChannels(MediaTypeVideo);
    EXPECT_FALSE(sdp.HasChannel(MediaTypeAudio));
    EXPECT_EQ(sdp.GetSampleInfo(MediaTypeAudio), (Sdp::SampleInfo{}));
    EXPECT_EQ(sdp.GetText().find("m=audio"), std::string::npos);
    EXPECT_TRUE(sdp.HasChannel(MediaTypeVideo));
    EXPECT_EQ(sdp.GetResolution(), (Sdp::Resolution{1920, 1080}));

    // Without its control the video section goes; the first usable one of
    // each medium stays, a second one does not.
    Sdp other("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
              "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=control:a1\r\n"
              "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:a2\r\n"
              "m=application 0 RTP/AVP 107\r\na=control:x\r\n");
    // Even with MediaTypeAll the result holds at most one video and one audio section, so the
    // application section goes although it has a control.
    other.KeepChannels(MediaTypeAll);
    EXPECT_EQ(other.GetText(), "v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=control:a1\r\n");
}

TEST(Sdp, Rewrites) {
    Sdp sdp(camera());
    sdp.SetControl(MediaTypeAudio, "rtsp://host/stream/trackID=2");
    EXPECT_EQ(sdp.GetControl(MediaTypeAudio), "rtsp://host/stream/trackID=2");
    EXPECT_NE(sdp.GetText().find("a=control:rtsp://host/stream/trackID=2\r\n"), std::string::npos);
    // Changing the audio control must leave the video one alone.
    EXPECT_NE(sdp.GetText().find("a=control:trackID=1\r\n"), std::string::npos);
    sdp.SetRange("npt=0-10.5");
    EXPECT_NE(sdp.GetText().find("\r\na=range:npt=0-10.5\r\nm=video"), std::string::npos);
    sdp.SetAudioProfileLevelId(41);
    EXPECT_EQ(sdp.GetAudioProfileLevelId(), 41);
    EXPECT_NE(sdp.GetText().find("a=fmtp:97 streamtype=5; profile-level-id=41; mode"), std::string::npos);
    // The video fmtp has a parameter of the same name, which must keep its value.
    EXPECT_NE(sdp.GetText().find("profile-level-id=640028"), std::string::npos);

    Sdp noRange("v=0\r\nm=video 0 RTP/AVP 96\r\n");
    // The setters only replace a value that is already there. With no range line and no audio
    // section, the text stays unchanged and nothing is thrown.
    noRange.SetRange("npt=0-");
    EXPECT_EQ(noRange.GetText(), "v=0\r\nm=video 0 RTP/AVP 96\r\n");
    noRange.SetAudioProfileLevelId(3);
    EXPECT_EQ(noRange.GetText(), "v=0\r\nm=video 0 RTP/AVP 96\r\n");
}

TEST(Sdp, InvalidChannelsThrow) {
    Sdp sdp(camera());
    // A plain try block is used because the message is compared too. FAIL() records the failure
    // and returns from the test without throwing, so the catch below cannot hide it.
    try {
        sdp.GetControl(3);
        FAIL();
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "SDP: Get control for invalid channel: unknown");
    }
    EXPECT_THROW(sdp.GetPayloadType(0), RuntimeError);
    EXPECT_THROW(sdp.GetSampleInfo(-1), RuntimeError);
    EXPECT_THROW(sdp.GetChannelControlPart(4), RuntimeError);
    EXPECT_THROW(sdp.SetControl(3, "x"), RuntimeError);
}

TEST(Sdp, AudioSpecificConfig) {
    EXPECT_EQ(samplingFrequencyIndex(44100), 4);
    EXPECT_EQ(samplingFrequencyIndex(48000), 3);
    EXPECT_EQ(samplingFrequencyIndex(22000), -1);
    EXPECT_EQ(samplingFrequencyIndex(7350), -1);
    // A rate outside the table is written out after index 15.
    Sdp sdp("v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/22000/2\r\na=fmtp:97 config=1790\r\n");
    const auto config = sdp.GetAudioSpecificConfig();
    // 5 bits of object type, 4 of index, 24 of rate and 4 of channels make 37 bits, which fill
    // five bytes.
    ASSERT_EQ(config.size(), 5u);
    std::string hex;
    for (auto byte : config) {
        char text[3];
        // The leading zero must be kept: a byte written with one digit would shift all the bits
        // after it. The buffer holds two digits and the terminator.
        snprintf(text, sizeof(text), "%02x", byte);
        hex += text;
    }
    const auto parsed = AacConfigParser(hex).Parse();
    EXPECT_EQ(parsed.objectType, 2);
    EXPECT_EQ(parsed.samplingFrequencyIndex, 15);
    EXPECT_EQ(parsed.samplingFrequency, 22000u);
    EXPECT_EQ(parsed.channelConfiguration, 2);
}

TEST(AacConfigParser, Reads) {
    EXPECT_EQ(AacConfigParser("1190").ReadAudioObjectType(), 2);
    // Type 31 is an escape: 11111 is followed by six bits, here 001010, and the type is 32 + 10 =
    // 42. Index and channels then start at bit 11.
    EXPECT_EQ(AacConfigParser("F94640").ReadAudioObjectType(), 42);
    EXPECT_EQ(AacConfigParser("").ReadAudioObjectType(), -1);
    EXPECT_EQ(AacConfigParser("FC").ReadAudioObjectType(), -1); // escape without its 6 bits

    const auto lc = AacConfigParser("1190").Parse();
    EXPECT_EQ(lc.samplingFrequency, 48000u);
    EXPECT_EQ(lc.channelConfiguration, 2);
    const auto escaped = AacConfigParser("F94640").Parse();
    EXPECT_EQ(escaped.objectType, 42);
    EXPECT_EQ(escaped.samplingFrequency, 48000u);
    EXPECT_EQ(escaped.channelConfiguration, 2);
    // Index 15: the rate follows in 24 bits.
    const auto explicitRate = AacConfigParser("178055f010").Parse();
    EXPECT_EQ(explicitRate.samplingFrequencyIndex, 15);
    // The 24 bits after the index start in the middle of a byte, at bit 9, and hold 0xABE0, which
    // is 44000.
    EXPECT_EQ(explicitRate.samplingFrequency, 44000u);
    EXPECT_EQ(explicitRate.channelConfiguration, 2);
    // After the index only 7 bits are left, too few for the rate. It stays 0, and the channel
    // configuration stays -1.
    const auto truncated = AacConfigParser("1780").Parse();
    EXPECT_EQ(truncated.samplingFrequency, 0u);
    EXPECT_EQ(truncated.channelConfiguration, -1);
}

TEST(RtspSessionInfo, CopyStartsWithFreshCaches) {
    RtspSessionInfo info;
    info.SetSdp(new Sdp(camera()));
    info.SetSession("12345678");
    info.SetVideoChannel(4);
    info.SetAudioChannel(6);
    info.SetAudioSsrc("ABCD");
    info.GetSdp()->GetResolution();
    // The edit after a first read makes sure that the copy carries the current text, not the one
    // the session was created with.
    info.GetSdp()->SetControl(MediaTypeVideo, "moved");
    RtspSessionInfo copy(info);
    // The copy must own a separate Sdp, so that later changes to one session do not reach the
    // other.
    EXPECT_NE(copy.GetSdp().get(), info.GetSdp().get());
    EXPECT_EQ(copy.GetSdp()->GetText(), info.GetSdp()->GetText());
    EXPECT_EQ(copy.GetSession(), "12345678");
    EXPECT_EQ(copy.GetVideoChannel(), 4);
    EXPECT_EQ(copy.GetAudioChannel(), 6);
    EXPECT_EQ(copy.GetAudioSsrc(), "ABCD");
    RtspSessionInfo empty;
    EXPECT_EQ(empty.GetAudioChannel(), 2);
    // Assigning from an empty session also drops the Sdp held so far and brings the audio channel
    // back to its default of 2.
    copy = empty;
    EXPECT_FALSE(copy.GetSdp());
    EXPECT_EQ(copy.GetAudioChannel(), 2);
}

// Counts lines, not occurrences: a line that contains the needle twice adds one.
int countLines(const std::string& text, const std::string& needle) {
    int count = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        count += line.find(needle) != std::string::npos ? 1 : 0;
    return count;
}

TEST(Compatibility, DifferenceInConstraintFlagsIsLoggedInTwelveLines) {
    auto a = std::make_unique<Sdp>(camera("42e01f"));
    auto b = std::make_unique<Sdp>(camera("42e029"));
    EXPECT_TRUE(CheckVideoCompatibility(a, b)); // level alone differs
    auto c = std::make_unique<Sdp>(camera("42c01f"));
    // Capturing starts only after the first comparison, so that its output cannot add to the
    // count. 0xe0 and 0xc0 are the 224 and 192 expected in the log.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CheckVideoCompatibility(a, c));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countLines(output, "WARN"), 12);
    EXPECT_EQ(countLines(output, "h264_profile_constraints: 224"), 1);
    EXPECT_EQ(countLines(output, "h264_profile_constraints: 192"), 1);
    std::unique_ptr<Sdp> none;
    // A missing description on either side means not compatible, without a dereference.
    EXPECT_FALSE(CheckVideoCompatibility(a, none));
    EXPECT_FALSE(CheckAudioCompatibility(none, a));
}

// Descriptions that ffmpeg writes for its own RTP output of real encodes.
std::string ffmpegDescription(const std::string& size, const std::string& profile, const std::string& level,
                              int sampleRate, int channels) {
    TempDir dir("kestrova_sdp");
    // Port 0 receives the video and port 1 the audio.
    UdpCapture capture(2);
    const std::string sdpFile = dir.file("stream.sdp");
    std::string errors;
    // The global_header flag makes the encoder hand over its parameter sets up front, which lets
    // ffmpeg write them into the SDP; the resolution is read from there.
    const bool ok = capture.run(
        {"/usr/bin/ffmpeg", "-v", "error", "-t", "0.2", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25",
         "-t", "0.2", "-f", "lavfi", "-i", "sine=sample_rate=" + std::to_string(sampleRate), "-map", "0:v", "-pix_fmt", "yuv420p",
         "-c:v", "libx264", "-flags:v", "+global_header", "-preset", "veryfast", "-profile:v", profile, "-level", level, "-f", "rtp",
         "rtp://127.0.0.1:" + std::to_string(capture.port(0)), "-map", "1:a", "-c:a", "aac", "-ac",
         std::to_string(channels), "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(capture.port(1)), "-sdp_file",
         sdpFile},
        &errors);
    // An ASSERT would not compile here, since it returns without a value. The function goes on
    // after a failure, and the caller has to notice an unusable text.
    EXPECT_TRUE(ok) << errors;
    return readWholeFile(sdpFile);
}

// PrintTo below has to stay in the same namespace as this struct, or gtest will not find it.
struct PairCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    const char* size;
    const char* profile;
    const char* level;
    int sampleRate;
    int channels;
    bool video;
    bool audio;
};

// Test names, not bytes, in the output.
void PrintTo(const PairCase& value, std::ostream* out) { *out << value.name; }

class CompatibilityOfEncodes : public ::testing::TestWithParam<PairCase> {};

TEST_P(CompatibilityOfEncodes, AgainstTheCamera) {
    // Being static, the reference is encoded once, by the first case that runs, and reused by
    // later ones in the same process.
    static const std::string reference = ffmpegDescription("640x360", "main", "3.0", 48000, 2);
    const auto& c = GetParam();
    auto a = std::make_unique<Sdp>(reference);
    auto b = std::make_unique<Sdp>(ffmpegDescription(c.size, c.profile, c.level, c.sampleRate, c.channels));
    // Stops the case if the reference encode gave no usable description, before any comparison
    // could mislead.
    ASSERT_EQ(a->GetResolution(), (Sdp::Resolution{640, 360}));
    EXPECT_EQ(CheckVideoCompatibility(a, b), c.video);
    EXPECT_EQ(CheckAudioCompatibility(a, b), c.audio);
    EXPECT_EQ(CheckCompatibility(a, b), c.video && c.audio);
}

// Each row after the first changes a single property of the reference. A different level is still
// compatible, while size and profile affect only the video verdict, and sample rate and channel
// count only the audio one.
INSTANTIATE_TEST_SUITE_P(
    Pairs, CompatibilityOfEncodes,
    ::testing::Values(PairCase{"sameCamera", "640x360", "main", "3.0", 48000, 2, true, true},
                      PairCase{"otherLevel", "640x360", "main", "4.1", 48000, 2, true, true},
                      PairCase{"otherResolution", "640x480", "main", "3.0", 48000, 2, false, true},
                      PairCase{"otherProfile", "640x360", "high", "3.0", 48000, 2, false, true},
                      PairCase{"otherSampleRate", "640x360", "main", "3.0", 44100, 2, true, false},
                      PairCase{"otherChannelCount", "640x360", "main", "3.0", 48000, 1, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
