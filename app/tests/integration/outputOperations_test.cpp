// The output's web API operations against the real kestrova_ms fed by test
// cameras, with the media server's notifications as the application's
// notification server would get them, and against a loopback peer for the
// replies a media server could give.
#include "output/output.h"

#include "testSupport/cameraFrameTestHooks.h"
#include "frames/syntheticScene.h"
#include "output/msCommunicator.h"
#include "packageFolder.h"
#include "runtime/http.h"
#include "runtime/logger.h"
#include "runtime/msProcessSettings.h"
#include "web/wsAdminServer.h"

#include "testSupport/kestrovaSetup.h"
#include "testSupport/childProcess.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/msNotifications.h"
#include "testSupport/recordingPeer.h"
#include "testSupport/stdoutCapture.h"
#include "testSupport/tempDir.h"
#include "testSupport/apiEnvelope.h"
#include "testSupport/outputStreamJson.h"
#include "testSupport/loggedOutput.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// An operation's answer as (data, error).
using Reply = std::pair<std::string, std::string>;
Reply reply(const Result<std::string>& result) {
    return {result.valueOr(""), result.error()};
}

std::string settingsJson() {
    return R"({"video": {"resolution": "320x240","h264Profile": "main","fps": 25,"compression": 30,"govLength": 25},)"
           R"("audio": {"sampleRate": 48000,"channelCount": 1}})";
}

