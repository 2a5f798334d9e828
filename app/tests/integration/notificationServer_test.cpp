// The notification server with real peers: the real kestrova_ms reporting
// to it (test camera, switcher, an uploaded clip's recording), and its events
// reaching a web client (Python websockets) through the event server; peers
// without the media server's credentials are refused at the handshake.

#include "output/eventSink.h"
#include "output/output.h"
#include "packageFolder.h"
#include "runtime/msProcessSettings.h"
#include "runtime/utilsString.h"
#include "testSupport/cameraFrameTestHooks.h"
#include "testSupport/childProcess.h"
#include "testSupport/curlClient.h"
#include "testSupport/fileSyncCalls.h"
#include "testSupport/freePort.h"
#include "testSupport/httpPeers.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/tempDir.h"
#include "testSupport/wsTestClient.h"
#include "web/clipUploads.h"
#include "web/wsAdminServer.h"
#include "web/wsServer.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// The RTSP test camera (H.264 + AAC).
class CameraPeer {
public:
    bool start() {
        if (!process.start({"/usr/bin/python3", std::string(KESTROVA_MS_TEST_TOOLS_DIR) + "/testCamera.py", "--port",
                            "0", "--die-with-parent"}))
            return false;
        const bool listening = waitFor(
            [&] {
                process.waitForOutput("\n", 10ms);
                const std::string& out = process.standardOutput();
                const size_t at = out.find("PORT ");
                return at != std::string::npos && out.find('\n', at) != std::string::npos;
            },
            30s);
        if (!listening)
            return false;
        const std::string& out = process.standardOutput();
        port = std::atoi(out.c_str() + out.find("PORT ") + 5);
        return port > 0;
    }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/axis-media/media.amp"; }
    std::string output() const { return process.standardOutput() + process.standardError(); }

private:
    ChildProcess process;
    int port = 0;
};

// Two seconds of H.264 and AAC in MP4.
ProcessResult makeClip(const std::string& path) {
    return runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                       "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                       "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bf", "0", "-g",
                       "25", "-c:a", "aac", "-b:a", "64k", path});
}

// Both servers on free ports; the notification server takes the credentials
// made for this run.
class NotificationServer : public testing::Test {
protected:
    void SetUp() override {
        eventsPort = startOnFreeTcpPort([&](int port) {
            events = std::make_shared<WsServer>();
            return events->start(port);
        });
        ASSERT_NE(eventsPort, 0);
        adminPort = startOnFreeTcpPort([&](int port) {
            admin = std::make_unique<WsAdminServer>(events, nullptr, user, password);
            return admin->start(port);
        });
        ASSERT_NE(adminPort, 0);
    }

    std::string adminUrl() const { return "ws://127.0.0.1:" + std::to_string(adminPort) + "/ms_notification.cgi"; }
    std::string eventsUrl() const { return "ws://127.0.0.1:" + std::to_string(eventsPort) + "/"; }
    std::string credentialsHeader() const {
        return "Authorization:" + WsAdminServer::expectedAuthorization(user, password);
    }

    // A web client that authorizes and then prints every event.
    void startWebClient(WsTestClient& client) {
        ASSERT_TRUE(client.start(eventsUrl(), "events",
                                 {R"(send={"authorization":")" + events->generateToken().value() + R"("})", "drain"}));
        ASSERT_TRUE(client.waitFor("RECV", R"("state":"OK")")) << client.output();
    }

    const std::string user = "ms" + Utils::randomString(8);
    const std::string password = Utils::randomString(24);
    std::shared_ptr<WsServer> events;
    std::unique_ptr<WsAdminServer> admin;
    int eventsPort = 0;
    int adminPort = 0;
};

