// Audio pushed over a WebSocket (sub-protocol "audio-push") into a switcher
// of the real kestrova_ms: a test camera as master audio, WebM/Opus and raw
// PCM tones made by ffmpeg sent by the Python websockets client in random
// chunk sizes, the output's level measured from ffmpeg playing the switcher.
#include "testSupport/childProcess.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/countOf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// "push" is the push-audio alias that SetUp registers. The name is taken once per connection; a
// repeat is logged as an unknown message type.
const std::string aliasMessage = "{\"type\":\"ALIAS_NAME\",\"data\":\"push\"}";
// Silencing the master leaves the pushed tone alone in the output, so its level can be measured
// directly and the 0.5 shows up as a factor.
const std::string muteMaster = "{\"type\":\"AUDIO_LEVEL\",\"master_audio\":0,\"push_audio\":0.5}";
const std::string webmFormat = "{\"type\":\"AUDIO_FORMAT\",\"audio_container\":\"WEBM\",\"audio_codec\":\"OPUS\","
                               "\"channel_count\":1,\"sample_rate\":48000}";
const std::string pcmFormat = "{\"type\":\"AUDIO_FORMAT\",\"audio_container\":\"NONE\",\"audio_codec\":\"PCM\","
                              "\"channel_count\":1,\"sample_rate\":48000,\"bits_per_channel\":16}";
// RMS of ffmpeg's sine source (amplitude 1/8).
const double toneLevel = 0.125 / std::sqrt(2.0);
// Well above the pushed tone, well below the camera's (amplitude 0.8).
const double loudMaster = 0.2;
// Also the divisor that turns a tone file's size into its byte rate, so makeTone's default length
// and the pacing must stay tied to this one value.
const int toneSeconds = 12;