// A playlist of one item: video and audio of one live stream.
std::string livePlaylist(const std::string& id, const std::string& stream) {
    return "\"" + id + R"(": {"stream_list": [{"video": {"stream_name": ")" + stream +
           R"("},"audio": {"stream_name": ")" + stream + "\"}}]}";
}

// The member of a JSON object text, "" when absent or not a string.
std::string member(const std::string& object, const char* key) {
    rapidjson::Document document;
    document.Parse(object.c_str(), object.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember(key) || !document[key].IsString())
        return "";
    return document[key].GetString();
}

// The RTSP test camera (H.264 320x240 main profile, AAC 48 kHz mono).
class OperationsCamera {
public:
    bool start() {
        if (!process.start({"/usr/bin/python3", std::string(KESTROVA_MS_TEST_TOOLS_DIR) + "/testCamera.py", "--port",
                            "0", "--die-with-parent"}) ||
            !process.waitForOutput("PORT ", 30s) || !process.waitForOutput("\n", 10s))
            return false;
        const std::string& out = process.standardOutput();
        listenPort = std::atoi(out.c_str() + out.find("PORT ") + 5);
        return listenPort > 0;
    }
    int port() const { return listenPort; }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(listenPort) + "/axis-media/media.amp"; }
    std::string errorOutput() const { return process.standardError(); }

private:
    ChildProcess process;
    int listenPort = 0;
};

class OutputOperationsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Http::init();
        root = new TempDir("kestrova_outputops");
        PackageFolder::setRoot(root->path() + "/package");
        std::filesystem::create_directories(PackageFolder::path("localdata/clips"));
        notifications = new MsNotifications;
        ASSERT_TRUE(notifications->start());
        for (auto*& camera : cameras) {
            camera = new OperationsCamera;
            ASSERT_TRUE(camera->start()) << camera->errorOutput();
        }
        server = new MediaServerProcess;
        ASSERT_TRUE(
            server->start(notifications->url(), "debug", ",\"stream_switching\":true,\"recordings_prefix\":\"\""));
        msSettings.apiPort = server->apiPort();
        msSettings.rtspPort = server->rtspPort();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        for (auto*& camera : cameras) {
            delete camera;
            camera = nullptr;
        }
        delete notifications;
        notifications = nullptr;
        PackageFolder::setRoot("");
        delete root;
        root = nullptr;
        Http::cleanup();
    }
    void SetUp() override {
        ASSERT_NE(server, nullptr) << "no media server";
        Logger::setLevel(Logger::Debug);
    }
    void TearDown() override {
        Logger::setLevel(Logger::Info);
        Logger::setConsoleOutput(true);
        if (server) {
            EXPECT_EQ(server->post("/api/clear_all").status, 200);
        }
    }

    static MsCommunicator client() { return MsCommunicator("output0", msSettings); }
    // The media server's alias list; a request that fails fails the test.
    static std::string aliasList() {
        const Result<std::string> list = client().getAliasList();
        EXPECT_EQ(list.error(), "");
        return list.valueOr("");
    }

    // The two cameras as "cam1" and "cam2", ready on the server, with the
    // switcher and the output's configuration.
    static void buildOutput(Output& output, const std::string& playlists) {
        ASSERT_EQ(output.setStreams("{" + streamJson("cam1", cameras[0]->port()) + "," +
                                    streamJson("cam2", cameras[1]->port()) + "}").error(),
                  "");
        output.setSettings(settingsJson());
        ASSERT_EQ(output.setPlaylists(playlists).error(), "");
        output.pending().take();
        const std::size_t mark = server->output().size();
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(client().addStream(cameras[i]->url(), "cam" + std::to_string(i + 1), "av").error(), "");
        for (const char* name : {"cam1", "cam2"}) {
            ASSERT_TRUE(waitFor(
                [&] {
                    return server->output().find(std::string("stream ready, streamName: ") + name, mark) !=
                           std::string::npos;
                },
                30s))
                << server->output().substr(mark);
        }
        ASSERT_EQ(client().addSwitcher().error(), "");
    }

    // The server-side name under which the table holds the newest version.
    static std::string serverName(Output& output, const std::string& id) {
        const auto names = output.playlists().versionNames()[id];
        return names.empty() ? "(no version of " + id + ")" : names.back();
    }

    // Waits for a notification of the type whose data has each (key, value).
    static int expectNotification(const std::string& type,
                                  const std::vector<std::pair<const char*, std::string>>& members, std::size_t from) {
        const int at = notifications->waitFor(
            [&](const MsNotifications::Notification& n) {
                if (n.type != type)
                    return false;
                for (const auto& [key, value] : members)
                    if (member(n.data, key) != value)
                        return false;
                return true;
            },
            from);
        std::string seen;
        if (at < 0) {
            for (const auto& n : notifications->all())
                seen += n.type + " " + n.data + "\n";
        }
        EXPECT_GE(at, 0) << type << " not reported; notifications:\n" << seen;
        return at;
    }
    static void expectQueueChange(const std::string& data, std::size_t from) {
        EXPECT_GE(notifications->waitFor(
                      [&](const MsNotifications::Notification& n) {
                          return n.type == "PlaylistQueueChange" && n.data == data;
                      },
                      from),
                  0)
            << data;
    }
    static std::size_t notificationCount() { return notifications->all().size(); }

    static MediaServerSettings msSettings;
    static TempDir* root;
    static MsNotifications* notifications;
    static OperationsCamera* cameras[2];
    static MediaServerProcess* server;
};

MediaServerSettings OutputOperationsTest::msSettings;
TempDir* OutputOperationsTest::root = nullptr;
MsNotifications* OutputOperationsTest::notifications = nullptr;
OperationsCamera* OutputOperationsTest::cameras[2] = {nullptr, nullptr};
MediaServerProcess* OutputOperationsTest::server = nullptr;

// Every operation's failure: the media server's reply as the error, logged
// once as an error; an unknown id is an error without a log line.
TEST_F(OutputOperationsTest, FailuresCarryTheReason) {
    Output output(msSettings);
    ASSERT_EQ(output.setPlaylists("{" + livePlaylist("p1", "cam1") + "}").error(), "");
    // Moves the playlist into the table, and fails: no switcher yet.
    const Reply first = reply(output.playlistSwitch("p1"));
    const std::string body = output.playlists().newest("p1").value_or(Playlist("", "")).toJson();
    const std::string noSwitcher = apiEnvelope(404, "Stream switcher not found");
    EXPECT_EQ(first, Reply("", "Cannot switch to playlist: " + body + ", response: " + noSwitcher));

    // A media server that is not there at all.
    RecordingPeer absent;
    MediaServerSettings gone = msSettings;
    gone.apiPort = absent.apiPort();
    absent.answer(503, "down for maintenance");
    Output unreachable(gone);
    ASSERT_EQ(unreachable.setPlaylists("{" + livePlaylist("p1", "cam1") + "}").error(), "");
    (void)unreachable.playlistQueuePush("p1");
    const std::string unreachableBody = unreachable.playlists().newest("p1").value_or(Playlist("", "")).toJson();

    struct Case {
        std::string name;
        std::function<Result<std::string>()> call;
        std::string error;
        bool logs;
    };
    const std::vector<Case> cases = {
        {"switch to an unknown id", [&] { return output.playlistSwitch("nope"); }, "Playlist nope not found", false},
        {"queue push of an unknown id", [&] { return output.playlistQueuePush("n\"o"); }, "Playlist n\"o not found",
         false},
        {"switch without switcher", [&] { return output.playlistSwitch("p1"); },
         "Cannot switch to playlist: " + body + ", response: " + noSwitcher, true},
        {"queue push without switcher", [&] { return output.playlistQueuePush("p1"); },
         "Cannot push playlist to queue: " + body + ", response: " + noSwitcher, true},
        {"queue clear without switcher", [&] { return output.playlistQueueClear(); },
         "Cannot clear playlist queue: " + noSwitcher, true},
        {"queue list without switcher", [&] { return output.playlistQueueList(); },
         "Cannot list playlist queue: " + noSwitcher, true},
        {"play next without switcher", [&] { return output.playlistQueuePlayNext(); },
         "Cannot play next from playlist queue: " + noSwitcher, true},
        {"output info without switcher", [&] { return output.getOutputInfo(); },
         "Cannot register alias for stream, response: " + apiEnvelope(400, "Switcher \\\"output0\\\" not found"), true},
        {"audio push info without switcher", [&] { return output.getAudioPushInfo(); },
         "Cannot register alias for audio push, response: " + apiEnvelope(400, "Switcher \\\"output0\\\" not found"),
         true},
        {"switch, server refuses", [&] { return unreachable.playlistSwitch("p1"); },
         "Cannot switch to playlist: " + unreachableBody + ", response: down for maintenance", true},
        {"queue list, server refuses", [&] { return unreachable.playlistQueueList(); },
         "Cannot list playlist queue: down for maintenance", true},
        {"output info, server refuses", [&] { return unreachable.getOutputInfo(); },
         "Cannot register alias for stream, response: down for maintenance", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply result;
        const std::string printed = logged([&] { result = reply(c.call()); });
        EXPECT_EQ(result, Reply("", c.error));
        if (c.logs)
            EXPECT_EQ(printed.substr(printed.find('[')), "[ Error   ] output0 - " + c.error + "\n");
        else
            EXPECT_EQ(printed, "");
    }
}

// The queue list reply becomes the ids of the queued playlists; a reply that
// is not an object with a "message" array is an error of its own.
TEST_F(OutputOperationsTest, QueueListReplies) {
    RecordingPeer peer;
    MediaServerSettings settings = msSettings;
    settings.apiPort = peer.apiPort();
    Output output(settings);

    const std::string invalid = "Cannot list playlist queue - invalid media server response: Missing attribute, "
                                "invalid type or JSON parse error";
    struct Case {
        std::string reply;
        Reply expected;
    };
    const std::vector<Case> cases = {
        {R"({"status": 200, "message": ["p1_abcdefghij","x_y_0123456789",7]})",
         {R"({"playlist_queue_list":["p1","x_y"]})", ""}},
        {R"({"status": 200, "message": []})", {R"({"playlist_queue_list":[]})", ""}},
        {R"({"status": 200, "message": ["we\"ird_0123456789",null,{"a":1}]})",
         {R"({"playlist_queue_list":["we\"ird"]})", ""}},
        {R"({"status": 200, "message": "OK"})", {"", invalid}},
        {R"({"status": 200})", {"", invalid}},
        {R"(["p1_abcdefghij"])", {"", invalid}},
        {"not json", {"", invalid}},
        {"", {"", invalid}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        peer.answer(200, c.reply);
        Reply result;
        const std::string printed = logged([&] { result = reply(output.playlistQueueList()); });
        EXPECT_EQ(result, c.expected);
        if (c.expected.second.empty())
            EXPECT_EQ(printed, "");
        else
            EXPECT_NE(printed.find("[ Error   ] output0 - invalid media server response: Missing attribute, "
                                   "invalid type or JSON parse error\n"),
                      std::string::npos)
                << printed;
        EXPECT_EQ(peer.last().body, R"({"switcher_name": "output0"})");
    }
}

