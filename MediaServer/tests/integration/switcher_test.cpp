// The stream switcher of the real kestrova_ms: test cameras as sources,
// playlists driven over the control API, ffmpeg and a raw RTSP player on the
// switcher's alias, and the notifications as the main application gets them.
#include "testSupport/childProcess.h"
#include "testSupport/countOf.h"
#include "testSupport/framecrc.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/rtspTestClient.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/textTail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <signal.h>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string playlistBody(const std::string& playlist, const std::vector<std::string>& cameras,
                         const std::string& playType = "PLAY_ALL") {
    std::string items;
    for (const auto& camera : cameras) {
        if (!items.empty())
            items += ",";
        items += "{\"video\":{\"stream_name\":\"" + camera + "\"},\"audio\":{\"stream_name\":\"" + camera + "\"}}";
    }
    return "{\"switcher_name\":\"output0\",\"playlist_name\":\"" + playlist + "\",\"play_type\":\"" + playType +
           "\",\"stream_list\":[" + items + "]}";
}

uint32_t ssrcOf(const RtspTestClient::Frame& frame) {
    const auto& p = frame.packet;
    const size_t at = frame.channel % 2 ? 4 : 8;
    if (p.size() < at + 4)
        return 0;
    return (static_cast<uint32_t>(static_cast<uint8_t>(p[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(p[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(p[at + 2])) << 8) | static_cast<uint8_t>(p[at + 3]);
}

class SwitcherTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(server.start(receiver.url(), "debug", ",\"stream_switching\":true"));
    }

    // Cameras of the given options, each added as a live stream camN and
    // started.
    void addCameras(int count, TestCameraOptions options = {}) {
        for (int i = 0; i < count; ++i) {
            auto camera = std::make_unique<TestCamera>(options);
            ASSERT_TRUE(camera->start()) << camera->errorOutput();
            const std::string name = "cam" + std::to_string(cameras.size() + 1);
            const auto reply = server.post("/api/stream/add",
                                           "{\"rtsp_url\":\"" + camera->url() + "\",\"stream_name\":\"" + name + "\"}");
            ASSERT_EQ(reply.status, 200) << reply.body;
            cameras.push_back(std::move(camera));
        }
        ASSERT_TRUE(receiver.waitFor("InStreamStart", cameras.size()));
    }

    void addSwitcher() {
        auto reply = server.post("/api/switcher/add",
                                 "{\"switcher_name\":\"output0\",\"default_audio_stream\":{\"stream_name\":\"cam1\"}}");
        ASSERT_EQ(reply.status, 200) << reply.body;
        reply = server.post("/api/alias/add_switcher", "{\"alias_name\":\"out\",\"switcher_name\":\"output0\","
                                                       "\"timeout\":0,\"buffer\":false,\"persistent\":true}");
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    void switchTo(const std::string& playlist, const std::vector<std::string>& names) {
        const auto reply = server.post("/api/switcher/playlist_switch", playlistBody(playlist, names));
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    std::string aliasUrl() const { return "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/out"; }

    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    MediaServerProcess server;
    std::vector<std::unique_ptr<TestCamera>> cameras;
};

// Three cameras of one format, a playlist switch every two seconds: the
// recording of ffmpeg decodes without errors with rising timestamps; the
// raw player sees one SSRC and an unbroken sequence per track, sender
// reports, and each cut starting at a key frame that the camera sent on
// request, with no gap of more than a frame or two.
TEST_F(SwitcherTest, PlayersSeeOneContinuousStreamAcrossSwitches) {
    TestCameraOptions options;
    options.gop = 250; // key frames only when asked for, within the test
    addCameras(3, options);
    addSwitcher();
    switchTo("p0", {"cam1"});

    RtspTestClient player(loop);
    ASSERT_TRUE(player.connect(server.rtspPort()));
    ASSERT_TRUE(player.play(aliasUrl(), "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3"));
    RtspTestClient::Reply playReply;
    ASSERT_TRUE(player.readReply(playReply));
    ASSERT_EQ(playReply.status, 200) << playReply.head;

    TempDir dir("switcherRecording");
    const std::string recording = dir.path() + "/out.mkv";
    ChildProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.start({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", aliasUrl(),
                              "-c", "copy", "-t", "9", "-y", recording}));

    std::vector<RtspTestClient::Frame> frames;
    const std::vector<std::string> order = {"cam2", "cam3", "cam1", "cam2"};
    auto next = Clock::now() + std::chrono::seconds(2);
    size_t switches = 0;
    while (switches < order.size() || Clock::now() < next) {
        RtspTestClient::Frame frame;
        ASSERT_TRUE(player.readFrame(frame)) << server.output();
        frames.push_back(frame);
        if (switches < order.size() && Clock::now() >= next) {
            switchTo("p" + std::to_string(switches + 1), {order[switches]});
            ++switches;
            next = Clock::now() + std::chrono::seconds(2);
        }
    }
    ASSERT_TRUE(ffmpeg.waitForExit(std::chrono::seconds(30)));
    EXPECT_TRUE(ffmpeg.exitedNormally() && ffmpeg.exitStatus() == 0) << ffmpeg.standardError();

    std::map<int, std::vector<const RtspTestClient::Frame*>> byChannel;
    for (const auto& frame : frames)
        byChannel[frame.channel].push_back(&frame);
    for (int channel : {0, 2}) {
        const auto& media = byChannel[channel];
        ASSERT_GT(media.size(), 50u) << channel;
        for (size_t i = 1; i < media.size(); ++i) {
            EXPECT_EQ(ssrcOf(*media[i]), ssrcOf(*media[0])) << channel << " " << i;
            EXPECT_EQ(static_cast<uint16_t>(media[i]->sequence() - media[i - 1]->sequence()), 1) << channel << " " << i;
            EXPECT_GE(static_cast<int32_t>(media[i]->timestamp() - media[i - 1]->timestamp()), 0)
                << channel << " " << i;
        }
    }
    for (int channel : {1, 3}) {
        size_t reports = 0;
        for (const auto* frame : byChannel[channel])
            reports += frame->rtcpType() == 200;
        EXPECT_GE(reports, 2u) << channel;
    }

    // Key frames: the first one, then one per cut; the frame before each
    // lies at most two frame intervals (90 kHz / 25) earlier.
    const auto& video = byChannel[0];
    std::vector<size_t> keyFrames;
    uint32_t previousFrameTimestamp = 0;
    uint32_t largestCutGap = 0;
    for (size_t i = 0; i < video.size(); ++i) {
        const bool newFrame = i == 0 || video[i - 1]->timestamp() != video[i]->timestamp();
        if (newFrame && i > 0)
            previousFrameTimestamp = video[i - 1]->timestamp();
        if (video[i]->nalType() == 5 &&
            (keyFrames.empty() || video[keyFrames.back()]->timestamp() != video[i]->timestamp())) {
            keyFrames.push_back(i);
            if (i > 0)
                largestCutGap = std::max(largestCutGap, video[i]->timestamp() - previousFrameTimestamp);
        }
    }
    EXPECT_EQ(keyFrames.size(), 1 + order.size());
    EXPECT_GT(largestCutGap, 0u);
    // One frame interval (40 ms at 90 kHz), give or take the 100-tick steps
    // that keep video in line with audio.
    EXPECT_LE(largestCutGap, 3700u);
    size_t renewals = 0;
    for (const auto& camera : cameras) {
        const std::string output = camera->output();
        for (size_t at = output.find("RENEW-STREAM"); at != std::string::npos; at = output.find("RENEW-STREAM", at + 1))
            ++renewals;
    }
    EXPECT_GE(renewals, order.size());

    // Frames keep their own times (in the file's time base): the output is
    // aligned to audio in steps of 100 ticks, which the nominal 25 fps time
    // base would round onto each other.
    const auto decoded = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", recording, "-fps_mode",
                                     "passthrough", "-enc_time_base", "-1", "-f", "null", "-"});
    EXPECT_TRUE(decoded.finished && decoded.exitStatus == 0);
    EXPECT_EQ(decoded.standardError, "");
    const auto probe = runProcess({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                   "packet=dts_time", "-of", "csv=p=0", recording});
    std::vector<double> times;
    std::istringstream lines(probe.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line != "N/A")
            times.push_back(std::stod(line));
    }
    ASSERT_GT(times.size(), 100u) << probe.standardError;
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GT(times[i], times[i - 1]) << i;

    ASSERT_TRUE(receiver.waitFor("StreamSwitchVideo", 1 + order.size()));
    EXPECT_GE(receiver.ofType("OutStreamStart").size(), 2u);
    EXPECT_TRUE(receiver.ofType("StreamSwitchVideoError").empty());
}

