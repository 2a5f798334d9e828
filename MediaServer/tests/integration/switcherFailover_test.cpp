// The switcher of the real kestrova_ms keeps its output on the air while a
// camera goes down: test cameras pulled as the main application pulls them
// (RTSP tunnelled in HTTP, no keep-alive), a looping playlist over two of
// them, and a player that decodes the output and tells the cameras apart by
// their pictures (one white, one black).
#include "switcher/switcherSourceWatch.h"
#include "testSupport/childProcess.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/pythonPeer.h"
#include "testSupport/rtspTestClient.h"
#include "testSupport/secondsOf.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/textTail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

unsigned occurrences(const std::string& text, const std::string& needle) {
    unsigned count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// A player of the output: ffmpeg decodes the video into 16x16 grey frames
// and the audio into 8 kHz samples, each written out as it comes. The test
// notes when each frame and each piece of audio arrived, and which camera a
// frame shows.
class DecodingPlayer {
public:
    struct Frame {
        Clock::time_point at;
        bool white;
    };

    // timeoutUs: a player that gets nothing for this long ends its session
    // (0: it waits without end).
    explicit DecodingPlayer(const std::string& url, int64_t timeoutUs = 0) {
        std::vector<std::string> input = {"-rtsp_transport", "tcp", "-i", url};
        if (timeoutUs != 0)
            input.insert(input.begin(), {"-timeout", std::to_string(timeoutUs)});
        std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error"};
        argv.insert(argv.end(), input.begin(), input.end());
        argv.insert(argv.end(), {
                                "-map",
                                "0:v",
                                "-vf",
                                "scale=16:16,format=gray",
                                "-fps_mode",
                                "passthrough",
                                "-flush_packets",
                                "1",
                                "-f",
                                "rawvideo",
                                "-y",
                                dir.file("video.raw"),
                                "-map",
                                "0:a",
                                "-ac",
                                "1",
                                "-ar",
                                "8000",
                                "-flush_packets",
                                "1",
                                "-f",
                                "s16le",
                                "-y",
                                dir.file("audio.raw")});
        started = ffmpeg.start(argv);
    }
    ~DecodingPlayer() { ffmpeg.sendSignal(SIGKILL); }

    // Its session goes on (as far as the last poll saw).
    bool running() const { return ffmpeg.running(); }

    // Takes up what was written since the last call.
    void poll() {
        // Its error output is read too: a full pipe would stall it.
        ffmpeg.waitForOutput("\x01", 1ms);
        const auto now = Clock::now();
        std::ifstream video(dir.file("video.raw"), std::ios::binary);
        video.seekg(static_cast<std::streamoff>(frames.size() * frameSize));
        std::string frame(frameSize, '\0');
        while (video.read(frame.data(), static_cast<std::streamsize>(frameSize))) {
            unsigned sum = 0;
            for (char pixel : frame)
                sum += static_cast<unsigned char>(pixel);
            frames.push_back({now, sum / frameSize > 128});
        }
        std::ifstream audio(dir.file("audio.raw"), std::ios::binary | std::ios::ate);
        const auto size = audio ? static_cast<size_t>(audio.tellg()) : 0;
        if (size > audioBytes) {
            audioBytes = size;
            audioArrivals.push_back(now);
        }
    }

    // The frames that arrived from `from` on.
    std::vector<Frame> framesFrom(Clock::time_point from) const {
        std::vector<Frame> result;
        for (const auto& frame : frames) {
            if (frame.at >= from)
                result.push_back(frame);
        }
        return result;
    }

    // The longest time between two arrivals (and from `from` to the first)
    // of frames, or of audio, within [from, to].
    static Clock::duration longestGap(const std::vector<Clock::time_point>& arrivals, Clock::time_point from,
                                      Clock::time_point to) {
        Clock::duration longest{};
        Clock::time_point last = from;
        for (const auto& at : arrivals) {
            if (at < from || at > to)
                continue;
            longest = std::max(longest, at - last);
            last = at;
        }
        return std::max(longest, to - last);
    }
    std::vector<Clock::time_point> frameArrivals() const {
        std::vector<Clock::time_point> result;
        for (const auto& frame : frames)
            result.push_back(frame.at);
        return result;
    }

    bool started = false;
    std::vector<Frame> frames;
    std::vector<Clock::time_point> audioArrivals;

private:
    static constexpr size_t frameSize = 16 * 16;
    TempDir dir{"decodingPlayer"};
    ChildProcess ffmpeg;
    size_t audioBytes = 0;
};

class SwitcherFailoverTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(server.start(receiver.url(), "debug", ",\"stream_switching\":true"));
    }

    void TearDown() override {
        // A camera left stopped would not end on SIGTERM.
        for (const auto& camera : cameras) {
            if (camera->processId() > 0)
                kill(camera->processId(), SIGCONT);
        }
        if (HasFailure())
            std::printf("media server output (end):\n%s\n", tailOf(server.output(), 20000).c_str());
    }

    // camN, with the picture "white" or "black"; its stream is added unless
    // the test adds it itself.
    void addCamera(const std::string& pattern, bool withStream = true) {
        TestCameraOptions options;
        options.pattern = pattern;
        auto camera = std::make_unique<TestCamera>(options);
        ASSERT_TRUE(camera->start()) << camera->errorOutput();
        cameras.push_back(std::move(camera));
        if (withStream)
            addStream(cameras.size() - 1);
    }

    // What the main application asks for: the camera's format in the query,
    // RTSP in HTTP, and no keep-alive (it adds a lost stream again itself).
    void addStream(size_t camera, bool waitForStart = true) {
        const std::string name = "cam" + std::to_string(camera + 1);
        const size_t before = receiver.ofType("InStreamStart").size();
        const auto reply = server.post(
            "/api/stream/add",
            "{\"rtsp_url\":\"" + cameras[camera]->url(true) +
                "?resolution=320x240&h264profile=main&fps=25&compression=30&videokeyframeinterval=25&audio=1\","
                "\"stream_name\":\"" +
                name + "\",\"protocol\":\"http\",\"keep_alive\":false,\"channel\":\"av\"}");
        ASSERT_EQ(reply.status, 200) << reply.body;
        if (waitForStart) {
            ASSERT_TRUE(wait([&] { return receiver.ofType("InStreamStart").size() > before; }, 30s)) << name;
        }
    }

    // A looping playlist of three-second items, then an alias of the output.
    void playLoop(const std::vector<std::string>& names, int64_t timeoutUs = 3000000, const std::string& audio = "") {
        auto reply = server.post("/api/switcher/add",
                                 "{\"switcher_name\":\"output0\",\"default_audio_stream\":{\"stream_name\":\"cam1\"}}");
        ASSERT_EQ(reply.status, 200) << reply.body;
        reply = server.post("/api/alias/add_switcher", "{\"alias_name\":\"out\",\"switcher_name\":\"output0\","
                                                       "\"timeout\":0,\"buffer\":false,\"persistent\":true}");
        ASSERT_EQ(reply.status, 200) << reply.body;
        switchTo("loop", names, timeoutUs, audio);
    }

    // Switches the output to a looping playlist of items of the time-out
    // (µs; 0: an item that never ends), each with its camera's audio or
    // the one that `audio` names.
    void switchTo(const std::string& playlist, const std::vector<std::string>& names, int64_t timeoutUs = 3000000,
                  const std::string& audio = "") {
        std::string items;
        for (const auto& name : names)
            items += std::string(items.empty() ? "" : ",") + "{\"video\":{\"stream_name\":\"" + name +
                     "\"},\"audio\":{\"stream_name\":\"" + (audio.empty() ? name : audio) +
                     "\"},\"timeout\":" + std::to_string(timeoutUs) + "}";
        // The player goes on taking its frames meanwhile: a stall of the
        // output is measured from them.
        const auto reply = server.post("/api/switcher/playlist_switch",
                                       "{\"switcher_name\":\"output0\",\"playlist_name\":\"" + playlist +
                                           "\",\"play_type\":\"PLAY_ALL_LOOP\",\"stream_list\":[" + items + "]}",
                                       [&] {
                                           if (player)
                                               player->poll();
                                       });
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // Runs the loop and the player until the condition holds.
    bool wait(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        return loop.runUntil(
            [&] {
                server.output();
                if (player)
                    player->poll();
                return condition();
            },
            limit);
    }
    void runFor(std::chrono::milliseconds span) {
        const auto until = Clock::now() + span;
        wait([&] { return Clock::now() >= until; }, span + 5s);
    }

    // Starts the player and waits until it decodes.
    void startPlayer(int64_t timeoutUs = 0) {
        player = std::make_unique<DecodingPlayer>(aliasUrl(), timeoutUs);
        ASSERT_TRUE(player->started);
        ASSERT_TRUE(wait([&] { return player->frames.size() >= 25; }, 60s)) << tailOf(server.output());
    }

    // The server's cuts to the camera so far.
    unsigned cutsTo(const std::string& camera) {
        return occurrences(server.output(), "Switcher - set active video stream: " + camera);
    }
    // Waits for the server's next cut to the camera, after the `before`
    // cuts to it (by default those logged so far), and a little after it.
    // The player, which has buffered some of the stream while it started,
    // shows it later. A cut that a switch asks for can be logged before the
    // switch's answer is read: count the cuts before the switch then.
    void waitForCutTo(const std::string& camera, std::optional<unsigned> before = std::nullopt) {
        const unsigned cuts = before.value_or(cutsTo(camera));
        ASSERT_TRUE(wait([&] { return cutsTo(camera) > cuts; }, 30s)) << tailOf(server.output());
        runFor(300ms);
    }

    // Frames of the camera ("white" or not) in [from, to].
    size_t framesOf(bool white, Clock::time_point from, Clock::time_point to = Clock::time_point::max()) const {
        size_t count = 0;
        for (const auto& frame : player->frames)
            count += frame.white == white && frame.at >= from && frame.at <= to;
        return count;
    }

    std::string aliasUrl() const { return "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/out"; }
    bool switcherListed() { return server.post("/api/switcher/list").message == "[{\"switcher_name\":\"output0\"}]"; }

    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    MediaServerProcess server;
    std::vector<std::unique_ptr<TestCamera>> cameras;
    std::unique_ptr<DecodingPlayer> player;
};