// Switch, queue push, play next and clear change the output as the media
// server reports it; a player decodes the output through all of it.
TEST_F(OutputOperationsTest, SwitchAndQueueChangeTheOutput) {
    Output output(msSettings);
    buildOutput(output, "{" + livePlaylist("p1", "cam1") + "," + livePlaylist("p2", "cam2") + "}");
    ASSERT_EQ(client().addSwitcherAlias("outputOpsToken", 0, true).error(), "");

    std::size_t mark = notificationCount();
    ASSERT_EQ(reply(output.playlistSwitch("p1")), Reply("", ""));
    const std::string p1 = serverName(output, "p1");
    const std::string p2 = serverName(output, "p2");
    expectNotification("PlaylistSwitch", {{"playlist_name", p1}}, mark);
    expectNotification("StreamSwitchVideo", {{"playlist_name", p1}, {"stream_name", "cam1"}}, mark);

    TempDir dir("outputOpsRecording");
    const std::string recording = dir.path() + "/out.mkv";
    ChildProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.start({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-progress", "pipe:1", "-rtsp_transport",
                              "tcp", "-i", "rtsp://127.0.0.1:" + std::to_string(server->rtspPort()) + "/outputOpsToken",
                              "-c", "copy", "-y", recording}));
    // Frames the player has written so far, from its progress report.
    auto recorded = [&] {
        ffmpeg.waitForOutput("\x01", 1ms);
        const std::string& out = ffmpeg.standardOutput();
        const std::size_t at = out.rfind("frame=");
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 6);
    };
    ASSERT_TRUE(waitFor([&] { return recorded() >= 25; }, 30s)) << ffmpeg.standardError();

    mark = notificationCount();
    ASSERT_EQ(reply(output.playlistSwitch("p2")), Reply("", ""));
    expectNotification("StreamSwitchVideo", {{"playlist_name", p2}, {"stream_name", "cam2"}}, mark);

    mark = notificationCount();
    ASSERT_EQ(reply(output.playlistQueuePush("p1")), Reply("", ""));
    expectQueueChange(R"({"switcher_name":"output0","queue":[")" + p1 + "\"]}", mark);
    EXPECT_EQ(reply(output.playlistQueueList()), Reply(R"({"playlist_queue_list":["p1"]})", ""));

    mark = notificationCount();
    ASSERT_EQ(reply(output.playlistQueuePlayNext()), Reply("", ""));
    expectNotification("PlaylistSwitch", {{"playlist_name", p1}}, mark);
    expectNotification("StreamSwitchVideo", {{"playlist_name", p1}, {"stream_name", "cam1"}}, mark);
    EXPECT_EQ(reply(output.playlistQueueList()), Reply(R"({"playlist_queue_list":[]})", ""));

    ASSERT_EQ(reply(output.playlistQueuePush("p2")), Reply("", ""));
    ASSERT_EQ(reply(output.playlistQueuePush("p1")), Reply("", ""));
    EXPECT_EQ(reply(output.playlistQueueList()), Reply(R"({"playlist_queue_list":["p2","p1"]})", ""));
    mark = notificationCount();
    ASSERT_EQ(reply(output.playlistQueueClear()), Reply("", ""));
    expectQueueChange(R"({"switcher_name":"output0","queue":[]})", mark);
    EXPECT_EQ(reply(output.playlistQueueList()), Reply(R"({"playlist_queue_list":[]})", ""));

    // "playlists.txt" loses p2: a queue push still sends its last version
    // until something prunes the table; a switch prunes first.
    ASSERT_EQ(output.setPlaylists("{" + livePlaylist("p1", "cam2") + "}").error(), "");
    ASSERT_EQ(reply(output.playlistQueuePush("p2")), Reply("", ""));
    EXPECT_EQ(reply(output.playlistQueueList()), Reply(R"({"playlist_queue_list":["p2"]})", ""));
    EXPECT_EQ(reply(output.playlistSwitch("p2")), Reply("", "Playlist p2 not found"));
    EXPECT_EQ(reply(output.playlistQueuePush("p2")), Reply("", "Playlist p2 not found"));
    mark = notificationCount();
    ASSERT_EQ(reply(output.playlistSwitch("p1")), Reply("", ""));
    const std::string newP1 = serverName(output, "p1");
    EXPECT_NE(newP1, p1);
    expectNotification("StreamSwitchVideo", {{"playlist_name", newP1}, {"stream_name", "cam2"}}, mark);
    // The newest version is the one sent; the versions sent before stay until
    // the media server reports on them, which this output does not hear.
    EXPECT_EQ(output.playlists().versionNames()["p1"].back(), newP1);

    // The player took every cut: what it recorded decodes without an error
    // (frames keep their own times: the output is aligned to audio in steps
    // that the nominal frame rate's time base would round onto each other).
    const int before = recorded();
    ASSERT_TRUE(waitFor([&] { return recorded() >= before + 25; }, 30s));
    ffmpeg.sendSignal(SIGINT);
    ASSERT_TRUE(ffmpeg.waitForExit(30s));
    EXPECT_EQ(ffmpeg.standardError(), "");
    const ProcessResult decoded = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", recording,
                                              "-fps_mode", "passthrough", "-enc_time_base", "-1", "-f", "null", "-"},
                                             60s);
    EXPECT_TRUE(decoded.finished && decoded.exitStatus == 0);
    EXPECT_EQ(decoded.standardError, "");
}