TEST_F(NotificationServer, OnlyThePeerWithTheCredentialsGetsThrough) {
    WsTestClient web;
    startWebClient(web);
    const std::string started = R"(send={"type": "ServerStarted","time": 1765000000000000,"data": {"version":"1"}})";
    struct Case {
        std::string name;
        std::string subprotocol;
        std::vector<std::string> headers;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"no credentials", "notifications", {}, false},
        {"wrong password", "notifications", {"Authorization:" + WsAdminServer::expectedAuthorization(user, "x")}, false},
        {"other user", "notifications", {"Authorization:" + WsAdminServer::expectedAuthorization("x", password)}, false},
        {"other scheme", "notifications", {"Authorization:Bearer " + password}, false},
        {"no sub-protocol", "-", {credentialsHeader()}, false},
        {"other sub-protocol", "events", {credentialsHeader()}, false},
        {"the media server's", "notifications", {credentialsHeader()}, true},
    };
    for (const Case& c : cases) {
        WsTestClient peer;
        ASSERT_TRUE(peer.start(adminUrl(), c.subprotocol, {started, "close"}, c.headers));
        ASSERT_TRUE(peer.waitDone()) << c.name << peer.output();
        EXPECT_EQ(peer.find("OPEN").has_value(), c.accepted) << c.name << ": " << peer.output();
        EXPECT_EQ(peer.find("REFUSED").has_value(), !c.accepted) << c.name << ": " << peer.output();
    }
    // Only the last one's notification became an event.
    ASSERT_TRUE(web.waitFor("RECV", "MediaServerStarted")) << web.output();
    web.waitFor("RECV", "never", 500ms);
    const auto received = web.received();
    EXPECT_EQ(std::count(received.begin(), received.end(), R"({"type":"MediaServerStarted"})"), 1) << web.output();
}

// The media server's own notifications, driven by a camera, a switcher with
// playlists and an uploaded clip's recording, reach the web client as the
// web interface's events, byte for byte.
TEST_F(NotificationServer, RealMediaServerNotificationsBecomeWebEvents) {
    TempDir package{"kestrova_notify_package"};
    TempDir recordings{"kestrova_notify_recordings"};
    PackageFolder::setRoot(package.path());
    std::filesystem::create_directories(package.path() + "/localdata/clips");
    WsTestClient web;
    startWebClient(web);
    const auto waitEvent = [&](const std::string& event) {
        return web.waitFor("RECV", event, 60s);
    };

    MediaServerProcess server;
    // The form the application writes into the configuration file.
    const std::string url = user + ":" + password + "@127.0.0.1:" + std::to_string(adminPort) + "/ms_notification.cgi";
    ASSERT_TRUE(server.start(url, "debug",
                             ",\"stream_switching\":true,\"recordings_prefix\":\"" + recordings.path() + "/\""));
    EXPECT_TRUE(waitEvent(R"({"type":"MediaServerStarted"})")) << web.output() << server.output();

    CameraPeer camera;
    ASSERT_TRUE(camera.start()) << camera.output();
    ASSERT_EQ(server.post("/api/stream/add", R"({"rtsp_url":")" + camera.url() + R"(","stream_name":"cam1"})").status,
              200);
    ASSERT_TRUE(waitFor([&] { return server.output().find("InStreamStart") != std::string::npos; }, 60s))
        << server.output();
    ASSERT_EQ(server
                  .post("/api/switcher/add",
                        R"({"switcher_name":"output0","default_audio_stream":{"stream_name":"cam1"}})")
                  .status,
              200);
    EXPECT_TRUE(waitEvent(R"({"type":"PlaylistQueueChange","queue":[]})")) << web.output();

    const auto playlist = [](const std::string& name, const std::string& items) {
        return R"({"switcher_name":"output0","playlist_name":")" + name +
               R"(","play_type":"PLAY_ALL","stream_list":[)" + items + "]}";
    };
    const std::string cam1 = R"({"video":{"stream_name":"cam1"},"audio":{"stream_name":"cam1"}})";
    auto reply = server.post("/api/switcher/playlist_switch", playlist("intro_AbCdEfGhIj", cam1));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(waitEvent(R"({"type":"PlaylistSwitch","playlist_name":"intro"})")) << web.output();
    EXPECT_TRUE(waitEvent(
        R"({"playlist_active_stream":0,"stream_name":"cam1","playlist_name":"intro","type":"StreamSwitchVideo"})"))
        << web.output();
    EXPECT_TRUE(waitEvent(R"({"master_audio":false,"stream_name":"cam1","type":"StreamSwitchAudio"})"))
        << web.output();

    reply = server.post("/api/switcher/playlist_queue_push", playlist("next_KLMNOPQRST", cam1));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(waitEvent(R"({"type":"PlaylistQueueChange","queue":["next"]})")) << web.output();

    reply = server.post("/api/switcher/playlist_switch",
                        playlist("broken_UvWxYzAbCd", R"({"video":{"stream_name":"nope"}})"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(waitEvent(R"({"info":"Stream is not available","playlist_active_stream":0,"stream_name":"nope",)"
                          R"("playlist_name":"broken","type":"StreamSwitchVideoError"})"))
        << web.output() << server.output();

    // An uploaded clip: pushed into a recording-push alias whose stream is
    // named after the clip; its block gets a description and is announced.
    ClipUploads::Claim upload(false, {"demo"});
    ASSERT_TRUE(upload.held());
    TempDir scratch{"kestrova_notify_clip"};
    const std::string clip = scratch.file("clip.mp4");
    const ProcessResult made = makeClip(clip);
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    reply = server.post("/api/alias/add_recording_push",
                        R"({"alias_name":"clip","timeout":30,"recording_name":"demo","stream_name":"upload_clip_demo",)"
                        R"("mip_levels":[{"recording_file_path":"clips/demo/%time.rtp","recording_segment_duration":60}]})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const ProcessResult pushed =
        runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "rtsp",
                    "-rtsp_transport", "tcp", "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/clip"},
                   60s);
    EXPECT_EQ(pushed.exitStatus, 0) << pushed.standardError;
    EXPECT_TRUE(waitEvent(R"({"type":"ClipUpload","clip_name":"demo"})")) << web.output() << server.output();
    rapidjson::Document description;
    description.Parse(readTextFile(package.path() + "/localdata/clips/demo.json").c_str());
    ASSERT_TRUE(description.IsObject()) << readTextFile(package.path() + "/localdata/clips/demo.json");
    ASSERT_EQ(description.MemberCount(), 2u);
    EXPECT_STREQ(description.MemberBegin()->name.GetString(), "duration");
    EXPECT_TRUE(description["duration"].IsInt64() && description["duration"].GetInt64() > 0);
    ASSERT_TRUE(description["stream_list"].IsArray());
    EXPECT_EQ(description["stream_list"].Size(), 2u);

    EXPECT_TRUE(server.stop()) << server.output();
    PackageFolder::setRoot("");
}

