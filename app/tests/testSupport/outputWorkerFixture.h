#pragma once

// The end-to-end fixture of the output's worker: a real kestrova_ms fed by
// RTSP test cameras, a notification receiver, the `Output` under test, and
// readers of what the media server holds; with the configuration texts the
// tests write and a player that decodes the output.
#include "output/msCommunicator.h"
#include "output/msReplies.h"
#include "output/output.h"
#include "runtime/msProcessSettings.h"
#include "web/wsServer.h"

#include "testSupport/childProcess.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/msNotifications.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace outputWorker {

using namespace std::chrono_literals;
inline std::string settingsText(const std::string& resolution, int sampleRate) {
    return R"({"video": {"resolution": ")" + resolution +
           R"(","h264Profile": "main","fps": 25,"compression": 30,"govLength": 25,"bitRateLimit": 0},)"
           R"("audio": {"sampleRate": )" +
           std::to_string(sampleRate) + R"(,"channelCount": 1}})";
}

inline const std::string kSettings = settingsText("320x240", 48000);

struct StreamEntry {
    std::string name;
    int port;
    std::string channel;
    std::string query;
};

inline std::string streamsText(const std::vector<StreamEntry>& entries) {
    std::string text = "{";
    for (const StreamEntry& entry : entries)
        text += std::string(text.size() > 1 ? "," : "") + "\"" + entry.name + R"(": {"ip": "127.0.0.1","port": )" +
                std::to_string(entry.port) + R"(,"auth": "user:password","query": ")" + entry.query +
                R"(","channel": ")" + entry.channel + "\"}";
    return text + "}";
}

// One looping playlist per id, one-second items over the given cameras.
inline std::string playlistsText(const std::vector<std::pair<std::string, std::vector<std::string>>>& playlists) {
    std::string text = "{";
    for (const auto& [id, cameras] : playlists) {
        text += std::string(text.size() > 1 ? "," : "") + "\"" + id + R"(": {"loop": true,"stream_list": [)";
        for (std::size_t i = 0; i < cameras.size(); ++i)
            text += std::string(i ? "," : "") + R"({"video": {"stream_name": ")" + cameras[i] +
                    R"("},"audio": {"stream_name": ")" + cameras[i] + R"("},"timeout": 1000000})";
        text += "]}";
    }
    return text + "}";
}

// The program's "Settings" parameter becomes the cameras' format.
inline void useTestSettings(const KestrovaSetup& setup) {
    std::string parameters = readTextFile(setup.paramFile());
    const std::size_t settingsAt = parameters.find("kestrova.Settings=");
    ASSERT_NE(settingsAt, std::string::npos);
    parameters.replace(settingsAt, parameters.find('\n', settingsAt) - settingsAt, "kestrova.Settings=" + kSettings);
    writeTextFile(setup.paramFile(), parameters);
}

inline std::string defaultPlaylist(const std::string& id) {
    return R"({"default_playlist_id": ")" + id + "\"}";
}

inline std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