// An operator who edits the playlists and works with pushes and play-next
// only: each round saves the file (a new version of every playlist), pushes
// one playlist and plays it next. With the server's notifications handed to
// the output as the notification server does, the table holds, however many
// rounds, the newest version of each playlist and the one that played at the
// last prune.
TEST_F(OutputOperationsTest, PushAndPlayNextKeepTheVersionsBounded) {
    auto output = std::make_shared<Output>(msSettings);
    const std::string file = "{" + livePlaylist("p1", "cam1") + "," + livePlaylist("p2", "cam2") + "}";
    buildOutput(*output, file);
    WsAdminServer handling(nullptr, output, "user", "password");
    std::size_t forwarded = notificationCount();
    const auto forward = [&] {
        const auto all = notifications->all();
        for (; forwarded < all.size(); ++forwarded)
            handling.onNotification(R"({"type":")" + all[forwarded].type + R"(","time":0,"data":)" +
                                    all[forwarded].rawData + "}");
    };
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(output->setPlaylists(file).error(), "");
        const std::string id = round % 2 == 0 ? "p1" : "p2";
        const std::size_t mark = notificationCount();
        ASSERT_EQ(reply(output->playlistQueuePush(id)), Reply("", ""));
        const std::string pushed = serverName(*output, id);
        ASSERT_EQ(reply(output->playlistQueuePlayNext()), Reply("", ""));
        ASSERT_GE(expectNotification("StreamSwitchVideo", {{"playlist_name", pushed}}, mark), 0);
        forward();
    }
    // The last round played p2's newest; p1's played at its prune.
    const auto versions = output->playlists().versionNames();
    EXPECT_EQ(versions.at("p1").size(), 2u) << testing::PrintToString(versions);
    EXPECT_EQ(versions.at("p2").size(), 1u) << testing::PrintToString(versions);
}