// Each test gets its own camera, server and switcher "output0", reachable through two aliases:
// "out" to play the result and "push" to send audio into it.
class AudioPushTest : public testing::Test {
protected:
    // The order matters because later requests refer to earlier names: the stream "cam1" first,
    // then the switcher that uses it, its playlist, and last the aliases that point to the
    // switcher. A failed ASSERT here also keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(camera.start()) << camera.errorOutput();
        ASSERT_TRUE(server.start("", "debug", ",\"stream_switching\":true"));
        auto reply = server.post("/api/stream/add", "{\"rtsp_url\":\"" + camera.url() + "\",\"stream_name\":\"cam1\"}");
        ASSERT_EQ(reply.status, 200) << reply.body;
        reply = server.post("/api/switcher/add",
                            "{\"switcher_name\":\"output0\",\"default_audio_stream\":{\"stream_name\":\"cam1\"}}");
        ASSERT_EQ(reply.status, 200) << reply.body;
        reply = server.post("/api/switcher/playlist_switch",
                            "{\"switcher_name\":\"output0\",\"playlist_name\":\"p0\",\"play_type\":\"PLAY_ALL\","
                            "\"stream_list\":[{\"video\":{\"stream_name\":\"cam1\"},\"audio\":{\"stream_name\":"
                            "\"cam1\"}}]}");
        ASSERT_EQ(reply.status, 200) << reply.body;
        reply = server.post("/api/alias/add_switcher", "{\"alias_name\":\"out\",\"switcher_name\":\"output0\","
                                                       "\"timeout\":0,\"buffer\":false,\"persistent\":true}");
        ASSERT_EQ(reply.status, 200) << reply.body;
        reply =
            server.post("/api/alias/add_switcher_push_audio",
                        "{\"alias_name\":\"push\",\"switcher_name\":\"output0\",\"timeout\":0,\"persistent\":true}");
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // WebSocket clients use the same port as RTSP players; the server tells them apart by what
    // they send first.
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(server.rtspPort()) + "/"; }

    // Builds the command line of the Python client. Messages are passed in the order given, which
    // matters because the alias and the format have to precede the audio. An empty `audio` sends
    // messages only, and a `rate` of 0 leaves pacing and chunk sizes to the client's defaults.
    std::vector<std::string> clientArgs(const std::vector<std::string>& messages, double seconds,
                                        const std::string& audio = "", double rate = 0) {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(KESTROVA_TEST_TOOLS_DIR) + "/wsStreamClient.py",
                                      url(),
                                      "audio-push",
                                      "--seconds",
                                      std::to_string(seconds)};
        for (const auto& message : messages) {
            argv.push_back("--send");
            argv.push_back(message);
        }
        if (!audio.empty()) {
            argv.insert(argv.end(), {"--audio", audio});
            // Chunks of about a tenth of a second of audio, as a browser
            // recorder gives them.
            if (rate > 0)
                argv.insert(argv.end(), {"--rate", std::to_string(rate), "--chunk-min", std::to_string(int(rate / 40)),
                                         "--chunk-max", std::to_string(int(rate / 6))});
        }
        return argv;
    }

    // A mono 48 kHz tone of `seconds` in the given ffmpeg output format.
    std::string makeTone(const std::string& name, const std::vector<std::string>& format, int seconds = toneSeconds) {
        // The caller's format options go between the input and the output file, since ffmpeg
        // applies options to the file that follows them. The check is an EXPECT because ASSERT
        // can't be used in a function that returns a value.
        const std::string file = dir.path() + "/" + name;
        std::vector<std::string> argv{"/usr/bin/ffmpeg",
                                      "-nostdin",
                                      "-v",
                                      "error",
                                      "-y",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds),
                                      "-ac",
                                      "1"};
        argv.insert(argv.end(), format.begin(), format.end());
        argv.push_back(file);
        const auto result = runProcess(argv);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        return file;
    }

    // Plays the switcher's output (mono, 48 kHz) while `push` starts the
    // client, and returns the output's RMS over two seconds that begin half a
    // second after the camera's loud master was last heard (the pushed
    // audio's arrival mutes it); -1 when that much did not arrive.
    double levelAfterPush(const std::function<void()>& push) {
        const std::string capture = dir.path() + "/out.f32";
        // Both cases of a test share this path. A leftover capture would be read as new samples,
        // and the player, started without -y, would refuse to overwrite it.
        std::filesystem::remove(capture);
        ChildProcess player;
        EXPECT_TRUE(player.start({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                                  "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/out", "-map", "0:a",
                                  "-ac", "1", "-ar", "48000", "-f", "f32le", capture}));
        constexpr size_t rate = 48000;
        // A tenth of a second, 4800 samples: the step in which the loud master is looked for.
        constexpr size_t window = rate / 10;
        std::vector<float> samples;
        // Reloads the whole capture while ffmpeg is still writing it. The division drops a sample
        // that is only partly written: 10 bytes give 2 floats, and 8 bytes are copied.
        const auto read = [&] {
            const std::string bytes = readWholeFile(capture);
            samples.resize(bytes.size() / sizeof(float));
            if (!samples.empty())
                std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        };
        // The pushed audio's first frames must come after some of the master.
        const auto waitFor = [&](const std::function<bool()>& done) {
            // The condition is evaluated once more after the loop, so a capture that becomes long
            // enough with the last read still counts.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
            for (read(); !done() && std::chrono::steady_clock::now() < deadline; read())
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return done();
        };
        double level = -1;
        // Finds the end of the last window louder than loudMaster, or 0 when there was none. With
        // loud windows at 0 and 4800 and quiet ones after, it returns 9600. A later loud window
        // moves the result on, so a short dip in the master isn't taken for the mute.
        const auto quietFrom = [&] {
            size_t from = 0;
            for (size_t at = 0; at + window <= samples.size(); at += window)
                if (audioRms(samples.data() + at, window) > loudMaster)
                    from = at + window;
            return from;
        };
        // Half a second of output, 24000 samples, has to exist before the push starts. Otherwise
        // the master might never be heard and there would be no loud end to measure from.
        if (waitFor([&] { return samples.size() >= rate / 2; })) {
            push();
            const auto measured = [&] {
                // `from` exceeds rate / 2 only if a loud window was found. If the master ends at
                // sample 48000, `from` is 72000 and the capture must hold 168000 samples. While
                // the master still plays, its last loud window stays close to the end of the
                // capture, so the condition can't be met too early.
                const size_t from = quietFrom() + rate / 2;
                return from > rate / 2 && samples.size() >= from + 2 * rate;
            };
            if (waitFor(measured))
                level = audioRms(samples.data() + quietFrom() + rate / 2, 2 * rate);
        }
        // An interrupt makes ffmpeg finish its output and exit by itself. With "-v error" anything
        // on its standard error is a real playback error, hence the comparison with an empty
        // string.
        player.sendSignal(SIGINT);
        player.waitForExit(std::chrono::seconds(10));
        EXPECT_EQ(player.standardError(), "");
        return level;
    }

    // Root mean square, summed in double because adding up to 96000 small float squares would lose
    // precision. `count` must not be zero.
    static double audioRms(const float* samples, size_t count) {
        double sum = 0;
        for (size_t i = 0; i < count; ++i)
            sum += static_cast<double>(samples[i]) * samples[i];
        return std::sqrt(sum / static_cast<double>(count));
    }

    // Members are destroyed in reverse order, so the camera outlives the server that reads from
    // it.
    TestCamera camera;
    MediaServerProcess server;
    TempDir dir{"audioPush"};
};