class OutputWorkerFixture : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(server.start(receiver.url(), "info", ",\"stream_switching\":true,\"aliases\":true"));
        msSettings.apiPort = server.apiPort();
        msSettings.rtspPort = server.rtspPort();
        client = std::make_unique<MsCommunicator>("output0", msSettings);
        // Never started: it keeps the events the output announces.
        events = std::make_shared<WsServer>();
    }

    // The cached switcher event: "<type> <message>", "" when none.
    std::string switcherEvent() {
        std::string found;
        for (const auto& [key, message] : events->cachedMessages())
            if (key.second == "switcher")
                found += (found.empty() ? "" : " | ") + key.first + " " + message;
        return found;
    }

    void TearDown() override {
        // The worker announces through the test's event server: it goes
        // first.
        output.reset();
        if (HasFailure()) {
            const std::string& log = server.output();
            std::printf("media server output (end):\n%s\n",
                        log.substr(log.size() > 20000 ? log.size() - 20000 : 0).c_str());
        }
    }

    // A test camera pulled directly; it names every request it gets.
    TestCamera& addCamera(TestCameraOptions options = {}) {
        options.verbose = true;
        cameras.push_back(std::make_unique<TestCamera>(options));
        TestCamera& camera = *cameras.back();
        EXPECT_TRUE(camera.start()) << camera.errorOutput();
        return camera;
    }
    int portOf(std::size_t camera) const { return cameras.at(camera)->port(); }

    // An output with settings, tokens, audio, the default playlist "p0" over
    // all cameras and one stream "cam<n>" per camera, channel "av".
    void makeOutput(bool start = true, std::vector<std::string> defaultCameras = {}) {
        output = std::make_unique<Output>(msSettings, events, addresses);
        std::vector<StreamEntry> entries;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            names.push_back("cam" + std::to_string(i + 1));
            entries.push_back({names.back(), portOf(i), "av", ""});
        }
        output->setSettings(kSettings);
        output->setRtspAccessTokenCloud("cloud_token");
        output->setRtspAccessToken("local_token");
        output->setDefaultPlaylist(defaultPlaylist("p0"));
        output->setMasterAudio(R"({"type": "NONE"})");
        ASSERT_EQ(output->setStreams(streamsText(entries)).error(), "");
        if (defaultCameras.empty())
            defaultCameras = names;
        ASSERT_EQ(output->setPlaylists(playlistsText({{"p0", defaultCameras}, {"p1", {names.front()}}})).error(), "");
        if (start)
            output->Start();
    }

    // Reads the server's output meanwhile: a full pipe would stall it.
    bool until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
        return waitFor(
            [&] {
                server.output();
                return condition();
            },
            limit);
    }

    std::vector<std::string> switchers() {
        const Result<std::string> reply = client->getSwitcherList();
        if (!reply)
            return {"(no answer)"};
        return MsReplies::switcherNames(*reply).valueOr({"(no answer)"});
    }
    std::vector<std::string> streams() {
        const Result<std::string> reply = client->getStreamList();
        if (!reply)
            return {"(no answer)"};
        return sorted(MsReplies::streamNames(*reply).valueOr({"(no answer)"}));
    }
    // Aliases as "name" (persistent) or "name~" (not persistent), sorted.
    std::vector<std::string> aliases() {
        const Result<std::string> reply = client->getAliasList();
        if (!reply)
            return {"(no answer)"};
        const auto listed = MsReplies::aliases(*reply);
        if (!listed)
            return {"(no answer)"};
        std::vector<std::string> names;
        for (const auto& [name, persistent] : listed.value())
            names.push_back(persistent ? name : name + "~");
        return sorted(names);
    }

    bool built(const std::vector<std::string>& expectedStreams, const std::vector<std::string>& expectedAliases) {
        return switchers() == std::vector<std::string>{"output0"} && streams() == expectedStreams &&
               aliases() == expectedAliases;
    }

    // Makes the worker run a pass now (a changed secondary audio level asks
    // for one at once) and returns once that pass has ended: the cycle after
    // it has taken a further waiting value.
    bool runPass() {
        level = level == 0.5 ? 0.25 : 0.5;
        output->setSecondaryAudio(R"({"type": "NONE","secondary_audio_level": )" + std::to_string(level) + "}");
        if (!until([&] { return !output->pending().waiting(); }, 30s))
            return false;
        return afterCycle();
    }
    // Returns once the worker has begun a cycle after this call.
    bool afterCycle() {
        EXPECT_EQ(output->setTrackers("{}").error(), "");
        return until([&] { return !output->pending().waiting(); }, 30s);
    }

    std::vector<MsNotifications::Notification> notifications(const std::string& type, const std::string& streamName) {
        return receiver.ofStream(type, streamName);
    }

    // Every named stream has started at least `count` times.
    bool started(const std::vector<std::string>& names, std::size_t count = 1) {
        for (const std::string& name : names)
            if (notifications("InStreamStart", name).size() < count)
                return false;
        return true;
    }

    // A media server that logs every API request ("debug"), for the tests
    // that count what the worker sent.
    void restartServerLogged() {
        ASSERT_TRUE(server.stop());
        ASSERT_TRUE(server.start(receiver.url(), "debug", ",\"stream_switching\":true,\"aliases\":true"));
        msSettings.apiPort = server.apiPort();
        msSettings.rtspPort = server.rtspPort();
        client = std::make_unique<MsCommunicator>("output0", msSettings);
    }
    // Requests of a route the server has logged so far.
    std::size_t requestsTo(const std::string& route) {
        const std::string& log = server.output();
        const std::string needle = "HttpApi - new request: " + route;
        std::size_t count = 0;
        for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++count;
        return count;
    }

    std::string aliasUrl(const std::string& alias) const {
        return "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/" + alias;
    }

    // "codec_name,codec_type,width,height" lines of the streams ffprobe finds.
    std::string probe(const std::string& alias) {
        const ProcessResult result = runProcess(
            {"/usr/bin/ffprobe", "-v", "error", "-timeout", "15000000", "-rtsp_transport", "tcp", "-show_entries",
             "stream=codec_type,codec_name,width,height", "-of", "csv=p=0", aliasUrl(alias)},
            60s);
        return result.standardOutput + result.standardError;
    }

    MsNotifications receiver;
    MediaServerProcess server;
    std::vector<std::unique_ptr<TestCamera>> cameras;
    std::unique_ptr<MsCommunicator> client;
    std::unique_ptr<Output> output;
    // What makeOutput's output looks mDNS names up in.
    Output::AddressLookup addresses;
    MediaServerSettings msSettings;
    std::shared_ptr<WsServer> events;
    double level = 0.5;
};