// The output's event sink of the next test: the events of stream "broken"
// make it throw, as a handler that fails; the others are kept.
class BreakingSink : public EventSink {
public:
    void publish(const std::string&, const std::string& key, const std::string&) override {
        if (key == "broken")
            throw std::runtime_error("the sink broke");
        std::lock_guard lock(mutex);
        keys.push_back(key);
    }
    void withdraw(const std::string&) override {}
    std::vector<std::string> published() {
        std::lock_guard lock(mutex);
        return keys;
    }

private:
    std::mutex mutex;
    std::vector<std::string> keys;
};

std::string notificationText(const std::string& type, const std::string& data) {
    return R"(send={"type": ")" + type + R"(","time": 1765000000000000,"data": )" + data + "}";
}

// An output with streams cam1 and "broken" and the format settings, as the
// worker has taken them.
void configure(Output& output, const std::string& trackers = "", const std::string& playlists = "") {
    const std::string stream = R"({"ip": "127.0.0.1","port": 1,"auth": "","query": "","channel": "av"})";
    ASSERT_EQ(output.setStreams(R"({"cam1": )" + stream + R"(,"broken": )" + stream + "}").error(), "");
    output.setSettings(R"({"video": {"resolution": "320x240","h264Profile": "main","fps": 25,"compression": 30,)"
                       R"("govLength": 25},"audio": {"sampleRate": 48000,"channelCount": 1}})");
    ASSERT_EQ(output.setTrackers(trackers).error(), "");
    ASSERT_EQ(output.setPlaylists(playlists).error(), "");
    output.pending().take();
    output.playlists().update();
}

