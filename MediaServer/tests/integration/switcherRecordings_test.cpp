// Switcher playlists that mix live cameras and recordings on the real
// kestrova_ms: the recordings are made through the API from test cameras and
// from a clip pushed in by ffmpeg, the output is captured by ffmpeg through
// the switcher's alias and decoded afterwards.
#include "testSupport/audioSignal.h"
#include "testSupport/childProcess.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/pythonPeer.h"
#include "testSupport/runQueueWaits.h"
#include "testSupport/tempDir.h"
#include "testSupport/testClip.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/countOf.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double frameSeconds = 0.04; // 25 pictures a second everywhere

// Levels of the test signals: the cameras' 440 Hz tone (GStreamer's
// audiotestsrc default volume) and the uploaded clip's 1000 Hz tone (the
// default amplitude of ffmpeg's sine source).
constexpr double cameraTone = 0.8;
constexpr double clipTone = 0.125;

std::string item(const char* key, const std::string& value, int64_t timeoutUs = 0) {
    std::string source = "{\"" + std::string(key) + "\":\"" + value + "\"}";
    return "{\"video\":" + source + ",\"audio\":" + source +
           (timeoutUs ? ",\"timeout\":" + std::to_string(timeoutUs) : "") + "}";
}

std::vector<double> numbersOf(const std::string& text) {
    std::vector<double> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        char* end = nullptr;
        const double value = std::strtod(line.c_str(), &end);
        if (end != line.c_str())
            values.push_back(value);
    }
    return values;
}

class SwitcherRecordingsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(server.start(receiver.url(), "debug",
                                 ",\"stream_switching\":true,\"recordings_prefix\":\"" + recordings.path() + "\""));
    }

    void addStream(const std::string& name, const std::string& url) {
        const auto reply =
            server.post("/api/stream/add", "{\"rtsp_url\":\"" + url + "\",\"stream_name\":\"" + name + "\"}");
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    void startRecording(const std::string& stream, const std::string& name, const std::string& path) {
        const auto reply =
            server.post("/api/recording/add", "{\"stream_name\":\"" + stream + "\",\"recording_name\":\"" + name +
                                                  "\",\"mip_levels\":[{\"recording_file_path\":\"" + path +
                                                  "\",\"recording_segment_duration\":3600}]}");
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    void stopRecording(const std::string& stream, const std::string& name) {
        const auto reply = server.post("/api/recording/remove",
                                       "{\"stream_name\":\"" + stream + "\",\"recording_name\":\"" + name + "\"}");
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // Lets the given time pass while the loop and the peers are served.
    void pass(std::chrono::milliseconds span) {
        const auto end = Clock::now() + span;
        loop.runUntil(
            [&] {
                server.output();
                return Clock::now() >= end;
            },
            span + 10s);
    }

    bool waitForLog(const std::string& needle, std::chrono::milliseconds limit = 30s) {
        return loop.runUntil([&] { return server.output().find(needle) != std::string::npos; }, limit);
    }

    // Seconds of media in a finished recording, from its block notification.
    double recordedSeconds(const std::string& name) {
        for (const auto& notification : receiver.ofType("RecordingBlockCreated")) {
            rapidjson::Document block;
            block.Parse(notification.rawData.c_str());
            if (block.IsObject() && block.HasMember("recording_name") && block["recording_name"].IsString() &&
                block["recording_name"].GetString() == name && block.HasMember("duration") &&
                block["duration"].IsUint64())
                return static_cast<double>(block["duration"].GetUint64()) / 1e6;
        }
        return 0;
    }

    std::string aliasUrl() const { return "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/out"; }

    TempDir recordings{"kestrova_swrecordings"};
    TempDir scratch{"kestrova_swrecordings_out"};
    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    MediaServerProcess server;
};

// Camera A, recording R1 (whose "_tr" clip shows a white picture), camera B
// (a second session of the same camera, through a relay that holds back its
// pictures for a while), recording R2 (with a "_tr" clip too); a 2-second
// uploaded clip as master audio and a camera recording as secondary audio,
// both shorter than the run. ffmpeg
// records the switcher's alias for the whole playlist: the result decodes
// without errors as one stream whose video times rise without gaps, the
// white clip plays once, between R1 and camera B, and the output's audio
// carries the master clip's tone and the secondary tone at their set levels
// from start to end. The notifications name each item as it starts.
TEST_F(SwitcherRecordingsTest, PlaylistOfCamerasAndRecordingsPlaysAsOneStream) {
    TestCameraOptions options;
    options.gop = 10; // a key frame every 0.4 s: recordings start at once
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    // A camera of the same format showing a plain white picture.
    TestCameraOptions whiteOptions = options;
    whiteOptions.pattern = "white";
    TestCamera whiteCamera(whiteOptions);
    ASSERT_TRUE(whiteCamera.start()) << whiteCamera.errorOutput();
    PythonPeer relay(loop);
    ASSERT_TRUE(relay.start("rtspHoldRelay.py", {"--target-port", std::to_string(camera.port())}));
    addStream("cam1", camera.url());
    addStream("cam2", "rtsp://127.0.0.1:" + std::to_string(relay.port()) + options.path);
    addStream("white", "rtsp://127.0.0.1:" + std::to_string(whiteCamera.port()) + options.path);
    ASSERT_TRUE(receiver.waitFor("InStreamStart", 3)) << server.output();

    // The master audio: an uploaded clip with a 1000 Hz tone, pushed in as
    // the main application pushes its clips.
    const std::string clip = scratch.file("master.mp4");
    const ProcessResult made = makeTestClip(clip, 2, 1000);
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    auto reply = server.post("/api/alias/add_recording_push",
                             "{\"alias_name\":\"upload\",\"timeout\":30,\"recording_name\":\"master\","
                             "\"stream_name\":\"upload\",\"mip_levels\":[{\"recording_file_path\":\"clips/master.rtp\","
                             "\"recording_segment_duration\":3600}]}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ChildProcess pusher;
    ASSERT_TRUE(
        pusher.start({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "rtsp",
                      "-rtsp_transport", "tcp", "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/upload"}));

    startRecording("cam1", "r1", "clips/r1.rtp");
    startRecording("cam1", "r2", "clips/r2.rtp");
    startRecording("cam1", "secondary", "clips/secondary.rtp");
    startRecording("white", "transition", "clips/r1_tr.rtp");
    ASSERT_TRUE(receiver.waitFor("RecordingBlockStart", 5, 30s)) << server.output() << pusher.standardError();
    pass(2500ms);
    stopRecording("cam1", "r1");
    stopRecording("cam1", "r2");
    stopRecording("cam1", "secondary");
    // The transition clip outlasts the time camera B is held back.
    pass(1500ms);
    stopRecording("white", "transition");
    ASSERT_TRUE(receiver.waitFor("RecordingStop", 5, 30s)) << server.output();
    ASSERT_TRUE(pusher.waitForExit(30s));
    EXPECT_EQ(pusher.exitStatus(), 0) << pusher.standardError();
    const double r1 = recordedSeconds("r1");
    const double r2 = recordedSeconds("r2");
    ASSERT_GT(r1, 1.5);
    ASSERT_GT(r2, 1.5);
    ASSERT_GT(recordedSeconds("transition"), 3.0);
    ASSERT_GT(recordedSeconds("master"), 1.5);
    // R2's transition clip is there too; it must not play.
    std::filesystem::copy_file(recordings.path() + "/clips/r1_tr.rtp", recordings.path() + "/clips/r2_tr.rtp");
    ASSERT_EQ(server.post("/api/stream/remove", "{\"stream_name\":\"white\"}").status, 200);
    whiteCamera.stop();

    reply = server.post("/api/switcher/add",
                        "{\"switcher_name\":\"output0\",\"default_audio_stream\":{\"stream_name\":\"cam1\"}}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    reply = server.post("/api/alias/add_switcher", "{\"alias_name\":\"out\",\"switcher_name\":\"output0\","
                                                   "\"timeout\":0,\"buffer\":false,\"persistent\":true}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Before any playlist: stored, applied by the first item.
    reply = server.post("/api/switcher/set_master_audio", "{\"switcher_name\":\"output0\",\"type\":\"RECORDING\","
                                                          "\"recording_file_path\":\"clips/master.rtp\"}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    constexpr double masterLevel = 0.8;
    constexpr double secondaryLevel = 0.25;
    reply = server.post("/api/switcher/set_secondary_audio",
                        "{\"switcher_name\":\"output0\",\"type\":\"RECORDING\",\"recording_file_path\":"
                        "\"clips/secondary.rtp\",\"secondary_audio_level\":0.25,\"master_audio_level\":0.8}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const size_t notificationsBefore = receiver.all().size();

    // The player asks before anything plays and is answered once the output
    // is ready, so it gets the playlist from its first picture.
    const std::string capture = scratch.file("out.mkv");
    const std::string connected = "TcpServer - new tcp connection";
    const size_t connectionsBefore = countOf(server.output(), connected);
    ChildProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.start({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", aliasUrl(),
                              "-c", "copy", "-y", capture}));
    ASSERT_TRUE(loop.runUntil([&] { return countOf(server.output(), connected) > connectionsBefore; }))
        << server.output();

    // A cut that the machine holds up (the server's threads runnable, not
    // running) leaves a gap of that length, on purpose: the video meets the
    // audio again. That much is the machine's, not the switcher's.
    RunQueueWaits heldUp(server.pid());
    reply = server.post("/api/switcher/playlist_switch",
                        "{\"switcher_name\":\"output0\",\"playlist_name\":\"mixed\",\"play_type\":\"PLAY_ALL\","
                        "\"stream_list\":[" +
                            item("stream_name", "cam1", 2000000) + "," + item("recording_file_path", "clips/r1.rtp") +
                            "," + item("stream_name", "cam2", 2000000) + "," +
                            item("recording_file_path", "clips/r2.rtp") + "]}");
    ASSERT_EQ(reply.status, 200) << reply.body;

    // Camera B's pictures stop late in R1, so its key frame comes only
    // after its pictures pass again: until then the transition clip shows.
    // Stopped for less than the silence limit when R1 ends: a camera silent
    // for longer is lost already, and passed over.
    ASSERT_TRUE(receiver.waitFor("StreamSwitchVideo", 2, 30s)) << server.output();
    pass(std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, r1 - 1.6) * 1000)));
    ::kill(relay.process().pid(), SIGUSR1);
    ASSERT_TRUE(relay.waitFor("HOLD"));
    ASSERT_TRUE(waitForLog("Switcher - switch to the transition clip")) << server.output();
    pass(1000ms);
    ::kill(relay.process().pid(), SIGUSR2);
    ASSERT_TRUE(relay.waitFor("PASS"));
    // R2 ends once and starts again as the last item: the playlist has played.
    ASSERT_TRUE(receiver.waitFor("StreamSwitchVideo", 5, 40s)) << server.output();
    pass(1000ms);
    ffmpeg.sendSignal(SIGINT);
    ASSERT_TRUE(ffmpeg.waitForExit(30s));
    EXPECT_TRUE(ffmpeg.exitedNormally()) << ffmpeg.standardError();
    EXPECT_EQ(ffmpeg.standardError(), "");
    ASSERT_TRUE(receiver.waitFor("OutStreamStop")) << server.output();

    // The whole capture decodes without a complaint. Frames keep their own
    // times: at a cut the output is slewed toward the audio by a fraction of
    // a frame, which a 25 fps time base would round onto each other.
    const auto decoded = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", capture, "-fps_mode",
                                     "passthrough", "-enc_time_base", "-1", "-f", "null", "-"});
    EXPECT_TRUE(decoded.finished && decoded.exitStatus == 0);
    EXPECT_EQ(decoded.standardError, "");

    // Video: times rise from frame to frame, no cut leaves a gap of more than
    // a few frames, and the capture spans the playlist, from its switch to
    // the end of its last item. (ffmpeg places the frames before the first
    // sender report by their RTP times alone and the later ones by the
    // report, so the first frames may lie apart.)
    const auto probe = runProcess({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                   "packet=pts_time", "-of", "csv=p=0", capture});
    const std::vector<double> times = numbersOf(probe.standardOutput);
    ASSERT_GT(times.size(), 100u) << probe.standardError;
    // The frames from here on are placed by the reports.
    const size_t placed = 3;
    double largestGap = 0;
    size_t largestGapAt = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GT(times[i], times[i - 1]) << i;
        if (i > placed && times[i] - times[i - 1] > largestGap) {
            largestGap = times[i] - times[i - 1];
            largestGapAt = i;
        }
    }
    const double machine = std::chrono::duration<double>(heldUp.longestWithin(500ms)).count();
    std::cerr << "largest video gap " << largestGap << " s before frame " << largestGapAt
              << "; the server's threads waited for a CPU up to " << machine << " s within half a second\n";
    EXPECT_LE(largestGap, 3 * frameSeconds + machine) << "before frame " << largestGapAt << " at "
                                            << times[largestGapAt] - times[0] << " s of " << times.back() - times[0]
                                            << " s";
    const auto switches = receiver.ofType("StreamSwitchVideo");
    EXPECT_GE(times.back() - times.front(), static_cast<double>(switches[4].time - switches[0].time) / 1e6);

    // Pictures, 16x12 grey: the white clip is one run of frames, after R1
    // has played and before camera B and R2.
    const auto pictures =
        runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", capture, "-map", "0:v", "-fps_mode",
                    "passthrough", "-enc_time_base", "-1", "-vf", "scale=16:12,format=gray", "-f", "rawvideo", "-"});
    EXPECT_EQ(pictures.standardError, "");
    const size_t pictureSize = 16 * 12;
    ASSERT_EQ(pictures.standardOutput.size() / pictureSize, times.size());
    std::vector<size_t> white;
    for (size_t frame = 0; frame < times.size(); ++frame) {
        double sum = 0;
        for (size_t i = 0; i < pictureSize; ++i)
            sum += static_cast<unsigned char>(pictures.standardOutput[frame * pictureSize + i]);
        const double mean = sum / pictureSize;
        if (mean > 200)
            white.push_back(frame);
        else
            EXPECT_LT(mean, 100) << "frame " << frame;
    }
    ASSERT_GE(white.size(), 5u);
    EXPECT_EQ(white.back() - white.front() + 1, white.size()) << "one run of the clip";
    EXPECT_GE(times[white.front()] - times.front(), r1 - 0.2);
    EXPECT_GE(times.back() - times[white.back()], 2.0 + r2);

    // Audio in pieces of 100 ms: none is silent, and in every half second
    // the master clip's tone and the secondary recording's tone keep their
    // levels. Both clips start again when they end, with a jump of phase
    // that spoils the one piece it falls in; the median of five passes it.
    const auto sound = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", capture, "-map", "0:a", "-ac",
                                   "1", "-ar", "48000", "-f", "f32le", "-"});
    ASSERT_EQ(sound.exitStatus, 0) << sound.standardError;
    const auto channels = audioTest::readF32le(sound.standardOutput, 1);
    const std::vector<float>& samples = channels[0];
    EXPECT_GE(static_cast<double>(samples.size()) / 48000, times.back() - times[placed] - 0.5);
    const size_t piece = 4800;
    const auto medianOf = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    // The mix: two tones of these amplitudes.
    const double master = clipTone * masterLevel;
    const double secondary = cameraTone * secondaryLevel;
    const double mixRms = std::sqrt((master * master + secondary * secondary) / 2);
    for (size_t at = 5 * piece; at + 5 * piece <= samples.size(); at += 5 * piece) {
        SCOPED_TRACE("at " + std::to_string(static_cast<double>(at) / 48000) + " s");
        std::vector<double> masterTone;
        std::vector<double> secondaryTone;
        for (size_t start = at; start < at + 5 * piece; start += piece) {
            EXPECT_GT(audioTest::rms(samples.data() + start, piece), mixRms * 0.6) << "a gap";
            masterTone.push_back(audioTest::toneAmplitude(samples.data() + start, piece, 1000, 48000));
            secondaryTone.push_back(audioTest::toneAmplitude(samples.data() + start, piece, 440, 48000));
        }
        EXPECT_NEAR(medianOf(masterTone), master, master * 0.25);
        EXPECT_NEAR(medianOf(secondaryTone), secondary, secondary * 0.25);
    }
    if (HasFailure()) {
        // What the mixer saw: late or missing input shows here; and each
        // cut, with the gap the server left when a cut came late.
        std::istringstream lines(server.output());
        for (std::string line; std::getline(lines, line);) {
            for (const char* mark : {"PCMMixer", "audio clip end", "set active", "transition clip",
                                     "recording stream finished", "video cut comes", "video jumps"}) {
                if (line.find(mark) != std::string::npos) {
                    std::cerr << line << "\n";
                    break;
                }
            }
        }
    }

    // Notifications: the playlist, then each item's video and the master
    // audio as it starts, no error; the transition clip is no item. The
    // player's start and stop.
    std::vector<NotificationReceiver::Notification> after;
    const auto all = receiver.all();
    after.assign(all.begin() + static_cast<std::ptrdiff_t>(notificationsBefore), all.end());
    std::vector<std::string> video;
    std::vector<std::string> audio;
    std::vector<std::string> playlist;
    for (const auto& notification : after) {
        if (notification.type == "StreamSwitchVideo")
            video.push_back(notification.rawData);
        else if (notification.type == "StreamSwitchAudio")
            audio.push_back(notification.rawData);
        else if (notification.type.rfind("Playlist", 0) == 0)
            playlist.push_back(notification.type + " " + notification.rawData);
        EXPECT_EQ(notification.type.find("Error"), std::string::npos) << notification.rawData;
    }
    ASSERT_GE(playlist.size(), 2u);
    EXPECT_EQ(playlist[0], "PlaylistQueueChange {\"switcher_name\":\"output0\",\"queue\":[]}");
    EXPECT_EQ(playlist[1], "PlaylistSwitch {\"switcher_name\":\"output0\",\"playlist_name\":\"mixed\"}");
    const auto videoOf = [](const char* key, const std::string& value, int index) {
        return "{\"switcher_name\":\"output0\",\"" + std::string(key) + "\":\"" + value +
               "\",\"playlist_name\":\"mixed\",\"playlist_active_stream\":" + std::to_string(index) + "}";
    };
    ASSERT_GE(video.size(), 5u);
    EXPECT_EQ(video[0], videoOf("stream_name", "cam1", 0));
    EXPECT_EQ(video[1], videoOf("recording_file_path", "clips/r1.rtp", 1));
    EXPECT_EQ(video[2], videoOf("stream_name", "cam2", 2));
    for (size_t i = 3; i < video.size(); ++i)
        EXPECT_EQ(video[i], videoOf("recording_file_path", "clips/r2.rtp", 3)) << i;
    EXPECT_EQ(audio.size(), video.size());
    for (const auto& data : audio)
        EXPECT_EQ(data, "{\"switcher_name\":\"output0\",\"recording_file_path\":\"clips/master.rtp\","
                        "\"master_audio\":true}");
    const std::string player = "{\"stream_name\":\"output0\", \"ip\":\"127.0.0.1\"}";
    ASSERT_EQ(receiver.ofType("OutStreamStart").size(), 1u);
    EXPECT_EQ(receiver.ofType("OutStreamStart")[0].rawData, player);
    EXPECT_EQ(receiver.ofType("OutStreamStop")[0].rawData, player);

    const std::string log = server.output();
    EXPECT_EQ(countOf(log, "switch to the transition clip"), 1u);
    EXPECT_NE(log.find("Switcher - audio clip end, play the same file again (clips/master.rtp)"), std::string::npos);
    EXPECT_NE(log.find("Switcher - audio clip end, play the same file again (clips/secondary.rtp)"), std::string::npos);
    EXPECT_TRUE(server.stop()) << server.output();
}

} // namespace