// The output's address plays once in a player; the alias is random and gone
// after that use. The audio push address names an alias of its own.
TEST_F(OutputOperationsTest, OutputAndAudioPushInfo) {
    Output output(msSettings);
    buildOutput(output, "{" + livePlaylist("p1", "cam1") + "}");
    ASSERT_EQ(reply(output.playlistSwitch("p1")), Reply("", ""));

    const std::regex outputData(
        R"re(\{"rtsp_url": "rtsp://127\.0\.0\.1:)re" + std::to_string(server->rtspPort()) +
        R"re(/([0-9a-f]{64})","ws": "ws://127\.0\.0\.1/local/kestrova/video","ws_initial_message": "\{\\"type\\":\\"ALIAS_NAME\\", \\"data\\": \\"([0-9a-f]{64})\\"\}"\})re");
    const Reply info = reply(output.getOutputInfo());
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(info.first, parts, outputData)) << info.first;
    EXPECT_EQ(info.second, "");
    const std::string alias = parts[1];
    EXPECT_EQ(parts[2], alias);
    // The initial message is the JSON text the player sends.
    EXPECT_EQ(member(info.first, "ws_initial_message"), R"({"type":"ALIAS_NAME", "data": ")" + alias + "\"}");
    const std::string rtspUrl = member(info.first, "rtsp_url");

    const std::string aliasEntry = R"({"type":"switcher","alias_name":")" + alias +
                                   R"(","timeout":300,"persistent":false,"switcher_name":"output0"})";
    EXPECT_NE(aliasList().find(aliasEntry), std::string::npos) << aliasList();
    const Reply other = reply(output.getOutputInfo());
    ASSERT_TRUE(std::regex_match(other.first, parts, outputData)) << other.first;
    EXPECT_NE(std::string(parts[1]), alias);

    auto probe = [&] {
        return runProcess({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "15000000",
                           "-show_entries", "stream=codec_name", "-of", "csv=p=0", rtspUrl},
                          60s);
    };
    const ProcessResult played = probe();
    EXPECT_EQ(played.exitStatus, 0) << played.standardError;
    EXPECT_NE(played.standardOutput.find("h264"), std::string::npos) << played.standardOutput;
    const ProcessResult again = probe();
    EXPECT_NE(again.exitStatus, 0) << again.standardOutput;
    EXPECT_EQ(aliasList().find(alias), std::string::npos) << aliasList();

    const std::regex pushData(
        R"re(\{"ws": "ws://127\.0\.0\.1/local/kestrova/video","ws_initial_message": "\{\\"type\\":\\"ALIAS_NAME\\", \\"data\\": \\"([0-9a-f]{64})\\"\}"\})re");
    const Reply push = reply(output.getAudioPushInfo());
    ASSERT_TRUE(std::regex_match(push.first, parts, pushData)) << push.first;
    EXPECT_EQ(push.second, "");
    EXPECT_NE(aliasList().find(R"({"type":"switcher_audio_push","alias_name":")" + std::string(parts[1]) +
                               R"(","timeout":300,"persistent":false,"switcher_name":"output0"})"),
              std::string::npos)
        << aliasList();
}