// A handler that throws loses only its own notification: the media server's
// connection stays, and the notifications behind it on the same connection
// are handled.
TEST_F(NotificationServer, AFailingHandlerKeepsTheConnection) {
    WsTestClient web;
    startWebClient(web);
    MediaServerSettings msSettings;
    msSettings.apiPort = findFreeTcpPort();
    auto sink = std::make_shared<BreakingSink>();
    auto output = std::make_shared<Output>(msSettings, sink);
    configure(*output);
    const int port = startOnFreeTcpPort([&](int candidate) {
        admin = std::make_unique<WsAdminServer>(events, output, user, password);
        return admin->start(candidate);
    });
    ASSERT_NE(port, 0);

    WsTestClient peer;
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ms_notification.cgi";
    ASSERT_TRUE(peer.start(url, "notifications",
                           {notificationText("InStreamStop", R"({"stream_name": "broken"})"),
                            notificationText("InStreamStop", R"({"stream_name": "cam1"})"),
                            notificationText("ServerStarted", R"({"version": "1"})"), "drain"},
                           {credentialsHeader()}));
    ASSERT_TRUE(peer.waitFor("OPEN")) << peer.output();
    EXPECT_TRUE(web.waitFor("RECV", "MediaServerStarted")) << web.output() << peer.output();
    EXPECT_TRUE(waitFor([&] { return !sink->published().empty(); }, 30s));
    EXPECT_EQ(sink->published(), std::vector<std::string>{"cam1"});
    EXPECT_FALSE(peer.find("CLOSED").has_value()) << peer.output();
    admin.reset();
    EXPECT_TRUE(peer.waitDone()) << peer.output();
}

// A tracker stopped while its camera's frames stall (its frame thread waits
// up to three seconds at this rate) does not hold up the notification thread:
// the notification behind the switch that stopped it is handled at once.
TEST_F(NotificationServer, AStoppedTrackerHoldsUpNoNotification) {
    const uint32_t channel = 31;
    CameraFrameTestHooks::setStalled(channel, true);
    WsTestClient web;
    startWebClient(web);
    MediaServerSettings msSettings;
    msSettings.apiPort = findFreeTcpPort();
    auto output = std::make_shared<Output>(msSettings);
    configure(*output,
              R"({"t1": {"camera_view_number": )" + std::to_string(channel) +
                  R"(,"width": 320,"height": 180,"fps": 1,"motion_history_frames": 5,)"
                  R"("include_zone": [[0,0],[1,0],[1,1],[0,1]],"camera_list": [)"
                  R"({"name": "hall","overview": true,"zone": [0,0,1,1],"playlist_name": "show"}]}})",
              R"({"show": {"stream_list": [{"video": {"tracker_name": "t1"}},)"
              R"({"video": {"stream_name": "cam1"}}]}})");
    const std::string show = output->playlists().versionNames()["show"].back();
    const int port = startOnFreeTcpPort([&](int candidate) {
        admin = std::make_unique<WsAdminServer>(events, output, user, password);
        return admin->start(candidate);
    });
    ASSERT_NE(port, 0);
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ms_notification.cgi";
    const auto switchTo = [&](int index) {
        return notificationText("StreamSwitchVideo", R"({"playlist_name": ")" + show +
                                                     R"(","playlist_active_stream": )" + std::to_string(index) +
                                                     R"(,"stream_name": "cam1"})");
    };

    // The tracker's item: its frame thread starts and waits for the camera.
    WsTestClient first;
    ASSERT_TRUE(first.start(url, "notifications", {switchTo(0), "drain"}, {credentialsHeader()}));
    ASSERT_TRUE(waitFor([&] { return output->trackers().running() == "t1"; }, 30s)) << first.output();
    ASSERT_TRUE(waitFor([&] { return CameraFrameTestHooks::counters(channel).waiting == 1; }, 30s));

    // The next item stops it; the notification behind is handled at once.
    WsTestClient second;
    ASSERT_TRUE(second.start(url, "notifications",
                             {switchTo(1), notificationText("ServerStarted", R"({"version": "1"})"), "drain"},
                             {credentialsHeader()}));
    ASSERT_TRUE(second.waitFor("OPEN")) << second.output();
    ASSERT_TRUE(web.waitFor("RECV", "MediaServerStarted")) << web.output() << second.output();
    EXPECT_EQ(output->trackers().running(), "");
    const int64_t tookNs = web.find("RECV", "MediaServerStarted")->timeNs - second.find("OPEN")->timeNs;
    EXPECT_LT(tookNs, 1'000'000'000) << tookNs / 1'000'000 << " ms";

    // Once the camera answers again, the stopped tracker's stream is released.
    CameraFrameTestHooks::setStalled(channel, false);
    EXPECT_TRUE(waitFor([&] { return CameraFrameTestHooks::counters(channel).streamsOpen == 0; }, 30s));
    admin.reset();
    CameraFrameTestHooks::reset();
}