// A camera of another resolution and one of another audio rate are refused
// with their compatibility descriptions.
TEST_F(SwitcherTest, IncompatibleCamerasGiveSwitchErrors) {
    addCameras(1);
    TestCameraOptions large;
    large.width = 640;
    large.height = 480;
    addCameras(1, large);
    TestCameraOptions otherAudio;
    otherAudio.audioRate = 44100;
    addCameras(1, otherAudio);
    addSwitcher();
    switchTo("p0", {"cam1"});

    RtspTestClient player(loop);
    ASSERT_TRUE(player.connect(server.rtspPort()));
    ASSERT_TRUE(player.play(aliasUrl(), "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3"));
    RtspTestClient::Reply playReply;
    ASSERT_TRUE(player.readReply(playReply));
    ASSERT_EQ(playReply.status, 200);

    switchTo("p1", {"cam2"});
    ASSERT_TRUE(receiver.waitFor("StreamSwitchVideoError"));
    const std::regex videoError(
        "\\{\"info\":\"Video stream is incompatible with already started stream\","
        "\"old_stream\":\\{\"video\":\\{\"resolution\":\"320x240\",\"sample_rate\":\"90000\",\"h264_profile\":\"main\","
        "\"h264_profile_constraints\":\"[0-9]+\",\"h264_level\":\"[0-9.]+\"\\}\\},"
        "\"new_stream\":\\{\"video\":\\{\"resolution\":\"640x480\",[^}]*\\}\\},"
        "\"switcher_name\":\"output0\",\"stream_name\":\"cam2\",\"playlist_name\":\"p1\",\"playlist_active_stream\":"
        "0\\}");
    EXPECT_TRUE(std::regex_match(receiver.ofType("StreamSwitchVideoError")[0].rawData, videoError))
        << receiver.ofType("StreamSwitchVideoError")[0].rawData;

    const auto reply = server.post("/api/switcher/playlist_switch",
                                   "{\"switcher_name\":\"output0\",\"playlist_name\":\"p2\",\"play_type\":\"\","
                                   "\"stream_list\":[{\"audio\":{\"stream_name\":\"cam3\"}}]}");
    ASSERT_EQ(reply.status, 200);
    ASSERT_TRUE(receiver.waitFor("StreamSwitchAudioError"));
    EXPECT_EQ(receiver.ofType("StreamSwitchAudioError")[0].rawData,
              "{\"info\":\"Audio stream is incompatible with already started stream\","
              "\"old_stream\":{\"audio\":{\"sample_rate\":\"48000\",\"channel_count\":1}},"
              "\"new_stream\":{\"audio\":{\"sample_rate\":\"44100\",\"channel_count\":1}},"
              "\"switcher_name\":\"output0\",\"stream_name\":\"cam3\",\"master_audio\":\"false\"}");
}