// The on-air camera freezes (SIGSTOP: no FIN, no RST, its stream still
// counts as ready). The switcher finds it silent and moves on: the player,
// connected 20 s from the freeze, sees one stall of about the detection
// time and then the other camera, and decodes most of the frames. Once the
// camera runs again it comes back in the playlist's rotation.
TEST_F(SwitcherFailoverTest, FrozenCameraIsLeftAndComesBack) {
    addCamera("white");
    addCamera("black");
    playLoop({"cam1", "cam2"});
    startPlayer();
    waitForCutTo("cam1");

    ASSERT_EQ(kill(cameras[0]->processId(), SIGSTOP), 0);
    const auto frozen = Clock::now();
    runFor(20s);
    const auto frames = player->framesFrom(frozen);
    const auto stall = DecodingPlayer::longestGap(player->frameArrivals(), frozen, frozen + 20s);
    std::printf("frozen camera: %zu of 500 frames in 20 s, longest stall %.2f s\n", frames.size(), secondsOf(stall));
    EXPECT_GE(frames.size(), 300u) << tailOf(server.output());
    // The detection time (2 s), the check's period and the other camera's
    // key frame, with room for a loaded machine.
    EXPECT_LT(stall, 5s);
    // Then only the other camera: the frozen one is tried at its turns and
    // left again without a cut. Its last frames reach the player late.
    EXPECT_EQ(framesOf(true, frozen + 6s, frozen + 20s), 0u);
    // Nor does the audio stop while the frozen camera is tried.
    const auto audioGap = DecodingPlayer::longestGap(player->audioArrivals, frozen + 6s, frozen + 20s);
    std::printf("frozen camera: longest audio gap from 6 s after the freeze %.2f s\n", secondsOf(audioGap));
    EXPECT_LT(audioGap, 2s);
    EXPECT_GE(occurrences(server.output(), "Switcher - video stream \"cam1\" is lost"), 1u);
    EXPECT_TRUE(switcherListed());

    ASSERT_EQ(kill(cameras[0]->processId(), SIGCONT), 0);
    const auto thawed = Clock::now();
    EXPECT_TRUE(wait([&] { return framesOf(true, thawed) >= 25; }, 30s)) << tailOf(server.output());
    std::printf("frozen camera: back on the air %.1f s after SIGCONT\n", secondsOf(Clock::now() - thawed));
    EXPECT_EQ(occurrences(server.output(), "streams are mandatory: close switcher"), 0u);
}