// A clip's description goes to a slow card (every flush under the clips
// folder takes a second more) beside the notifications: a cut's PTZ preset
// and a web client's event that the media server sends right after the
// clip's recording still arrive within a second, and a new upload claims
// its name meanwhile without waiting; the clip is described and announced
// once the card has it. An upload that fails while its description is
// written keeps nothing of it.
TEST_F(NotificationServer, AClipDescriptionOnASlowCardHoldsUpNoNotification) {
    TempDir package{"kestrova_notify_slow_package"};
    PackageFolder::setRoot(package.path());
    const std::string clips = package.path() + "/localdata/clips";
    std::filesystem::create_directories(clips);
    PythonHttpServer camera("ptz", "secret", "digest");
    ASSERT_TRUE(camera.started()) << camera.standardError();
    const std::string cameraUrl = camera.url("");
    const std::string cameraPort = cameraUrl.substr(cameraUrl.rfind(':') + 1);
    const auto presets = [&] { return curlRequest({camera.url("/ptz-requests")}).body; };

    MediaServerSettings msSettings;
    msSettings.apiPort = findFreeTcpPort();
    auto output = std::make_shared<Output>(msSettings);
    ASSERT_EQ(output->setStreams(R"({"ptzCam": {"ip": "127.0.0.1","port": )" + cameraPort +
                                 R"(,"auth": "ptz:secret","query": "","channel": "av"}})")
                  .error(),
              "");
    output->setSettings(R"({"video": {"resolution": "320x240","h264Profile": "main","fps": 25,"compression": 30,)"
                        R"("govLength": 25},"audio": {"sampleRate": 48000,"channelCount": 1}})");
    ASSERT_EQ(output->setPlaylists(
                        R"({"show": {"stream_list": [{"video": {"stream_name": "ptzCam"},"ptz_preset_pos_no": 2}]}})")
                  .error(),
              "");
    output->pending().take();
    output->playlists().update();
    const std::string show = output->playlists().versionNames()["show"].back();
    const int port = startOnFreeTcpPort([&](int candidate) {
        admin = std::make_unique<WsAdminServer>(events, output, user, password);
        return admin->start(candidate);
    });
    ASSERT_NE(port, 0);
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ms_notification.cgi";
    WsTestClient web;
    startWebClient(web);
    const auto recorded = [](const std::string& clip) {
        return notificationText("RecordingBlockCreated", R"({"stream_name": "upload_clip_)" + clip +
                                                         R"(","recording_file_path": "/rec/)" + clip +
                                                         R"(.rtp","duration": 2000,"stream_list": []})");
    };

    SlowFlushes slow(clips, 1s);
    ClipUploads::Claim upload(false, {"demo"});
    ASSERT_TRUE(upload.held());
    WsTestClient peer;
    ASSERT_TRUE(peer.start(url, "notifications",
                           {recorded("demo"),
                            notificationText("StreamSwitchVideo", R"({"playlist_name": ")" + show +
                                                                  R"(","playlist_active_stream": 0,"stream_name": "ptzCam"})"),
                            notificationText("ServerStarted", R"({"version": "1"})"), "drain"},
                           {credentialsHeader()}));
    ASSERT_TRUE(peer.waitFor("OPEN")) << peer.output();
    const int64_t sent = peer.find("OPEN")->timeNs;
    ASSERT_TRUE(waitFor([&] { return presets().find("gotoserverpresetno=2") != std::string::npos; }, 30s))
        << presets();
    const int64_t presetNs = steadyNowNs() - sent;
    // A new upload meanwhile: its claim waits for no card.
    // Neither the description's flush nor its folder's has ended yet.
    EXPECT_LT(slow.slowed(), 2) << "the description was written already";
    const auto claiming = std::chrono::steady_clock::now();
    ClipUploads::Claim next(false, {"next"});
    const auto claimTook = std::chrono::steady_clock::now() - claiming;
    EXPECT_TRUE(next.held());
    ASSERT_TRUE(web.waitFor("RECV", "MediaServerStarted")) << web.output() << peer.output();
    const int64_t eventNs = web.find("RECV", "MediaServerStarted")->timeNs - sent;
    std::printf("PTZ preset after %lld ms, event after %lld ms, claim in %lld ms\n",
                static_cast<long long>(presetNs / 1'000'000), static_cast<long long>(eventNs / 1'000'000),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(claimTook).count()));
    EXPECT_LT(presetNs, 1'000'000'000);
    EXPECT_LT(eventNs, 1'000'000'000);
    EXPECT_LT(claimTook, 1s);
    // The clip is listed (its description in place) and announced once the
    // card has it.
    ASSERT_TRUE(web.waitFor("RECV", R"({"type":"ClipUpload","clip_name":"demo"})")) << web.output();
    EXPECT_GT(web.find("RECV", "ClipUpload")->timeNs, web.find("RECV", "MediaServerStarted")->timeNs);
    EXPECT_EQ(readTextFile(clips + "/demo.json"), R"({"duration":2000,"stream_list":[]})");
    EXPECT_GE(slow.slowed(), 2);

    // An upload that fails while its description is written: its clean-up
    // waits for the write and removes it; nothing is announced.
    ClipUploads::Claim failing(false, {"lost"});
    ASSERT_TRUE(failing.held());
    const int slowedBefore = slow.slowed();
    WsTestClient second;
    ASSERT_TRUE(second.start(url, "notifications", {recorded("lost"), "drain"}, {credentialsHeader()}));
    ASSERT_TRUE(waitFor([&] { return slow.underWay() > 0; }, 30s));
    failing.abandon([&] { std::filesystem::remove(clips + "/lost.json"); });
    EXPECT_FALSE(std::filesystem::exists(clips + "/lost.json"));
    EXPECT_GT(slow.slowed(), slowedBefore);
    EXPECT_FALSE(web.find("RECV", R"("clip_name":"lost")").has_value()) << web.output();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(clips))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"demo.json"});
    admin.reset();
    PackageFolder::setRoot("");
}

} // namespace