// A running tracker's camera change switches the output: the item with the
// tracker becomes active (as the media server reports it), the tracker's
// first frames show no motion, so it picks its overview camera, and the
// worker's tracker step sends that camera's playlist to the media server.
TEST_F(OutputOperationsTest, TrackerSwitchesTheOutput) {
    CameraFrameTestHooks::Controls still;
    still.source = [] { return SyntheticScene::named("still"); };
    CameraFrameTestHooks::setControls(2, still);
    Output output(msSettings);
    buildOutput(output, "{" + livePlaylist("pWide", "cam1") + "," + livePlaylist("pClose", "cam2") +
                            R"(,"pTrack": {"stream_list": [{"video": {"tracker_name": "t1"},)"
                            R"("audio": {"stream_name": "cam1"}}]}})");
    ASSERT_EQ(output.setTrackers(
                  R"({"t1": {"camera_view_number": 2,"width": 320,"height": 180,"fps": 10,"motion_history_frames": 5,)"
                  R"("include_zone": [[0,0],[1,0],[1,1],[0,1]],"camera_list": [)"
                  R"({"name": "wide","overview": false,"zone": [0,0,0.5,1],"playlist_name": "pWide"},)"
                  R"({"name": "close","overview": true,"zone": [0.5,0,1,1],"playlist_name": "pClose"}]}})").error(),
              "");
    output.pending().take();

    // The cameras' pictures flow on the output before the tracker's item.
    std::size_t mark = notificationCount();
    ASSERT_EQ(reply(output.playlistSwitch("pClose")), Reply("", ""));
    expectNotification("StreamSwitchVideo", {{"stream_name", "cam2"}}, mark);
    mark = notificationCount();
    ASSERT_EQ(reply(output.playlistSwitch("pWide")), Reply("", ""));
    expectNotification("StreamSwitchVideo", {{"stream_name", "cam1"}}, mark);
    mark = notificationCount();
    ASSERT_EQ(reply(output.playlistSwitch("pTrack")), Reply("", ""));
    const std::string track = serverName(output, "pTrack");
    const int at = expectNotification("StreamSwitchVideo", {{"automation_name", "t1"}, {"playlist_name", track}}, mark);
    ASSERT_GE(at, 0);
    // What the notification server hands the output for it.
    output.onStreamSwitch(track, 0);
    EXPECT_EQ(output.trackers().running(), "t1");

    mark = notificationCount();
    const auto toClose = [&](const MsNotifications::Notification& n) {
        return n.type == "StreamSwitchVideo" && member(n.data, "stream_name") == "cam2" &&
               member(n.data, "playlist_name") == track;
    };
    const bool switched = waitFor(
        [&] {
            // The worker's step at the end of each cycle.
            output.trackers().step(*output.pending().current());
            return notifications->waitFor(toClose, mark, 100ms) >= 0;
        },
        60s);
    std::string seen;
    for (const auto& n : notifications->all())
        seen += n.type + " " + n.data + "\n";
    EXPECT_TRUE(switched) << seen
                          << server->output().substr(server->output().size() > 6000 ? server->output().size() - 6000
                                                                                    : 0);
    CameraFrameTestHooks::reset();
}

} // namespace