// With the master muted and the pushed audio at half level, the output
// carries the pushed tone at half its level, for WebM/Opus and raw PCM.
TEST_F(AudioPushTest, PushedAudioIsMixedAtTheSetLevel) {
    struct Case {
        const char* name;
        std::string format;
        std::vector<std::string> encoding;
    };
    // The name also becomes the extension of the tone file, so the two cases write different
    // files. Each encoding has to match what its AUDIO_FORMAT message announces.
    const std::vector<Case> cases = {
        {"webm", webmFormat, {"-c:a", "libopus", "-b:a", "64k", "-cluster_time_limit", "100", "-f", "webm"}},
        {"pcm", pcmFormat, {"-f", "s16le", "-ar", "48000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tone = makeTone(std::string("tone.") + c.name, c.encoding);
        // Sent at the pace of the audio, a little ahead.
        const double rate = static_cast<double>(std::filesystem::file_size(tone)) / toneSeconds * 1.01;
        // Declared outside the lambda so that the client keeps running while levelAfterPush
        // measures.
        ChildProcess client;
        // The ASSERT returns only from the lambda. If the client fails to start, levelAfterPush
        // still runs to its deadline and returns -1, which fails the level check as well. The 14
        // seconds outlast the tone.
        const double level = levelAfterPush(
            [&] { ASSERT_TRUE(client.start(clientArgs({aliasMessage, c.format, muteMaster}, 14, tone, rate))); });
        // The tone's RMS is about 0.088, so 0.044 is expected and 0.031 to 0.057 accepted. Neither
        // full level nor silence fits in that range. The end of the server's log is printed on
        // failure.
        EXPECT_NEAR(level, 0.5 * toneLevel, 0.3 * 0.5 * toneLevel)
            << server.output().substr(server.output().size() > 3000 ? server.output().size() - 3000 : 0);
        client.sendSignal(SIGTERM);
        client.waitForExit(std::chrono::seconds(5));
        // The client prints CLOSED when the server ends the connection, which must not happen for
        // valid audio.
        EXPECT_EQ(client.standardOutput().find("CLOSED"), std::string::npos) << client.standardOutput();
    }
}

// Requests that close the connection and those that only log.
TEST_F(AudioPushTest, BadRequests) {
    const std::string pcm = makeTone("short.pcm", {"-f", "s16le", "-ar", "48000"}, 1);
    // `members` is raw JSON placed after a comma, so it must hold at least one complete pair.
    auto format = [](const std::string& members) {
        return "{\"type\":\"AUDIO_FORMAT\",\"audio_container\":\"NONE\",\"audio_codec\":\"PCM\"," + members + "}";
    };
    // `closes` says whether the server must end the connection, and `logged` is a part of the log
    // line that has to appear in either case.
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        bool withAudio;
        bool closes;
        const char* logged;
    };
    // Cases that send audio expect a close, since audio without an accepted format can't be used.
    // A bad AUDIO_LEVEL or an unknown type is only logged and the connection stays open. In the
    // float case a valid format comes first, so a bad later one must close the connection too.
    const std::vector<Case> cases = {
        {"invalid JSON", {"not json"}, false, true, "bad request: invalid JSON: not json"},
        {"unknown type first", {"{\"type\":\"HELLO\"}"}, false, false, "unknown message type: HELLO"},
        {"switcher alias", {"{\"type\":\"ALIAS_NAME\",\"data\":\"out\"}"}, false, true, "unsupported connection type"},
        {"unknown alias", {"{\"type\":\"ALIAS_NAME\",\"data\":\"x\"}"}, false, true, "alias not found, alias: x"},
        {"audio before format",
         {aliasMessage},
         true,
         true,
         "valid AUDIO_FORMAT message is required before first audio data"},
        {"float channel count",
         {aliasMessage, pcmFormat, format("\"channel_count\":2.0,\"sample_rate\":48000")},
         true,
         true,
         "missing or invalid attribute for AUDIO_FORMAT message"},
        {"huge sample rate",
         {aliasMessage, format("\"channel_count\":1,\"sample_rate\":2000000000")},
         true,
         true,
         "missing or invalid attribute for AUDIO_FORMAT message"},
        {"odd sample width",
         {aliasMessage, format("\"channel_count\":1,\"sample_rate\":48000,\"bits_per_channel\":24")},
         true,
         true,
         "missing or invalid attribute for AUDIO_FORMAT message"},
        {"many channels",
         {aliasMessage, format("\"channel_count\":64,\"sample_rate\":48000")},
         true,
         true,
         "missing or invalid attribute for AUDIO_FORMAT message"},
        {"unsupported combination",
         {aliasMessage, "{\"type\":\"AUDIO_FORMAT\",\"audio_container\":\"webm\",\"audio_codec\":\"OPUS\","
                        "\"channel_count\":1,\"sample_rate\":48000}"},
         true,
         true,
         "unsupported audio container/codec combination"},
        {"bad level",
         {aliasMessage, "{\"type\":\"AUDIO_LEVEL\",\"master_audio\":\"x\",\"push_audio\":1}"},
         false,
         false,
         "missing or invalid attribute for AUDIO_LEVEL message"},
        {"level beyond float range",
         {aliasMessage, "{\"type\":\"AUDIO_LEVEL\",\"master_audio\":1e300,\"push_audio\":1}"},
         false,
         false,
         "missing or invalid attribute for AUDIO_LEVEL message"},
        {"second alias", {aliasMessage, aliasMessage}, false, false, "unknown message type: ALIAS_NAME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one server and several expect the same text. Counting first makes
        // waitForLogged wait for a new occurrence and not accept one from an earlier case.
        const size_t before = countOf(server.output(), c.logged);
        // At 1e6 bytes per second the chunks are 25000 to 166666 bytes, so the one-second tone of
        // 96000 bytes goes out in a few pieces, well within the 2.5 seconds the client runs.
        const auto result = runProcess(clientArgs(c.messages, 2.5, c.withAudio ? pcm : "", 1e6));
        EXPECT_EQ(result.standardOutput.find("CLOSED") != std::string::npos, c.closes) << result.standardOutput;
        EXPECT_TRUE(server.waitForLogged(c.logged, before)) << c.logged;
    }
}

// A client that stops sending is closed ten seconds after its last message.
TEST_F(AudioPushTest, SilentClientIsClosedAfterTheTimeout) {
    // Started before the client process, so its launch time can only lengthen the measured span.
    // The lower bound is 9 seconds to leave some tolerance, and the client's own 20 seconds are
    // long enough that the server has to end the connection first.
    const auto start = std::chrono::steady_clock::now();
    const auto result = runProcess(clientArgs({aliasMessage}, 20), std::chrono::seconds(40));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_NE(result.standardOutput.find("CLOSED"), std::string::npos) << result.standardOutput;
    EXPECT_GE(elapsed, std::chrono::seconds(9));
    EXPECT_TRUE(server.waitForLogged("connection timeout", 0));
}

} // namespace