namespace {

// The whole program: the media server that kestrova starts finds kestrova's
// notification server with the credentials of this run, and its start is
// announced to a web client that took its token from the web API.
TEST(NotificationProgram, KestrovasMediaServerIsHeardByItsWebClients) {
    KestrovaSetup setup;
    ASSERT_TRUE(setup.startKestrova());
    const std::string api = "http://127.0.0.1:" + std::to_string(setup.webPort()) + "/ws_authorization.cgi";
    std::string body;
    ASSERT_TRUE(waitFor(
        [&] {
            body = runProcess({"/usr/bin/curl", "-s", "-m", "10", api}, std::chrono::seconds(20)).standardOutput;
            return body.find("\"status\": 200") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << body << setup.log();
    const size_t end = body.rfind('"');
    const size_t start = body.rfind('"', end - 1);
    ASSERT_TRUE(start != std::string::npos && end == start + 21) << body;
    const std::string token = body.substr(start + 1, 20);

    WsTestClient web;
    ASSERT_TRUE(web.start("ws://127.0.0.1:" + std::to_string(setup.eventsPort()) + "/", "events",
                          {R"(send={"authorization":")" + token + R"("})", "until=MediaServerStarted", "close"}));
    ASSERT_TRUE(web.waitDone(std::chrono::seconds(90))) << web.output() << setup.log();
    // Live, or from the replay when the server was quicker than the client.
    const auto received = web.received();
    EXPECT_TRUE(std::find(received.begin(), received.end(), R"({"type":"MediaServerStarted"})") != received.end() ||
                std::find(received.begin(), received.end(),
                          R"({"type":"init","data":{"type":"MediaServerStarted"}})") != received.end())
        << web.output() << setup.log();
    EXPECT_EQ(setup.log().find("connection refused: not authorized"), std::string::npos) << setup.log();
    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
}

} // namespace