// Stops a player with SIGINT, as a viewer closes it; its error output ("" when
// clean).
inline std::string stopPlayer(ChildProcess& ffmpeg) {
    if (!ffmpeg.running())
        return ffmpeg.standardError();
    ffmpeg.sendSignal(SIGINT);
    if (!ffmpeg.waitForExit(30s))
        return "(ffmpeg did not end)";
    return ffmpeg.standardError();
}

// A player of the output: ffmpeg decoding the alias's video into a framecrc
// file; stopped with SIGINT, it must have written no error.
class OutputPlayer {
public:
    explicit OutputPlayer(const std::string& url) {
        started = ffmpeg.start({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                                "-map", "0:v", "-flush_packets", "1", "-f", "framecrc", "-y", dir.file("frames.crc")});
    }
    std::size_t frames() const {
        std::ifstream in(dir.file("frames.crc"));
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#')
                ++count;
        return count;
    }
    // SIGINT; the error output ("" when clean).
    std::string stop() { return stopPlayer(ffmpeg); }
    bool started = false;

private:
    TempDir dir{"outputPlayer"};
    ChildProcess ffmpeg;
};

// A player of the output's video and audio that notes when each frame
// arrives: ffmpeg writes a framecrc line per decoded frame to a pipe, read
// every few milliseconds.
class ArrivalPlayer {
public:
    using Clock = std::chrono::steady_clock;

    explicit ArrivalPlayer(const std::string& url) {
        started = ffmpeg.start({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                                "-map", "0:v", "-map", "0:a", "-flush_packets", "1", "-f", "framecrc", "-"});
    }
    ~ArrivalPlayer() { stop(); }

    // Reads for `duration`; the longest time without a new frame of each
    // stream (0: video, 1: audio) during it, counted from the stream's last
    // frame before it, and the frames read.
    struct Watch {
        std::map<int, Clock::duration> longestGap;
        std::map<int, std::size_t> frames;
    };
    Watch watch(Clock::duration duration) {
        Watch result;
        const auto start = Clock::now();
        for (auto now = start; now - start < duration; now = Clock::now()) {
            ffmpeg.waitForOutput("\n(never printed)", 5ms);
            const auto read = Clock::now();
            const std::string& text = ffmpeg.standardOutput();
            for (std::size_t end; (end = text.find('\n', parsed)) != std::string::npos; parsed = end + 1) {
                const std::string line = text.substr(parsed, end - parsed);
                if (line.empty() || line[0] == '#')
                    continue;
                const int stream = line[0] - '0';
                ++result.frames[stream];
                // The first frame ends ffmpeg's probing, no gap.
                const auto previous = last.try_emplace(stream, read).first->second;
                result.longestGap[stream] = std::max(result.longestGap[stream], read - previous);
                last[stream] = read;
            }
        }
        const auto end = Clock::now();
        for (auto& [stream, at] : last)
            result.longestGap[stream] = std::max(result.longestGap[stream], end - at);
        return result;
    }
    // SIGINT; the error output ("" when clean).
    std::string stop() { return stopPlayer(ffmpeg); }
    bool started = false;

private:
    ChildProcess ffmpeg;
    std::size_t parsed = 0;
    // When each stream's last frame was read.
    std::map<int, Clock::time_point> last;
};

// The token aliases makeOutput registers.
inline const std::vector<std::string> kTokens = {"cloud_token", "local_token"};

} // namespace outputWorker