// A camera that finishes its handshake and never sends RTP (a relay holds
// its media back from the start) is switched to as a playlist of its own
// while another camera plays. It is found silent and the cut to it is
// dropped: the output stays on the camera that plays, its pictures never
// stop. When the silent camera's session then ends and its stream is
// removed, the output still plays on; the switcher is never closed.
TEST_F(SwitcherFailoverTest, ACameraThatSendsNothingNeverHoldsTheOutput) {
    addCamera("white");
    TestCameraOptions options;
    options.pattern = "black";
    TestCamera muteCamera(options);
    ASSERT_TRUE(muteCamera.start()) << muteCamera.errorOutput();
    PythonPeer relay(loop);
    ASSERT_TRUE(relay.start("rtspHoldRelay.py", {"--target-port", std::to_string(muteCamera.port())}));
    ASSERT_EQ(kill(relay.process().pid(), SIGUSR1), 0);
    ASSERT_TRUE(relay.waitFor("HOLD"));
    const size_t started = receiver.ofType("InStreamStart").size();
    const auto reply = server.post("/api/stream/add",
                                   "{\"rtsp_url\":\"rtsp://127.0.0.1:" + std::to_string(relay.port()) + options.path +
                                       "\",\"stream_name\":\"mute\",\"protocol\":\"tcp\","
                                       "\"keep_alive\":false,\"channel\":\"av\"}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(wait([&] { return receiver.ofType("InStreamStart").size() > started; }, 30s)) << tailOf(server.output());
    playLoop({"cam1"}, 0);
    startPlayer();

    const auto switched = Clock::now();
    switchTo("mute", {"mute"}, 0);
    // Found silent by the watch, or by the check of the cut that waits for
    // it (the request for its key frame can put it there first).
    ASSERT_TRUE(wait(
        [&] {
            const std::string out = server.output();
            return occurrences(out, "Switcher - video stream \"mute\" is lost") +
                       occurrences(out, "Switcher - video stream \"mute\" that the cut waits for is sending no picture") >
                   0;
        },
        20s))
        << tailOf(server.output());
    runFor(2s);
    const auto stall = DecodingPlayer::longestGap(player->frameArrivals(), switched, Clock::now());
    std::printf("camera that sends nothing: longest stall %.2f s after the switch to it\n", secondsOf(stall));
    EXPECT_LT(stall, 1500ms) << tailOf(server.output());
    EXPECT_EQ(framesOf(false, switched), 0u);

    // Its session ends: the stream goes, the output plays on.
    relay.stop();
    const auto ended = Clock::now();
    runFor(7s);
    const auto after = DecodingPlayer::longestGap(player->frameArrivals(), ended, Clock::now());
    std::printf("camera that sends nothing: longest stall %.2f s after its session ended\n", secondsOf(after));
    EXPECT_LT(after, 1500ms) << tailOf(server.output());
    EXPECT_GE(framesOf(true, ended), 100u);
    EXPECT_TRUE(switcherListed());
    EXPECT_EQ(occurrences(server.output(), "streams are mandatory: close switcher"), 0u);
}

// The on-air camera is killed while the cut to another waits for its key
// frame, which comes only every 10 s (it refuses key-frame requests): the
// pictures pause until that key frame, about 9 s, and go on with the other
// camera; the switcher is not closed for the pause, and the player's
// session goes on.
TEST_F(SwitcherFailoverTest, CameraKilledWhileTheCutWaitsForASlowKeyFrame) {
    addCamera("white");
    TestCameraOptions options;
    options.pattern = "black";
    options.gop = 250;
    options.refuseRenew = true;
    auto slow = std::make_unique<TestCamera>(options);
    ASSERT_TRUE(slow->start()) << slow->errorOutput();
    cameras.push_back(std::move(slow));
    addStream(1);
    playLoop({"cam1"}, 0);
    startPlayer();

    // A cut to cam2 and back shows when its key frames come: the next one
    // is about 10 s after the first cut.
    const unsigned toCam2 = cutsTo("cam2");
    switchTo("slow", {"cam2"}, 0);
    waitForCutTo("cam2", toCam2);
    const auto keyFrame = Clock::now();
    const unsigned toCam1 = cutsTo("cam1");
    switchTo("back", {"cam1"}, 0);
    waitForCutTo("cam1", toCam1);
    switchTo("slow", {"cam2"}, 0);
    ASSERT_TRUE(wait([&] { return receiver.ofType("StreamSwitchVideo").size() >= 4; }, 10s));
    const auto killed = Clock::now();
    ASSERT_EQ(kill(cameras[0]->processId(), SIGKILL), 0);
    cameras[0]->stop();
    const std::string cutToCam2 = "Switcher - set active video stream: cam2";
    ASSERT_TRUE(wait([&] { return occurrences(server.output(), cutToCam2) >= 2; }, 15s)) << tailOf(server.output());
    const auto cut = Clock::now();
    runFor(5s);
    const auto longest = DecodingPlayer::longestGap(player->frameArrivals(), killed, Clock::now());
    std::printf("camera killed while the cut waits for a 10 s key frame (%.2f s after the one before): cut %.2f s "
                "after the kill, longest gap %.2f s\n",
                secondsOf(killed - keyFrame), secondsOf(cut - killed), secondsOf(longest));
    EXPECT_LT(longest, 10s + 1500ms);
    EXPECT_GE(framesOf(false, cut), 75u) << tailOf(server.output());
    EXPECT_TRUE(switcherListed());
    EXPECT_EQ(occurrences(server.output(), "streams are mandatory: close switcher"), 0u);
    EXPECT_EQ(receiver.ofType("OutStreamStop").size(), 0u);
}

struct KillCase {
    const char* name;
    bool onAir;
};

void PrintTo(const KillCase& value, std::ostream* out) {
    *out << value.name;
}

class SwitcherKillTest : public SwitcherFailoverTest, public testing::WithParamInterface<KillCase> {};

// A camera's process is killed: its stream ends at once. Killed on the
// air, the player shows the other camera after a short gap (measured from
// the kill to the first frame of the other camera); killed off the air,
// the player sees no gap at all, its turns are skipped. The switcher is
// never closed, and the camera is back in the rotation once it runs again
// and its stream is added again (as the main application does).
TEST_P(SwitcherKillTest, KilledCameraIsSkipped) {
    const bool onAir = GetParam().onAir;
    addCamera("white");
    addCamera("black");
    playLoop({"cam1", "cam2"});
    // cam1 (white) is killed while the server plays it, or right after its
    // cut to cam2.
    startPlayer();
    waitForCutTo(onAir ? "cam1" : "cam2");
    const int port = cameras[0]->port();
    ASSERT_EQ(kill(cameras[0]->processId(), SIGKILL), 0);
    const auto killed = Clock::now();
    cameras[0]->stop();

    // The player shows the other camera for good: cam1's frames still on
    // their way are behind it.
    runFor(8s);
    const auto since = player->framesFrom(killed);
    const auto lastWhite = std::find_if(since.rbegin(), since.rend(), [](const auto& f) { return f.white; });
    const auto other = lastWhite == since.rend() ? since.begin() : lastWhite.base();
    ASSERT_NE(other, since.end()) << tailOf(server.output());
    const auto gap = other->at - killed;
    const auto longest = DecodingPlayer::longestGap(player->frameArrivals(), killed, Clock::now());
    std::printf("killed %s camera: the other camera for good %.2f s after the kill, longest gap %.2f s\n",
                onAir ? "on-air" : "off-air", secondsOf(gap), secondsOf(longest));
    EXPECT_LT(gap, 15s);
    // Off the air: frames come every 40 ms; a loaded machine's hiccups at most.
    EXPECT_LT(longest, onAir ? 5s : 2s);
    EXPECT_GE(since.end() - other, 150);
    EXPECT_TRUE(switcherListed());
    EXPECT_EQ(occurrences(server.output(), "streams are mandatory: close switcher"), 0u);

    ASSERT_TRUE(cameras[0]->start(port)) << cameras[0]->errorOutput();
    addStream(0);
    const auto back = Clock::now();
    EXPECT_TRUE(wait([&] { return framesOf(true, back) >= 25; }, 30s)) << tailOf(server.output());
}

INSTANTIATE_TEST_SUITE_P(Cameras, SwitcherKillTest, testing::Values(KillCase{"OnAir", true}, KillCase{"OffAir", false}),
                         [](const testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

struct MasterAudioCase {
    const char* name;
    // The camera is killed; else its stream is removed.
    bool killed;
};

void PrintTo(const MasterAudioCase& value, std::ostream* out) {
    *out << value.name;
}

class SwitcherMasterAudioLossTest : public SwitcherFailoverTest, public testing::WithParamInterface<MasterAudioCase> {};

// The master audio comes from a camera that is not in the playlist. When
// it goes (killed, or its stream removed) the output goes on with the
// item's own audio, the picture without a break, warned of once; the
// master audio is taken up again at an item start once its stream is back.
TEST_P(SwitcherMasterAudioLossTest, ItemAudioStandsIn) {
    addCamera("white");
    addCamera("black");
    playLoop({"cam1"});
    auto reply = server.post("/api/switcher/set_master_audio",
                             "{\"switcher_name\":\"output0\",\"type\":\"STREAM\",\"stream_name\":\"cam2\"}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    startPlayer();
    ASSERT_TRUE(wait([&] { return server.output().find("set active audio stream: cam2") != std::string::npos; }, 20s))
        << tailOf(server.output());
    runFor(1s);

    const int port = cameras[1]->port();
    const size_t logBefore = server.output().size();
    const auto lost = Clock::now();
    if (GetParam().killed) {
        ASSERT_EQ(kill(cameras[1]->processId(), SIGKILL), 0);
        cameras[1]->stop();
    } else {
        reply = server.post("/api/stream/remove", "{\"stream_name\":\"cam2\"}");
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    // Two item starts go by meanwhile: each finds the master missing.
    runFor(8s);
    const auto videoGap = DecodingPlayer::longestGap(player->frameArrivals(), lost, Clock::now());
    const auto audioGap = DecodingPlayer::longestGap(player->audioArrivals, lost, Clock::now());
    std::printf("master audio %s: longest gap of video %.2f s, of audio %.2f s\n",
                GetParam().killed ? "killed" : "removed", secondsOf(videoGap), secondsOf(audioGap));
    // A switch's gap, some tenths of a second, with room for a loaded machine.
    EXPECT_LT(videoGap, 2s);
    EXPECT_LT(audioGap, 2s);
    const std::string log = server.output().substr(logBefore);
    EXPECT_EQ(occurrences(log, "Switcher - master audio stream \"cam2\" is not available"), 1u) << tailOf(log);
    EXPECT_GE(occurrences(log, "set active audio stream: cam1"), 1u);
    EXPECT_EQ(occurrences(log, "streams are mandatory: close switcher"), 0u);
    EXPECT_TRUE(switcherListed());

    if (GetParam().killed) {
        ASSERT_TRUE(cameras[1]->start(port)) << cameras[1]->errorOutput();
    }
    const unsigned masterBefore = occurrences(server.output(), "set active audio stream: cam2");
    addStream(1);
    EXPECT_TRUE(wait([&] { return occurrences(server.output(), "set active audio stream: cam2") > masterBefore; }, 20s))
        << tailOf(server.output());
}

INSTANTIATE_TEST_SUITE_P(Streams, SwitcherMasterAudioLossTest,
                         testing::Values(MasterAudioCase{"CameraKilled", true},
                                         MasterAudioCase{"StreamRemoved", false}),
                         [](const testing::TestParamInfo<MasterAudioCase>& info) {
                             return std::string(info.param.name);
                         });

// Cameras that are down while the output is built, or that stay down while
// a playlist names them.
class SwitcherSourcesDownTest : public SwitcherFailoverTest {
protected:
    // StreamSwitchVideo notifications that name the stream.
    size_t switchesTo(const std::string& name) {
        size_t count = 0;
        for (const auto& n : receiver.ofType("StreamSwitchVideo"))
            count += n.rawData.find("\"stream_name\":\"" + name + "\"") != std::string::npos;
        return count;
    }
};

// The playlist's first camera is stopped (SIGSTOP: the connection is
// accepted and nothing answers) when its stream is added and the playlist
// started in one go, as the main application does at its start. The other
// camera is on the output within a few seconds, the switcher is never
// closed, and the first camera is back in the rotation once it runs again.
TEST_F(SwitcherSourcesDownTest, FirstCameraStoppedAtStart) {
    addCamera("white", false);
    addCamera("black", false);
    ASSERT_EQ(kill(cameras[0]->processId(), SIGSTOP), 0);
    const auto start = Clock::now();
    addStream(0, false);
    addStream(1, false);
    playLoop({"cam1", "cam2"});
    ASSERT_TRUE(wait([&] { return server.output().find("set active video stream: cam2") != std::string::npos; }, 30s))
        << tailOf(server.output());
    const auto onAir = Clock::now() - start;
    std::printf("first camera stopped at start: the other camera cut in %.2f s after the start\n", secondsOf(onAir));
    EXPECT_LT(onAir, 10s);
    startPlayer();
    runFor(10s);
    EXPECT_EQ(occurrences(server.output(), "streams are mandatory: close switcher"), 0u);
    // Warned of once: lost after its wait, or refused at once when the
    // playlist came to it after its stream had waited that long.
    EXPECT_EQ(occurrences(server.output(), "Switcher - video stream \"cam1\" is lost") +
                  occurrences(server.output(), "stream \"cam1\" is not ready yet"),
              1u)
        << tailOf(server.output());
    EXPECT_TRUE(switcherListed());

    ASSERT_EQ(kill(cameras[0]->processId(), SIGCONT), 0);
    const auto resumed = Clock::now();
    EXPECT_TRUE(wait([&] { return framesOf(true, resumed) >= 25; }, 30s)) << tailOf(server.output());
    std::printf("first camera stopped at start: on the air %.1f s after SIGCONT\n", secondsOf(Clock::now() - resumed));
}

struct FrozenLoopCase {
    const char* name;
    // How long the cameras have been frozen when the playlist is switched
    // to them.
    std::chrono::seconds frozenFor;
    // Each is tried once at most when it froze only just before (the
    // second one is found silent already when the first one's loss moves the
    // playlist on); not at all when it had sent nothing for longer than the
    // silence limit.
    size_t maxSwitchesEach;
};

void PrintTo(const FrozenLoopCase& value, std::ostream* out) {
    *out << value.name;
}

class SwitcherFrozenLoopTest : public SwitcherSourcesDownTest, public testing::WithParamInterface<FrozenLoopCase> {};

// A looping playlist of two frozen cameras, switched to while a healthy
// camera plays: each is warned of once at most, then rests; no more switch
// notifications for them than the case allows; the healthy camera stays on
// the air without a stall. When one runs again, the playlist switches to it.
TEST_P(SwitcherFrozenLoopTest, HealthyCameraStaysOnAir) {
    addCamera("white");
    addCamera("black");
    addCamera("black");
    playLoop({"cam1"});
    startPlayer();
    ASSERT_EQ(kill(cameras[1]->processId(), SIGSTOP), 0);
    ASSERT_EQ(kill(cameras[2]->processId(), SIGSTOP), 0);
    runFor(GetParam().frozenFor);
    const size_t logBefore = server.output().size();
    const auto switched = Clock::now();
    switchTo("frozen", {"cam2", "cam3"});
    runFor(30s);
    const std::string log = server.output().substr(logBefore);
    const auto stall = DecodingPlayer::longestGap(player->frameArrivals(), switched, Clock::now());
    std::printf("loop of frozen cameras (%s): %zu frames of the healthy camera in 30 s, longest stall %.2f s, "
                "%zu and %zu switches to the frozen ones\n",
                GetParam().name, framesOf(true, switched), secondsOf(stall), switchesTo("cam2"), switchesTo("cam3"));
    EXPECT_LT(stall, 2s);
    EXPECT_GE(framesOf(true, switched), 500u);
    EXPECT_EQ(framesOf(false, switched), 0u);
    EXPECT_LE(occurrences(log, "Switcher - video stream \"cam2\" is lost"), 1u) << tailOf(log);
    EXPECT_LE(occurrences(log, "Switcher - video stream \"cam3\" is lost"), 1u) << tailOf(log);
    EXPECT_LE(switchesTo("cam2"), GetParam().maxSwitchesEach);
    EXPECT_LE(switchesTo("cam3"), GetParam().maxSwitchesEach);
    EXPECT_EQ(occurrences(log, "streams are mandatory: close switcher"), 0u);

    ASSERT_EQ(kill(cameras[1]->processId(), SIGCONT), 0);
    const auto resumed = Clock::now();
    EXPECT_TRUE(wait([&] { return framesOf(false, resumed) >= 25; }, 30s)) << tailOf(server.output());
    std::printf("loop of frozen cameras (%s): the resumed one on the air %.1f s after SIGCONT\n", GetParam().name,
                secondsOf(Clock::now() - resumed));
}

INSTANTIATE_TEST_SUITE_P(Cameras, SwitcherFrozenLoopTest,
                         testing::Values(FrozenLoopCase{"FrozenJustBefore", 0s, 1},
                                         FrozenLoopCase{"FrozenLongBefore", 5s, 0}),
                         [](const testing::TestParamInfo<FrozenLoopCase>& info) {
                             return std::string(info.param.name);
                         });

// A secondary audio set together with its stream, which still connects,
// while an item that never ends plays: it joins the mix as soon as its
// stream is ready, without a warning.
TEST_F(SwitcherSourcesDownTest, SecondaryAudioJoinsOnceItsStreamIsReady) {
    addCamera("white");
    addCamera("black", false);
    playLoop({"cam1"});
    switchTo("endless", {"cam1"}, 0);
    startPlayer();
    const size_t logBefore = server.output().size();
    const auto set = Clock::now();
    addStream(1, false);
    const auto reply = server.post("/api/switcher/set_secondary_audio",
                                   "{\"switcher_name\":\"output0\",\"type\":\"STREAM\",\"stream_name\":\"cam2\"}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(wait(
        [&] { return server.output().find("set active secondary audio stream: cam2", logBefore) != std::string::npos; },
        20s))
        << tailOf(server.output());
    const auto joined = Clock::now() - set;
    std::printf("secondary audio: in the mix %.2f s after it was set with its stream\n", secondsOf(joined));
    EXPECT_LT(joined, 5s);
    EXPECT_EQ(server.output().find("is not available", logBefore), std::string::npos) << tailOf(server.output());
}

// Cameras stopped (SIGSTOP: connections accepted, nothing answers) ahead
// of a healthy one in a looping playlist, their streams added and the
// playlist started in one go as the main application does at its start:
// they are waited for side by side, so the healthy camera is on the output
// after one wait and a key frame, however many are down ahead of it, and
// the data watchdog never closes the switcher meanwhile.
TEST_F(SwitcherSourcesDownTest, CamerasDownAheadOfAHealthyOne) {
    for (int i = 0; i < 4; ++i)
        addCamera(i == 3 ? "white" : "black", false);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(kill(cameras[static_cast<size_t>(i)]->processId(), SIGSTOP), 0);
    const auto start = Clock::now();
    for (size_t i = 0; i < 4; ++i)
        addStream(i, false);
    playLoop({"cam1", "cam2", "cam3", "cam4"});
    ASSERT_TRUE(wait([&] { return server.output().find("set active video stream: cam4") != std::string::npos; }, 30s))
        << tailOf(server.output());
    const auto onAir = Clock::now() - start;
    std::printf("three cameras down ahead: the fourth cut in %.2f s after the start\n", secondsOf(onAir));
    // One wait (2 s), the check's period and a key frame, with room for a
    // loaded machine's slow handshakes; each wait in turn took 2.25 s more
    // per camera, and the watchdog closed the switcher before the fourth.
    EXPECT_LT(onAir, 10s);
    startPlayer();
    const auto played = Clock::now();
    runFor(4s);
    EXPECT_GE(framesOf(true, played), 50u);
    EXPECT_EQ(occurrences(server.output(), "streams are mandatory: close switcher"), 0u) << tailOf(server.output());
    EXPECT_TRUE(switcherListed());
}

struct LostTwiceCase {
    const char* name;
    // The camera's process is killed; else it is stopped (SIGSTOP).
    bool killed;
};

void PrintTo(const LostTwiceCase& value, std::ostream* out) {
    *out << value.name;
}

class SwitcherLostCameraItemsTest : public SwitcherSourcesDownTest,
                                    public testing::WithParamInterface<LostTwiceCase> {};

// A playlist that names the on-air camera twice in a row (two presets of
// one camera), then another: the camera goes down while its first item
// plays. The playlist passes over its second item too and the other camera
// is on the output within a detection and a key frame; the switcher is
// never closed and the playlist stays the current one.
TEST_P(SwitcherLostCameraItemsTest, OtherCameraFollows) {
    addCamera("white");
    addCamera("black");
    playLoop({"cam1", "cam1", "cam2"}, 60000000);
    startPlayer();
    ASSERT_TRUE(wait([&] { return framesOf(true, Clock::now() - 1s) >= 10; }, 20s)) << tailOf(server.output());
    const size_t logBefore = server.output().size();
    const auto down = Clock::now();
    if (GetParam().killed) {
        ASSERT_EQ(kill(cameras[0]->processId(), SIGKILL), 0);
        cameras[0]->stop();
    } else {
        ASSERT_EQ(kill(cameras[0]->processId(), SIGSTOP), 0);
    }
    EXPECT_TRUE(wait(
        [&] { return server.output().find("set active video stream: cam2", logBefore) != std::string::npos; }, 20s))
        << tailOf(server.output());
    const auto cut = Clock::now() - down;
    std::printf("camera named twice %s: the other camera cut in %.2f s after\n", GetParam().name, secondsOf(cut));
    // The silence limit (2 s) or a closed stream, the check's period, a
    // key frame asked for at the switch.
    EXPECT_LT(cut, 3s);
    runFor(6s);
    const std::string log = server.output().substr(logBefore);
    EXPECT_EQ(log.find("no other stream of the playlist can follow"), std::string::npos) << tailOf(log);
    EXPECT_EQ(occurrences(log, "streams are mandatory: close switcher"), 0u);
    EXPECT_GE(framesOf(false, down + cut + 1s), 50u);
    EXPECT_TRUE(switcherListed());
    // The switch was reported as the playlist's own item.
    const auto switches = receiver.ofType("StreamSwitchVideo");
    ASSERT_FALSE(switches.empty());
    EXPECT_NE(switches.back().rawData.find("\"stream_name\":\"cam2\",\"playlist_name\":\"loop\",\"playlist_active_"
                                          "stream\":2"),
              std::string::npos)
        << switches.back().rawData;
}

INSTANTIATE_TEST_SUITE_P(Cameras, SwitcherLostCameraItemsTest,
                         testing::Values(LostTwiceCase{"Stopped", false}, LostTwiceCase{"Killed", true}),
                         [](const testing::TestParamInfo<LostTwiceCase>& info) {
                             return std::string(info.param.name);
                         });

// An item shows cam2 with the audio of cam3, which is stopped when the
// output is built: cam2's picture plays at once with the default audio
// (cam1's), and cam3's audio joins once it runs again.
TEST_F(SwitcherSourcesDownTest, ItemAudioDownAtStartNeverHoldsThePicture) {
    addCamera("white", false);
    addCamera("black", false);
    addCamera("white", false);
    ASSERT_EQ(kill(cameras[2]->processId(), SIGSTOP), 0);
    const auto start = Clock::now();
    for (size_t i = 0; i < 3; ++i)
        addStream(i, false);
    playLoop({"cam2"}, 0, "cam3");
    ASSERT_TRUE(wait([&] { return server.output().find("set active video stream: cam2") != std::string::npos; }, 30s))
        << tailOf(server.output());
    const auto onAir = Clock::now() - start;
    std::printf("item audio down at start: the picture cut in %.2f s after the start\n", secondsOf(onAir));
    EXPECT_LT(onAir, 10s);
    startPlayer();
    const auto played = Clock::now();
    runFor(3s);
    EXPECT_GE(framesOf(false, played), 40u);
    EXPECT_FALSE(player->audioArrivals.empty());
    EXPECT_NE(server.output().find("set active audio stream: cam1"), std::string::npos) << tailOf(server.output());
    EXPECT_EQ(occurrences(server.output(), "streams are mandatory: close switcher"), 0u);

    ASSERT_EQ(kill(cameras[2]->processId(), SIGCONT), 0);
    const auto resumed = Clock::now();
    EXPECT_TRUE(wait([&] { return server.output().find("set active audio stream: cam3") != std::string::npos; }, 30s))
        << tailOf(server.output());
    std::printf("item audio down at start: its audio joined %.2f s after SIGCONT\n",
                secondsOf(Clock::now() - resumed));
    runFor(2s);
    const auto audioGap = DecodingPlayer::longestGap(player->audioArrivals, resumed, Clock::now());
    EXPECT_LT(audioGap, 2s);
    EXPECT_TRUE(switcherListed());
}

// Cameras of the playing playlist that come back, or keep the output
// waiting for a key frame, while the camera on air dies. The player ends its
// session when it gets nothing for 5 s, as the main application's does: it
// must keep one session throughout.
class SwitcherComebackTest : public SwitcherSourcesDownTest {
protected:
    static constexpr int64_t kPlayerTimeoutUs = 5000000;

    // The time from `from` to the first black picture (a camera other than
    // cam1) that reached the player from `after` on; the whole wait when
    // none comes within `limit`, which fails the test.
    Clock::duration timeToPicture(Clock::time_point from, Clock::time_point after,
                                  std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto firstFrame = [&]() -> std::optional<Clock::time_point> {
            for (const auto& frame : player->frames) {
                if (!frame.white && frame.at >= after)
                    return frame.at;
            }
            return std::nullopt;
        };
        EXPECT_TRUE(wait([&] { return firstFrame().has_value(); }, limit)) << tailOf(server.output());
        return firstFrame().value_or(Clock::now()) - from;
    }
    // The output plays on for `span` from the picture at `onAir`: a frame
    // every 40 ms, less the first second and a second of slack, in one
    // player session.
    void expectPlaysOn(Clock::time_point onAir, std::chrono::seconds span) {
        runFor(span);
        EXPECT_GE(framesOf(false, onAir + std::chrono::seconds(1)), static_cast<size_t>((span.count() - 2) * 25));
        expectOneSession();
    }
    // The output played on without a close, in one player session.
    void expectOneSession() {
        EXPECT_EQ(occurrences(server.output(), "streams are mandatory: close switcher"), 0u) << tailOf(server.output());
        EXPECT_TRUE(switcherListed());
        EXPECT_TRUE(player->running()) << "the player's session ended";
        EXPECT_EQ(receiver.ofType("OutStreamStop").size(), 0u);
    }
};

// cam1 on air, cam2 next in a looping playlist of endless items. cam2's
// process is killed and started again on its port 4 s later; cam1 is killed
// 0.2 s after cam2 listens again, and cam2's stream is added again a second
// later (as the main application does at its next pass). Nothing can play
// at cam1's death: the playlist waits with the output on its last picture,
// and cam2 is taken once it can play, within 3 s of cam1's death plus its
// connect time (from the death to its stream's start).
TEST_F(SwitcherComebackTest, RestartedCameraIsTakenWhenTheCameraOnAirDies) {
    addCamera("white");
    addCamera("black");
    playLoop({"cam1", "cam2"}, 0);
    startPlayer(kPlayerTimeoutUs);
    const int port = cameras[1]->port();
    ASSERT_EQ(kill(cameras[1]->processId(), SIGKILL), 0);
    cameras[1]->stop();
    runFor(4s);
    ASSERT_TRUE(cameras[1]->start(port)) << cameras[1]->errorOutput();
    const auto listens = Clock::now();
    wait([&] { return Clock::now() >= listens + 200ms; }, 5s);
    ASSERT_EQ(kill(cameras[0]->processId(), SIGKILL), 0);
    const auto killed = Clock::now();
    cameras[0]->stop();
    wait([&] { return Clock::now() >= killed + 1s; }, 5s);
    addStream(1);
    const auto connect = Clock::now() - killed;
    const auto onAir = timeToPicture(killed, killed);
    std::printf("camera restarted 0.2 s before the one on air died, its stream started %.2f s after the death: on "
                "the air %.2f s after the death\n",
                secondsOf(connect), secondsOf(onAir));
    EXPECT_LT(onAir, 3s + connect);
    expectPlaysOn(killed + onAir, 6s);
}

// cam1 on air freezes (SIGSTOP) while cam2, the other camera of the
// playlist, is down and not on the server; cam2 runs again and its stream
// is added again 5.5 s after the freeze, as the main application does at
// its next pass. The playlist waits with the output on cam1's last picture
// (both tracks paused: cam1's audio stopped with its pictures), and cam2 is
// taken within 3 s of its stream's start; the switcher is never closed.
TEST_F(SwitcherComebackTest, CameraAddedAgainWhileTheOneOnAirIsFrozen) {
    addCamera("white");
    addCamera("black");
    playLoop({"cam1", "cam2"}, 0);
    startPlayer(kPlayerTimeoutUs);
    const int port = cameras[1]->port();
    ASSERT_EQ(kill(cameras[1]->processId(), SIGKILL), 0);
    cameras[1]->stop();
    ASSERT_TRUE(wait([&] { return !receiver.ofType("InStreamStop").empty(); }, 10s)) << tailOf(server.output());
    ASSERT_EQ(kill(cameras[0]->processId(), SIGSTOP), 0);
    const auto frozen = Clock::now();
    ASSERT_TRUE(cameras[1]->start(port)) << cameras[1]->errorOutput();
    wait([&] { return Clock::now() >= frozen + 5500ms; }, 10s);
    addStream(1);
    const auto started = Clock::now();
    const auto onAir = timeToPicture(started, started);
    std::printf("camera on air frozen, the other added again 5.5 s later: on the air %.2f s after its stream "
                "started\n",
                secondsOf(onAir));
    EXPECT_LT(onAir, 3s);
    expectPlaysOn(started + onAir, 6s);
}

// cam2 is stopped (SIGSTOP) for 2.5 s; cam1, on air, is killed 2 s into it.
// Nothing can play then: the playlist waits, cam2 is tried and rests, and
// is taken once it sends again, within 3 s of cam1's death.
TEST_F(SwitcherComebackTest, StoppedCameraIsTakenWhenItContinues) {
    addCamera("white");
    addCamera("black");
    playLoop({"cam1", "cam2"}, 0);
    startPlayer(kPlayerTimeoutUs);
    ASSERT_EQ(kill(cameras[1]->processId(), SIGSTOP), 0);
    runFor(2s);
    ASSERT_EQ(kill(cameras[0]->processId(), SIGKILL), 0);
    const auto killed = Clock::now();
    cameras[0]->stop();
    wait([&] { return Clock::now() >= killed + 500ms; }, 5s);
    ASSERT_EQ(kill(cameras[1]->processId(), SIGCONT), 0);
    const auto onAir = timeToPicture(killed, killed);
    std::printf("camera stopped 2.5 s, the one on air killed 2 s into it: on the air %.2f s after the death\n",
                secondsOf(onAir));
    EXPECT_LT(onAir, 3s);
    expectPlaysOn(killed + onAir, 6s);
}

// A glitch takes the three cameras of a looping playlist at once: cam1 on
// air and cam3 are killed, cam2 is stopped. They come back in another
// order: cam3 is started again after 3 s (the playlist waits by then) and
// its stream added again, cam2 continues 8 s after the glitch, cam1 stays
// down. cam3 is taken first, within 3 s of its stream's start; the output
// is never closed.
TEST_F(SwitcherComebackTest, CamerasBackInAnotherOrder) {
    addCamera("white");
    addCamera("black");
    addCamera("black");
    playLoop({"cam1", "cam2", "cam3"}, 0);
    startPlayer(kPlayerTimeoutUs);
    const int port = cameras[2]->port();
    ASSERT_EQ(kill(cameras[1]->processId(), SIGSTOP), 0);
    ASSERT_EQ(kill(cameras[0]->processId(), SIGKILL), 0);
    ASSERT_EQ(kill(cameras[2]->processId(), SIGKILL), 0);
    const auto down = Clock::now();
    cameras[0]->stop();
    cameras[2]->stop();
    wait([&] { return Clock::now() >= down + 3s; }, 5s);
    ASSERT_TRUE(cameras[2]->start(port)) << cameras[2]->errorOutput();
    addStream(2);
    const auto started = Clock::now();
    const std::string cutToCam3 = "Switcher - set active video stream: cam3";
    EXPECT_TRUE(wait([&] { return Clock::now() >= down + 8s; }, 20s));
    ASSERT_EQ(kill(cameras[1]->processId(), SIGCONT), 0);
    EXPECT_GT(occurrences(server.output(), cutToCam3), 0u) << tailOf(server.output());
    const auto onAir = timeToPicture(started, started);
    std::printf("three cameras down at once, back in another order: cam3 on the air %.2f s after its stream "
                "started (%.2f s after the glitch)\n",
                secondsOf(onAir), secondsOf(started + onAir - down));
    EXPECT_LT(onAir, 3s);
    EXPECT_EQ(occurrences(server.output(), "Switcher - set active video stream: cam2"), 0u)
        << "cam3 came back first and plays";
    expectPlaysOn(started + onAir, 6s);
}

// cam1 plays; the operator switches to a playlist [cam2, cam3] that does not
// loop: cam2 gives a key frame every 40 s and refuses key-frame requests,
// cam3 is healthy. cam1 is killed 1 s after the switch: the pictures pause
// for the key-frame wait at most, then the cut to cam2 is dropped and cam3
// is on the air, within the wait plus 3 s of cam1's death; the player's
// session outlasts the pause.
TEST_F(SwitcherComebackTest, SlowKeyFramesGiveWayToAHealthyCamera) {
    addCamera("white");
    TestCameraOptions options;
    options.pattern = "black";
    options.gop = 1000;
    options.refuseRenew = true;
    auto slow = std::make_unique<TestCamera>(options);
    ASSERT_TRUE(slow->start()) << slow->errorOutput();
    cameras.push_back(std::move(slow));
    addStream(1);
    addCamera("black");
    playLoop({"cam1"}, 0);
    startPlayer(kPlayerTimeoutUs);
    const auto reply = server.post(
        "/api/switcher/playlist_switch",
        "{\"switcher_name\":\"output0\",\"playlist_name\":\"p2\",\"play_type\":\"PLAY_ALL\",\"stream_list\":["
        "{\"video\":{\"stream_name\":\"cam2\"},\"audio\":{\"stream_name\":\"cam2\"},\"timeout\":0},"
        "{\"video\":{\"stream_name\":\"cam3\"},\"audio\":{\"stream_name\":\"cam3\"},\"timeout\":0}]}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    runFor(1s);
    ASSERT_EQ(occurrences(server.output(), "Switcher - set active video stream: cam2"), 0u)
        << "cam2 gave a key frame at once: start again";
    ASSERT_EQ(kill(cameras[0]->processId(), SIGKILL), 0);
    const auto killed = Clock::now();
    cameras[0]->stop();
    const std::string cutToCam3 = "Switcher - set active video stream: cam3";
    EXPECT_TRUE(wait([&] { return occurrences(server.output(), cutToCam3) > 0; }, 30s)) << tailOf(server.output());
    // cam1's last frames reach the player shortly after its death.
    const auto onAir = timeToPicture(killed, killed + 2s, 10s);
    std::printf("camera on air killed while the cut waits for a 40 s key frame: a healthy camera on the air %.2f s "
                "after the death\n",
                secondsOf(onAir));
    EXPECT_LT(onAir, std::chrono::microseconds(SwitcherSourceWatch::keyFrameWaitUs) + 3s);
    EXPECT_NE(server.output().find("\"cam2\" that the cut waits for is without a key frame in time"), std::string::npos)
        << tailOf(server.output());
    expectPlaysOn(killed + onAir, 4s);
}

// Both cameras of a looping playlist are killed: the output pauses on its
// last picture and sends a sender report of each track once a second, so
// that players keep their sessions. A raw player reads two of a track's
// reports 2 s apart: each tells the wall-clock time it was sent at, so their
// NTP times lie as far apart as their arrivals (within 0.2 s), the later one
// within half a second of the player's own clock, and their RTP times as far
// apart as the NTP times at the track's clock.
TEST_F(SwitcherSourcesDownTest, SenderReportsOfAPauseTellTheTimeTheyAreSent) {
    addCamera("white");
    addCamera("black");
    playLoop({"cam1", "cam2"}, 0);
    RtspTestClient reader(loop);
    ASSERT_TRUE(reader.connect(server.rtspPort()));
    ASSERT_TRUE(reader.play(aliasUrl(), "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3"));
    RtspTestClient::Reply playReply;
    ASSERT_TRUE(reader.readReply(playReply));
    ASSERT_EQ(playReply.status, 200) << playReply.head;

    struct Arrival {
        Clock::time_point at;
        int64_t wallUs;
        RtspTestClient::Frame frame;
    };
    std::vector<Arrival> arrivals;
    const auto readUntil = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        while (!done() && Clock::now() < end) {
            RtspTestClient::Frame frame;
            if (reader.readFrame(frame, 100ms))
                arrivals.push_back({Clock::now(),
                                    std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count(),
                                    frame});
        }
        return done();
    };
    const auto rtpPackets = [&] {
        return std::count_if(arrivals.begin(), arrivals.end(), [](const Arrival& a) { return a.frame.channel == 0; });
    };
    ASSERT_TRUE(readUntil([&] { return rtpPackets() >= 100; }, 30s)) << tailOf(server.output());

    for (const auto& camera : cameras) {
        ASSERT_EQ(kill(camera->processId(), SIGKILL), 0);
        camera->stop();
    }
    const auto killed = Clock::now();
    ASSERT_TRUE(readUntil([&] { return Clock::now() >= killed + 7s; }, 10s));
    Clock::time_point lastMedia{};
    for (const Arrival& a : arrivals)
        if (a.frame.channel % 2 == 0)
            lastMedia = a.at;
    ASSERT_LT(lastMedia, killed + 3s) << "the output did not pause";

    const auto word = [](const std::string& bytes, size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
    };
    // NTP time in microseconds since 1970.
    const auto ntpUs = [&](const std::string& report) {
        const int64_t seconds = static_cast<int64_t>(word(report, 8)) - 2208988800LL;
        return seconds * 1000000 + static_cast<int64_t>((static_cast<uint64_t>(word(report, 12)) * 1000000) >> 32);
    };
    // The camera's clocks: 90 kHz video, 48 kHz audio.
    const int64_t clockRates[2] = {90000, 48000};
    for (uint8_t channel : {1, 3}) {
        std::vector<const Arrival*> reports;
        for (const Arrival& a : arrivals)
            if (a.frame.channel == channel && a.frame.rtcpType() == 200 && a.frame.packet.size() >= 20 &&
                a.at > lastMedia)
                reports.push_back(&a);
        // The two read closest to 2 s apart (the switcher looks about every
        // quarter of a second whether one is due).
        const Arrival* first = nullptr;
        const Arrival* second = nullptr;
        for (size_t i = 0; i < reports.size(); ++i)
            for (size_t j = i + 1; j < reports.size(); ++j)
                if (!first || std::abs(secondsOf(reports[j]->at - reports[i]->at) - 2) <
                                  std::abs(secondsOf(second->at - first->at) - 2)) {
                    first = reports[i];
                    second = reports[j];
                }
        ASSERT_NE(second, nullptr) << reports.size() << " reports in the pause on channel " << int(channel);
        const double apart = secondsOf(second->at - first->at);
        const double ntpApart = static_cast<double>(ntpUs(second->frame.packet) - ntpUs(first->frame.packet)) / 1e6;
        const double rtpApart =
            static_cast<double>(static_cast<int32_t>(word(second->frame.packet, 16) - word(first->frame.packet, 16))) /
            static_cast<double>(clockRates[channel / 2]);
        const double late = static_cast<double>(second->wallUs - ntpUs(second->frame.packet)) / 1e6;
        std::printf("pause, channel %d: two reports read %.2f s apart, NTP times %.3f s apart, RTP times %.3f s; the "
                    "later read %.3f s after its NTP time\n",
                    channel, apart, ntpApart, rtpApart, late);
        EXPECT_NEAR(apart, 2.0, 0.6);
        EXPECT_NEAR(ntpApart, apart, 0.2);
        EXPECT_NEAR(rtpApart, ntpApart, 0.01);
        EXPECT_NEAR(late, 0.0, 0.5);
    }
}

// The operator's playlist [cam1 3 s, cam2 endless] does not loop; cam3, the
// camera of the playlist queued after it, is killed before it is queued;
// then cam2, on air, is killed. The queued playlist cannot start, so it is
// no way on: the playing one waits and tries its cameras, and cam1's
// picture is back within 4 s of cam2's death. The queued playlist is kept,
// and cam3 is on the air within 8 s of its restart; the switcher is never
// closed and the player keeps its session.
TEST_F(SwitcherComebackTest, QueuedPlaylistWhoseCameraIsDownIsKeptWhileThePlayingOneWaits) {
    addCamera("white");
    addCamera("black");
    addCamera("black");
    playLoop({"cam1"}, 0);
    startPlayer(kPlayerTimeoutUs);
    const auto post = [&](const std::string& route, const std::string& playlist, const std::string& playType,
                          const std::string& items) {
        const auto reply = server.post("/api/switcher/" + route, "{\"switcher_name\":\"output0\",\"playlist_name\":\"" +
                                                                      playlist + "\",\"play_type\":\"" + playType +
                                                                      "\",\"stream_list\":[" + items + "]}");
        ASSERT_EQ(reply.status, 200) << reply.body;
    };
    const auto item = [](const std::string& camera, int64_t timeoutUs) {
        return "{\"video\":{\"stream_name\":\"" + camera + "\"},\"audio\":{\"stream_name\":\"" + camera +
               "\"},\"timeout\":" + std::to_string(timeoutUs) + "}";
    };
    post("playlist_switch", "op", "PLAY_ALL", item("cam1", 3000000) + "," + item("cam2", 0));
    ASSERT_TRUE(wait([&] { return occurrences(server.output(), "Switcher - set active video stream: cam2") > 0; },
                     15s))
        << tailOf(server.output());
    const int port = cameras[2]->port();
    ASSERT_EQ(kill(cameras[2]->processId(), SIGKILL), 0);
    cameras[2]->stop();
    post("playlist_queue_push", "nxt", "PLAY_ALL_LOOP", item("cam3", 0));
    runFor(1s);
    ASSERT_EQ(kill(cameras[1]->processId(), SIGKILL), 0);
    const auto killed = Clock::now();
    cameras[1]->stop();
    // cam2's last frames reach the player shortly after its death.
    const auto after = killed + 1s;
    EXPECT_TRUE(wait([&] { return framesOf(true, after) > 0; }, 10s)) << tailOf(server.output());
    const auto firstWhite = [&] {
        for (const auto& frame : player->frames) {
            if (frame.white && frame.at >= after)
                return frame.at;
        }
        return Clock::now();
    }();
    std::printf("last item of a playlist killed while the queued playlist's camera is down: the playlist's first "
                "camera on the air %.2f s after the death\n",
                secondsOf(firstWhite - killed));
    EXPECT_LT(firstWhite - killed, 4s);
    runFor(4s);
    EXPECT_EQ(server.post("/api/switcher/playlist_queue_list", "{\"switcher_name\":\"output0\"}").message,
              "[\"nxt\"]");
    ASSERT_TRUE(cameras[2]->start(port)) << cameras[2]->errorOutput();
    const auto restarted = Clock::now();
    addStream(2);
    const auto onAir = timeToPicture(restarted, restarted);
    std::printf("the queued playlist's camera restarted: on the air %.2f s after its restart\n", secondsOf(onAir));
    EXPECT_LT(onAir, 8s);
    expectPlaysOn(restarted + onAir, 4s);
}

// cam1 on air, cam2 next in a looping playlist of endless items; cam1's
// video stops while its session and audio go on (its encoder hangs). Its
// audio does not keep its picture: cam2 is on the air within 4 s, the
// switcher is never closed and the player keeps its session. Once cam1's
// video comes back, a playlist of it plays it again.
TEST_F(SwitcherComebackTest, CameraWhoseVideoStopsWhileItsAudioGoesOnGivesWay) {
    TestCameraOptions options;
    options.pattern = "white";
    options.videoValve = true;
    auto valved = std::make_unique<TestCamera>(options);
    ASSERT_TRUE(valved->start()) << valved->errorOutput();
    cameras.push_back(std::move(valved));
    addStream(0);
    addCamera("black");
    playLoop({"cam1", "cam2"}, 0);
    startPlayer(kPlayerTimeoutUs);
    ASSERT_TRUE(cameras[0]->stopMedia(true));
    const auto stopped = Clock::now();
    const auto onAir = timeToPicture(stopped, stopped);
    std::printf("the video of the camera on air stopped, its audio going on: the next camera on the air %.2f s "
                "after\n",
                secondsOf(onAir));
    EXPECT_LT(onAir, 4s);
    expectPlaysOn(stopped + onAir, 4s);
    ASSERT_TRUE(cameras[0]->stopMedia(false));
    switchTo("p1", {"cam1"}, 0);
    const auto back = Clock::now();
    EXPECT_TRUE(wait([&] { return framesOf(true, back + 1s) > 0; }, 10s)) << tailOf(server.output());
    expectOneSession();
}

} // namespace