namespace {

// A box that moves inside the left half, over to the right half, back to the
// left and stops there (centres as fractions of the picture).
std::unique_ptr<FrameSource> leftRightLeftScene() {
    auto scene = std::make_unique<SyntheticScene>();
    SyntheticScene::Shape box;
    box.width = 0.05;
    box.height = 0.25;
    box.path = {{0.0, 0.15, 0.5}, {2.0, 0.35, 0.5}, {4.0, 0.15, 0.5},  {5.5, 0.65, 0.5}, {7.5, 0.88, 0.5},
                {9.5, 0.65, 0.5}, {11.0, 0.3, 0.5}, {13.0, 0.12, 0.5}, {15.0, 0.3, 0.5}};
    scene->shapes.push_back(box);
    return scene;
}

// Equal neighbours once.
std::vector<std::string> collapsed(const std::vector<std::string>& items) {
    std::vector<std::string> result;
    for (const std::string& item : items) {
        if (result.empty() || result.back() != item)
            result.push_back(item);
    }
    return result;
}

} // namespace

// A tracker item follows the motion in its camera's picture, frame by frame
// at the camera's pace: the tracker's zone choices become automation
// switches, and the media server's notifications show the output's video
// follow the box: from the overview (cam1) to left (cam2), right (cam1),
// left (cam2), and the overview again five seconds after the motion ended.
TEST_F(OutputOperationsTest, TrackerFollowsTheMotion) {
    CameraFrameTestHooks::Controls moving;
    moving.source = leftRightLeftScene;
    CameraFrameTestHooks::setControls(3, moving);
    Output output(msSettings);
    buildOutput(output, "{" + livePlaylist("pWide", "cam1") + "," + livePlaylist("pClose", "cam2") + "," +
                            livePlaylist("pRight", "cam1") +
                            R"(,"pTrack": {"stream_list": [{"video": {"tracker_name": "t2"},)"
                            R"("audio": {"stream_name": "cam1"}}]}})");
    ASSERT_EQ(output.setTrackers(
                  R"({"t2": {"camera_view_number": 3,"width": 320,"height": 180,"fps": 25,"motion_history_frames": 5,)"
                  R"("include_zone": [],"camera_list": [)"
                  R"({"name": "hall","overview": true,"zone": [0,0,1,1],"playlist_name": "pWide"},)"
                  R"({"name": "left","overview": false,"zone": [0,0,0.5,1],"playlist_name": "pClose"},)"
                  R"({"name": "right","overview": false,"zone": [0.5,0,1,1],"playlist_name": "pRight"}]}})").error(),
              "");
    output.pending().take();

    // The cameras' pictures flow on the output before the tracker's item.
    std::size_t mark = notificationCount();
    ASSERT_EQ(reply(output.playlistSwitch("pClose")), Reply("", ""));
    expectNotification("StreamSwitchVideo", {{"stream_name", "cam2"}}, mark);
    mark = notificationCount();
    ASSERT_EQ(reply(output.playlistSwitch("pWide")), Reply("", ""));
    expectNotification("StreamSwitchVideo", {{"stream_name", "cam1"}}, mark);
    mark = notificationCount();
    ASSERT_EQ(reply(output.playlistSwitch("pTrack")), Reply("", ""));
    const std::string track = serverName(output, "pTrack");
    ASSERT_GE(expectNotification("StreamSwitchVideo", {{"automation_name", "t2"}, {"playlist_name", track}}, mark), 0);
    mark = notificationCount();

    // The output's trace names the playlist of each camera change.
    Logger::setLevel(Logger::Trace);
    Logger::setConsoleOutput(true);
    auto capture = std::make_unique<StdoutCapture>();
    output.onStreamSwitch(track, 0);
    ASSERT_EQ(output.trackers().running(), "t2");
    const auto videoSources = [&] {
        std::vector<std::string> sources;
        const auto all = notifications->all();
        for (std::size_t i = mark; i < all.size(); ++i) {
            if (all[i].type == "StreamSwitchVideo" && member(all[i].data, "playlist_name") == track &&
                !member(all[i].data, "stream_name").empty())
                sources.push_back(member(all[i].data, "stream_name"));
        }
        sources = collapsed(sources);
        // The first choice, the overview, may come while the switcher is
        // still cutting to the tracker's item from pWide, the same camera:
        // the switcher then reports no switch for it.
        if (!sources.empty() && sources.front() == "cam1")
            sources.erase(sources.begin());
        return sources;
    };
    const std::vector<std::string> expected = {"cam2", "cam1", "cam2", "cam1"};
    const bool followed = waitFor(
        [&] {
            // The worker's step at the end of each cycle.
            output.trackers().step(*output.pending().current());
            return videoSources().size() >= expected.size();
        },
        60s);
    output.trackers().stop();
    const std::string trace = capture->text();
    capture.reset();
    Logger::setLevel(Logger::Debug);
    std::string outputLines;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("output0") != std::string::npos || line.find("best zone") != std::string::npos)
            outputLines += line + "\n";
    }
    std::string seen;
    for (const auto& n : notifications->all())
        seen += n.type + " " + n.data + "\n";
    EXPECT_TRUE(followed) << ::testing::PrintToString(videoSources()) << "\n"
                          << outputLines << seen
                          << server->output().substr(server->output().size() > 8000 ? server->output().size() - 8000
                                                                                    : 0);
    EXPECT_EQ(videoSources(), expected);

    // The zones chosen, in order (the overview may come between two zones
    // while the box crosses from one to the other).
    std::vector<std::string> playlists;
    const std::regex switchLine("trackerChangeCameraCallback - switch playlist \"(\\w+)\"");
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), switchLine); it != std::sregex_iterator(); ++it)
        playlists.push_back((*it)[1]);
    ASSERT_FALSE(playlists.empty());
    EXPECT_EQ(playlists.front(), "pWide");
    EXPECT_EQ(playlists.back(), "pWide");
    std::vector<std::string> zones;
    for (const std::string& id : playlists) {
        if (id != "pWide")
            zones.push_back(id);
    }
    EXPECT_EQ(collapsed(zones), (std::vector<std::string>{"pClose", "pRight", "pClose"}))
        << ::testing::PrintToString(playlists);
    CameraFrameTestHooks::reset();
}