// The output's audio, decoded by ffmpeg from the switcher's alias: its
// level (RMS of the last two of three seconds, mono float).
double outputAudioLevel(const std::string& url) {
    const auto result = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                                    "-map", "0:a", "-t", "3", "-ac", "1", "-ar", "48000", "-f", "f32le", "-"},
                                   std::chrono::seconds(30));
    const std::string& pcm = result.standardOutput;
    const size_t samples = pcm.size() / sizeof(float);
    if (samples < 48000 * 2)
        return -1;
    double sum = 0;
    size_t count = 0;
    for (size_t i = samples - 48000 * 2; i < samples; ++i) {
        float value = 0;
        std::memcpy(&value, pcm.data() + i * sizeof(float), sizeof(float));
        sum += static_cast<double>(value) * value;
        ++count;
    }
    return std::sqrt(sum / static_cast<double>(count));
}

// Master and secondary audio set over the API: the output carries the
// cameras' tones mixed at the set levels.
TEST_F(SwitcherTest, SecondaryAudioIsMixedAtTheSetLevels) {
    addCameras(2);
    addSwitcher();
    switchTo("p0", {"cam1"});
    const double alone = outputAudioLevel(aliasUrl());
    ASSERT_GT(alone, 0.01) << server.output();

    auto reply = server.post("/api/switcher/set_secondary_audio",
                             "{\"switcher_name\":\"output0\",\"type\":\"STREAM\",\"stream_name\":\"cam2\","
                             "\"secondary_audio_level\":0.0,\"master_audio_level\":0.25}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const double quarter = outputAudioLevel(aliasUrl());
    EXPECT_NEAR(quarter / alone, 0.25, 0.06);

    reply = server.post("/api/switcher/set_secondary_audio",
                        "{\"switcher_name\":\"output0\",\"type\":\"STREAM\",\"stream_name\":\"cam2\","
                        "\"secondary_audio_level\":0.5,\"master_audio_level\":0.0}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const double secondary = outputAudioLevel(aliasUrl());
    EXPECT_NEAR(secondary / alone, 0.5, 0.1);

    // Master audio of the other camera, no secondary: its tone at full level.
    ASSERT_EQ(
        server.post("/api/switcher/set_secondary_audio", "{\"switcher_name\":\"output0\",\"type\":\"NONE\"}").status,
        200);
    ASSERT_EQ(server
                  .post("/api/switcher/set_master_audio",
                        "{\"switcher_name\":\"output0\",\"type\":\"STREAM\",\"stream_name\":\"cam2\"}")
                  .status,
              200);
    const double master = outputAudioLevel(aliasUrl());
    EXPECT_NEAR(master / alone, 1.0, 0.15);
    ASSERT_TRUE(receiver.waitFor("StreamSwitchAudio", 2));
    EXPECT_EQ(receiver.ofType("StreamSwitchAudio").back().rawData,
              "{\"switcher_name\":\"output0\",\"stream_name\":\"cam2\",\"master_audio\":true}");
}

// A camera that keeps answering its session but stops sending media is a
// lost camera as a reset one is: the output keeps its last picture (the
// switcher stays, and the player's session with it) while it waits for it,
// and its pictures come back with the camera's. The pause's end, long
// after, is the driven clock's tests' (SwitcherLossRulesTables).
TEST_F(SwitcherTest, ACameraThatStopsItsMediaKeepsTheOutputUntilItSendsAgain) {
    addCameras(1);
    addSwitcher();
    switchTo("p0", {"cam1"});
    RtspTestClient player(loop);
    ASSERT_TRUE(player.connect(server.rtspPort()));
    ASSERT_TRUE(player.play(aliasUrl(), "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3"));
    RtspTestClient::Reply playReply;
    ASSERT_TRUE(player.readReply(playReply));
    ASSERT_TRUE(receiver.waitFor("OutStreamStart"));

    ASSERT_TRUE(cameras[0]->stopMedia(true));
    // Two looks of the watchdog at least.
    const auto stopped = Clock::now();
    loop.runUntil(
        [&] {
            player.discard();
            return server.output().find("streams are mandatory: close switcher") != std::string::npos ||
                   Clock::now() - stopped > std::chrono::seconds(11);
        },
        std::chrono::seconds(15));
    EXPECT_EQ(server.output().find("streams are mandatory: close switcher"), std::string::npos) << server.output();
    EXPECT_EQ(server.post("/api/switcher/list").message, "[{\"switcher_name\":\"output0\"}]");

    ASSERT_TRUE(cameras[0]->stopMedia(false));
    const auto resumed = Clock::now();
    RtspTestClient::Frame frame;
    bool picture = false;
    while (!picture && Clock::now() - resumed < std::chrono::seconds(10) &&
           player.readFrame(frame, std::chrono::seconds(10)))
        picture = frame.channel == 0;
    EXPECT_TRUE(picture) << server.output();
    EXPECT_FALSE(player.ended());
    EXPECT_EQ(server.output().find("streams are mandatory: close switcher"), std::string::npos);
    EXPECT_TRUE(receiver.ofType("OutStreamStop").empty());
}

uint64_t bigEndian(const std::string& bytes, size_t at, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count && at + i < bytes.size(); ++i)
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

// Presentation times of the audio packets as a player that follows the
// RTP and its sender reports computes them (ffmpeg's RTSP reader): each
// track counts from its first packet until its first report arrives, then
// from the report's wall clock, the first report of either track setting
// the common origin for both.
std::vector<int64_t> audioTimesOfAPlayer(const std::vector<RtspTestClient::Frame>& frames, int64_t videoRate,
                                         int64_t audioRate) {
    struct Track {
        int64_t rate = 0;
        uint32_t base = 0;
        bool baseSet = false;
        uint32_t last = 0;
        int64_t unwrapped = 0;
        bool reported = false;
        uint64_t reportNtp = 0;
        uint32_t reportTimestamp = 0;
        bool originSet = false;
        uint64_t originNtp = 0;
        int64_t reportOffset = 0;
    };
    Track tracks[2];
    tracks[0].rate = videoRate;
    tracks[1].rate = audioRate;
    std::vector<int64_t> times;
    for (const auto& frame : frames) {
        const int index = frame.channel / 2;
        if (index > 1)
            continue;
        Track& track = tracks[index];
        if (frame.channel % 2) {
            if (frame.rtcpType() != 200 || frame.packet.size() < 20)
                continue;
            track.reported = true;
            track.reportNtp = bigEndian(frame.packet, 8, 8);
            track.reportTimestamp = static_cast<uint32_t>(bigEndian(frame.packet, 16, 4));
            if (!track.originSet) {
                track.originSet = true;
                track.originNtp = track.reportNtp;
                if (!track.baseSet) {
                    track.baseSet = true;
                    track.base = track.reportTimestamp;
                }
                track.reportOffset = static_cast<int32_t>(track.reportTimestamp - track.base);
                Track& other = tracks[1 - index];
                if (!other.originSet) {
                    other.originSet = true;
                    other.originNtp = track.originNtp;
                    other.reportOffset = track.reportOffset * other.rate / track.rate;
                }
            }
            continue;
        }
        int64_t time;
        if (track.reported) {
            const auto sinceOrigin = static_cast<int64_t>(track.reportNtp - track.originNtp);
            const int64_t addend =
                static_cast<int64_t>((static_cast<long double>(sinceOrigin) * track.rate) / 4294967296.0L + 0.5L);
            time = track.reportOffset + addend + static_cast<int32_t>(frame.timestamp() - track.reportTimestamp);
        } else {
            if (!track.baseSet) {
                track.baseSet = true;
                track.base = frame.timestamp();
                track.unwrapped = frame.timestamp();
            } else {
                track.unwrapped += static_cast<int32_t>(frame.timestamp() - track.last);
            }
            track.last = frame.timestamp();
            time = track.unwrapped - track.base;
        }
        if (index == 1)
            times.push_back(time);
    }
    return times;
}

// Many cuts between two cameras, the audio following the video: the audio
// RTP timestamps of the output rise packet by packet, and so do the times
// a player derives from them and the sender reports, from the first packet
// on (a report that disagrees with the packets shows as a step back).
TEST_F(SwitcherTest, AudioTimestampsNeverGoBackAcrossCuts) {
    TestCameraOptions options;
    options.gop = 25;
    addCameras(2, options);
    addSwitcher();
    RtspTestClient player(loop);
    ASSERT_TRUE(player.connect(server.rtspPort()));
    const auto reply = server.post(
        "/api/switcher/playlist_switch",
        "{\"switcher_name\":\"output0\",\"playlist_name\":\"loop\",\"play_type\":\"PLAY_ALL_LOOP\",\"stream_list\":["
        "{\"video\":{\"stream_name\":\"cam1\"},\"audio\":{\"stream_name\":\"cam1\"},\"timeout\":700000},"
        "{\"video\":{\"stream_name\":\"cam2\"},\"audio\":{\"stream_name\":\"cam2\"},\"timeout\":700000}]}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(player.play(aliasUrl(), "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3"));
    RtspTestClient::Reply playReply;
    ASSERT_TRUE(player.readReply(playReply));
    ASSERT_EQ(playReply.status, 200) << playReply.head;

    const std::string cutTo = "Switcher - set active audio stream: ";
    const unsigned before = countOf(server.output(), cutTo);
    const unsigned wanted = 10;
    std::vector<RtspTestClient::Frame> frames;
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < deadline) {
        RtspTestClient::Frame frame;
        ASSERT_TRUE(player.readFrame(frame)) << tailOf(server.output());
        frames.push_back(frame);
        if (frames.size() % 100 == 0 && countOf(server.output(), cutTo) >= before + wanted)
            break;
    }
    ASSERT_GE(countOf(server.output(), cutTo), before + wanted) << tailOf(server.output());

    std::vector<uint32_t> audio;
    for (const auto& frame : frames) {
        if (frame.channel == 2)
            audio.push_back(frame.timestamp());
    }
    ASSERT_GT(audio.size(), 200u);
    for (size_t i = 1; i < audio.size(); ++i) {
        const auto step = static_cast<int32_t>(audio[i] - audio[i - 1]);
        EXPECT_GT(step, 0) << "audio packet " << i;
        EXPECT_LE(step, 48000) << "audio packet " << i;
    }
    const auto times = audioTimesOfAPlayer(frames, 90000, 48000);
    ASSERT_EQ(times.size(), audio.size());
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GT(times[i], times[i - 1]) << "audio packet " << i;
}

// Cuts back and forth between two cameras of one kind, several times each.
struct CutCase {
    const char* name;
    TestCameraOptions first;
    TestCameraOptions second;
    bool bFrames;
};

void PrintTo(const CutCase& value, std::ostream* out) {
    *out << value.name;
}

TestCameraOptions cameraOptions(int gop, int bframes, bool refuseRenew) {
    TestCameraOptions options;
    options.gop = gop;
    options.bframes = bframes;
    options.refuseRenew = refuseRenew;
    return options;
}

class SwitcherCutTest : public SwitcherTest, public testing::WithParamInterface<CutCase> {};

// A looping playlist of one-second items cuts to each camera at least three
// times while ffmpeg decodes the output: no decoding error, presentation
// times rising frame by frame with no frame missing, and the cameras keep
// their streams. A camera that refuses key-frame requests is asked once and
// its cuts wait for its own key frames; one that honours them is asked at
// every cut. B-frames reach the player as B-frames, in their order.
TEST_P(SwitcherCutTest, CutsDecodeCleanly) {
    const CutCase& cut = GetParam();
    addCameras(1, cut.first);
    addCameras(1, cut.second);
    addSwitcher();
    const auto reply = server.post(
        "/api/switcher/playlist_switch",
        "{\"switcher_name\":\"output0\",\"playlist_name\":\"loop\",\"play_type\":\"PLAY_ALL_LOOP\",\"stream_list\":["
        "{\"video\":{\"stream_name\":\"cam1\"},\"audio\":{\"stream_name\":\"cam1\"},\"timeout\":1000000},"
        "{\"video\":{\"stream_name\":\"cam2\"},\"audio\":{\"stream_name\":\"cam2\"},\"timeout\":1000000}]}");
    ASSERT_EQ(reply.status, 200) << reply.body;

    TempDir dir("switcherCuts");
    const std::string packets = dir.path() + "/packets.crc";
    const std::string frames = dir.path() + "/frames.crc";
    ChildProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.start({"/usr/bin/ffmpeg",
                              "-nostdin",
                              "-v",
                              "error",
                              "-rtsp_transport",
                              "tcp",
                              "-i",
                              aliasUrl(),
                              "-map",
                              "0:v",
                              "-c",
                              "copy",
                              "-f",
                              "framecrc",
                              "-y",
                              packets,
                              "-map",
                              "0:v",
                              "-fps_mode",
                              "passthrough",
                              "-enc_time_base",
                              "-1",
                              "-f",
                              "framecrc",
                              "-y",
                              frames}));
    ASSERT_TRUE(receiver.waitFor("OutStreamStart")) << tailOf(server.output());
    const std::string cutTo1 = "Switcher - set active video stream: cam1";
    const std::string cutTo2 = "Switcher - set active video stream: cam2";
    const unsigned before1 = countOf(server.output(), cutTo1);
    const unsigned before2 = countOf(server.output(), cutTo2);
    const bool cuts = loop.runUntil(
        [&] {
            const std::string log = server.output();
            return countOf(log, cutTo1) >= before1 + 3 && countOf(log, cutTo2) >= before2 + 3;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(cuts) << tailOf(server.output());
    ffmpeg.sendSignal(SIGINT);
    ASSERT_TRUE(ffmpeg.waitForExit(std::chrono::seconds(30)));
    EXPECT_EQ(ffmpeg.standardError(), "") << tailOf(ffmpeg.standardError());

    // Decoded frames, in presentation order (90 kHz): rising, and 25 a
    // second, 3600 ticks apart; a frame lost or held back shows as fewer
    // frames than the span holds. A cut to a source whose frames arrive late
    // on a loaded machine may catch up with the clock: such a step lands on
    // the key frame that starts the cut, and the span leaves it out, as it
    // leaves out the jumps below.
    const std::vector<int64_t> times = framecrcPtsTimes(readWholeFile(frames));
    const std::string packetLines = readWholeFile(packets);
    const std::vector<int64_t> sent = framecrcPtsTimes(packetLines);
    ASSERT_GT(times.size(), 100u);
    ASSERT_GT(sent.size(), 100u);
    std::set<int64_t> keyTimes;
    {
        std::istringstream lines(packetLines);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            // framecrc names the flags of packets that are not key frames.
            const bool key = line.find("F=") == std::string::npos || line.find("F=0x1") != std::string::npos;
            const auto pts = framecrcPtsTimes(line);
            if (key && !pts.empty())
                keyTimes.insert(pts.front());
        }
    }
    // Video that falls behind the audio (a loaded machine again) jumps ahead
    // to meet it, at any frame but a B-frame; the server logs each jump.
    std::vector<int64_t> realignments;
    {
        const std::string log = server.output();
        const std::string mark = "Switcher - video jumps ";
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + mark.size()))
            realignments.push_back(std::atoll(log.c_str() + at + mark.size()));
    }
    const auto realigned = [&](int64_t jump) {
        // The player's times follow the sender reports: a tick or two apart.
        const auto match =
            std::find_if(realignments.begin(), realignments.end(), [&](int64_t t) { return std::abs(t - jump) <= 90; });
        if (match == realignments.end())
            return false;
        realignments.erase(match);
        return true;
    };
    // ffmpeg gives the first packet of a stream with B-frames no time and
    // guesses it, up to a second before the next one when the first sender
    // report comes late: checked from the second second.
    const size_t first = 25;
    int64_t jumped = 0;
    std::string gaps;
    for (size_t i = first + 1; i < times.size(); ++i) {
        EXPECT_GT(times[i], times[i - 1]) << i;
        const int64_t step = times[i] - times[i - 1];
        if (step <= 3600 + 3600 / 2)
            continue;
        const bool key = keyTimes.count(times[i]) != 0;
        const bool jump = key || realigned(step - 3600);
        if (jump)
            jumped += step - 3600;
        gaps += " " + std::to_string(times[i - 1]) + "+" + std::to_string(step) + (key ? "(key)" : jump ? "(jump)" : "");
    }
    const double span = static_cast<double>(times.back() - times[first] - jumped) / 3600.0 + 1;
    EXPECT_GE(static_cast<double>(times.size() - first), span * 0.95)
        << span << ", jumps " << jumped << "; steps:" << gaps << "; jumps logged and not seen: " << realignments.size();

    // Packets as sent: with B-frames some lie before the latest one shown.
    size_t reordered = 0;
    int64_t latest = sent.front();
    for (int64_t time : sent) {
        reordered += time < latest;
        latest = std::max(latest, time);
    }
    if (cut.bFrames)
        EXPECT_GT(reordered, sent.size() / 4);
    else
        EXPECT_EQ(reordered, 0u);

    for (size_t i = 0; i < cameras.size(); ++i) {
        const std::string output = cameras[i]->output();
        const bool refuses = (i == 0 ? cut.first : cut.second).refuseRenew;
        if (refuses) {
            EXPECT_EQ(countOf(output, "RENEW-REFUSED"), 1u) << i;
        } else {
            EXPECT_GE(countOf(output, "RENEW-STREAM"), 3u) << i;
        }
    }
    const bool anyRefuses = cut.first.refuseRenew || cut.second.refuseRenew;
    EXPECT_EQ(countOf(server.output(), "refuses key-frame requests"), anyRefuses ? 1u : 0u);
    EXPECT_TRUE(receiver.ofType("InStreamStop").empty());
    EXPECT_EQ(server.output().find("ConnectionLive - reconnect"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cameras, SwitcherCutTest,
                         testing::Values(CutCase{"RefusingAndHonouringKeyFrameRequests", cameraOptions(25, 0, true),
                                                 cameraOptions(250, 0, false), false},
                                         CutCase{"SendingBFrames", cameraOptions(50, 2, false),
                                                 cameraOptions(50, 2, false), true}),
                         [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// A tracker's item: its video is an automation placeholder that the
// tracker's switch requests fill, its audio a camera.
struct AutomationCase {
    const char* name;
    // A playlist's cut to cam1 still waits (cam1 sends nothing) when the
    // tracker's item and its first request come; else the tracker's item is
    // the output's first and its request names a camera never shown.
    bool cutPending;
};

void PrintTo(const AutomationCase& value, std::ostream* out) {
    *out << value.name;
}

class SwitcherAutomationTest : public SwitcherTest, public testing::WithParamInterface<AutomationCase> {};

// The request takes effect: the output shows cam2's video, got at once by a
// key-frame request (cam2 sends key frames 10 s apart otherwise), with the
// item's audio (cam1), the default audio (a file that does not exist) is
// never asked for, and ffmpeg decodes the output cleanly past the data
// watchdog's first look.
TEST_P(SwitcherAutomationTest, AutomationSwitchGetsTheCameraVideo) {
    const AutomationCase& automation = GetParam();
    addCameras(1);
    TestCameraOptions rareKeyFrames;
    rareKeyFrames.gop = 250;
    addCameras(1, rareKeyFrames);
    auto reply = server.post("/api/switcher/add", "{\"switcher_name\":\"output0\",\"default_audio_stream\":"
                                                  "{\"recording_file_path\":\"missing/silence.rtp\"}}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    reply = server.post("/api/alias/add_switcher", "{\"alias_name\":\"out\",\"switcher_name\":\"output0\","
                                                   "\"timeout\":0,\"buffer\":false,\"persistent\":true}");
    ASSERT_EQ(reply.status, 200) << reply.body;

    size_t switches = 0;
    if (automation.cutPending) {
        ASSERT_TRUE(cameras[0]->stopMedia(true));
        switchTo("p0", {"cam1"});
        ASSERT_TRUE(receiver.waitFor("StreamSwitchVideo", ++switches));
    }
    reply = server.post("/api/switcher/playlist_switch",
                        "{\"switcher_name\":\"output0\",\"playlist_name\":\"track\",\"play_type\":\"PLAY_ALL\","
                        "\"stream_list\":[{\"video\":{\"automation_name\":\"t1\"},\"audio\":{\"stream_name\":\"cam1\"}}]}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(receiver.waitFor("StreamSwitchVideo", ++switches));
    EXPECT_EQ(jsonMember(receiver.ofType("StreamSwitchVideo").back().data, "automation_name"), "\"t1\"");

    // What the main application sends for a tracker's camera change.
    reply = server.post("/api/switcher/automation_switch_stream",
                        "{\"switcher_name\":\"output0\",\"automation_name\":\"t1\","
                        "\"video\":{\"stream_name\":\"cam2\"},\"audio\":{\"stream_name\":\"cam2\"}}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    if (automation.cutPending) {
        ASSERT_TRUE(cameras[0]->stopMedia(false));
    }
    ASSERT_TRUE(receiver.waitFor("StreamSwitchVideo", ++switches)) << tailOf(server.output());
    const auto switched = receiver.ofType("StreamSwitchVideo").back();
    EXPECT_EQ(jsonMember(switched.data, "stream_name"), "\"cam2\"");
    EXPECT_EQ(jsonMember(switched.data, "playlist_name"), "\"track\"");

    // The output is there once the item's audio has followed the cut.
    ASSERT_TRUE(loop.runUntil(
        [&] { return server.output().find("Switcher - set active audio stream: cam1") != std::string::npos; },
        std::chrono::seconds(20)))
        << tailOf(server.output());
    const auto decoded = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                                     aliasUrl(), "-t", "4", "-fps_mode", "passthrough", "-enc_time_base", "-1", "-f",
                                     "framecrc", "-"},
                                    std::chrono::seconds(60));
    EXPECT_TRUE(decoded.finished && decoded.exitStatus == 0) << decoded.standardError << tailOf(server.output());
    EXPECT_EQ(decoded.standardError, "");
    size_t videoFrames = 0;
    size_t audioFrames = 0;
    std::istringstream lines(decoded.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        videoFrames += line.rfind("0,", 0) == 0;
        audioFrames += line.rfind("1,", 0) == 0;
    }
    // Four seconds of 25 fps video and of 48 kHz AAC (1024 samples a frame).
    EXPECT_GE(videoFrames, 80u) << tailOf(server.output());
    EXPECT_GE(audioFrames, 150u);

    const std::string log = server.output();
    EXPECT_EQ(countOf(log, "Switcher - set active video stream: cam2"), 1u) << tailOf(log);
    EXPECT_EQ(countOf(log, "Switcher - set active video stream: cam1"), 0u);
    EXPECT_EQ(countOf(log, "Switcher - set active audio stream: cam1"), 1u);
    EXPECT_EQ(log.find("streams are mandatory: close switcher"), std::string::npos);
    EXPECT_GE(countOf(cameras[1]->output(), "RENEW-STREAM"), 1u);
    EXPECT_TRUE(receiver.ofType("StreamSwitchAudioError").empty()) << receiver.ofType("StreamSwitchAudioError")[0].data;
    EXPECT_TRUE(receiver.ofType("StreamSwitchVideoError").empty());
    EXPECT_EQ(server.post("/api/switcher/list").message, "[{\"switcher_name\":\"output0\"}]");
}

INSTANTIATE_TEST_SUITE_P(Tracker, SwitcherAutomationTest,
                         testing::Values(AutomationCase{"WhileAPlaylistCutIsPending", true},
                                         AutomationCase{"ToACameraNeverShown", false}),
                         [](const testing::TestParamInfo<AutomationCase>& info) { return std::string(info.param.name); });

} // namespace
