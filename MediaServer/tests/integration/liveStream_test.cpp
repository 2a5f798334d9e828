// Live streams of the real kestrova_ms pulled from the test camera, seen
// from a notification receiver as the main application sees them.
#include "testSupport/childProcess.h"
#include "testSupport/deafAddress.h"
#include "testSupport/freePort.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/pythonPeer.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/wallClock.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Notification = NotificationReceiver::Notification;

std::string streamNameOf(const Notification& notification) {
    rapidjson::Document data;
    data.Parse(notification.data.c_str());
    if (!data.IsObject() || !data.HasMember("stream_name") || !data["stream_name"].IsString())
        return "";
    return data["stream_name"].GetString();
}

class LiveStreamTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(server.start(receiver.url()));
    }

    // A clean exit: also no sanitizer report.
    void TearDown() override { EXPECT_TRUE(server.stop()) << server.output(); }

    std::vector<Notification> notificationsOf(const std::string& name, const std::string& type = "") {
        std::vector<Notification> result;
        for (const auto& notification : receiver.all()) {
            if (streamNameOf(notification) == name && (type.empty() || notification.type == type))
                result.push_back(notification);
        }
        return result;
    }

    // Runs until the stream has `count` notifications of the type.
    bool waitFor(const std::string& name, const std::string& type, size_t count = 1,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
        return loop.runUntil([&] { return notificationsOf(name, type).size() >= count; }, limit);
    }

    std::string add(const std::string& body) {
        MediaServerProcess::Reply reply = server.post("/api/stream/add", body);
        return reply.status == 200 ? "" : reply.body;
    }

    uint64_t counter(const std::string& name, const std::string& key) {
        MediaServerProcess::Reply reply = server.post("/api/stream/info", "{\"stream_name\":\"" + name + "\"}");
        rapidjson::Document info;
        info.Parse(reply.message.c_str());
        if (!info.IsObject() || !info.HasMember(key.c_str()))
            return 0;
        return info[key.c_str()].GetUint64();
    }

    // The video packet counter once it has grown past `than`.
    uint64_t videoAfter(const std::string& name, uint64_t than) {
        uint64_t value = 0;
        loop.runUntil([&] {
            value = counter(name, "video_frame_count");
            if (value > than)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
        });
        return value;
    }

    bool listed(const std::string& name) {
        return server.post("/api/stream/list").message.find("\"stream_name\":\"" + name + "\"") != std::string::npos;
    }

    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    MediaServerProcess server;
};

// "InStreamStart" carries the stream list of the camera's description;
// stopping the camera ends a plain stream at once, while a keep-alive one
// reports "InStreamStop" when it reconnects 5 seconds later and
// "InStreamStart" again once the camera answers, one restart more.
TEST_F(LiveStreamTest, KeepAliveStreamReconnectsFiveSecondsAfterTheCameraStops) {
    TestCameraOptions options;
    options.auth = "digest";
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    const std::string url = camera.url(true);
    ASSERT_EQ(add("{\"rtsp_url\":\"" + url + "\",\"stream_name\":\"kept\",\"keep_alive\":true}"), "");
    ASSERT_EQ(add("{\"rtsp_url\":\"" + url + "\",\"stream_name\":\"plain\"}"), "");
    ASSERT_TRUE(waitFor("kept", "InStreamStart"));
    ASSERT_TRUE(waitFor("plain", "InStreamStart"));

    const Notification started = notificationsOf("kept", "InStreamStart").at(0);
    const std::regex startShape("\\{\"stream_name\":\"kept\", \"stream_list\":\\[\\{\"type\":\"video\",.*\\}\\]\\}");
    EXPECT_TRUE(std::regex_match(started.rawData, startShape)) << started.rawData;
    rapidjson::Document data;
    data.Parse(started.data.c_str());
    ASSERT_TRUE(data.IsObject() && data["stream_list"].IsArray()) << started.data;
    const auto& list = data["stream_list"];
    ASSERT_EQ(list.Size(), 2u) << started.data;
    EXPECT_STREQ(list[0]["type"].GetString(), "video");
    EXPECT_EQ(list[0]["width"].GetInt(), 320);
    EXPECT_EQ(list[0]["height"].GetInt(), 240);
    EXPECT_EQ(list[0]["sample_rate"].GetInt(), 90000);
    EXPECT_STREQ(list[0]["h264_profile"].GetString(), "main");
    EXPECT_STREQ(list[1]["type"].GetString(), "audio");
    EXPECT_EQ(list[1]["sample_rate"].GetInt(), 48000);
    EXPECT_EQ(list[1]["channel_count"].GetInt(), 1);
    EXPECT_EQ(counter("kept", "restart_count"), 0u);
    const uint64_t firstRestartTime = counter("kept", "last_restart_time");

    // The camera goes away and comes back on its port before the delay ends.
    const int port = camera.port();
    const int64_t stoppedAt = nowUs();
    camera.stop();
    ASSERT_TRUE(camera.start(port)) << camera.errorOutput();

    ASSERT_TRUE(waitFor("plain", "InStreamStop"));
    ASSERT_TRUE(loop.runUntil([&] { return !listed("plain"); }));
    ASSERT_TRUE(waitFor("kept", "InStreamStop"));
    ASSERT_TRUE(waitFor("kept", "InStreamStart", 2));
    const Notification stopped = notificationsOf("kept", "InStreamStop").at(0);
    EXPECT_EQ(stopped.rawData, "{\"stream_name\":\"kept\"}");
    EXPECT_GE(stopped.time - stoppedAt, 4500000) << "the reconnection waits 5 seconds";
    EXPECT_LE(notificationsOf("plain", "InStreamStop").at(0).time, stopped.time);
    EXPECT_EQ(counter("kept", "restart_count"), 1u);
    EXPECT_GT(counter("kept", "last_restart_time"), firstRestartTime);
    EXPECT_GT(videoAfter("kept", 0), 0u);
    EXPECT_TRUE(listed("kept"));

    std::vector<std::string> kinds;
    for (const auto& notification : notificationsOf("kept"))
        kinds.push_back(notification.type);
    EXPECT_EQ(kinds, (std::vector<std::string>{"InStreamStart", "InStreamStop", "InStreamStart"}));
    EXPECT_EQ(notificationsOf("plain", "InStreamStart").size(), 1u);

    // Removal sends the stop of a running stream.
    EXPECT_EQ(server.post("/api/stream/remove", "{\"stream_name\":\"kept\"}").status, 200);
    ASSERT_TRUE(waitFor("kept", "InStreamStop", 2));
}

// A camera address that takes no connection (the camera's host gone, its
// listener full) drops the SYNs, and the kernel resends them further and
// further apart: a connect left to it sees a camera back on the address at
// the next resend, seconds to a minute later (after 20 s, on a kernel that
// resends at 1, 3, 7, 15, 31 s, the next is at 31 s; at 1-5, 7, 11, 19, 35 s
// with linear SYN time-outs, at 35 s). Each try ends at the connect's limit
// instead, and the stream's next reconnection takes the camera.
TEST_F(LiveStreamTest, KeepAliveStreamTakesTheCameraBackOnAnAddressThatTookNoConnection) {
    DeafAddress deaf;
    int port = 0;
    for (int attempt = 0; attempt < 5 && !port; ++attempt) {
        const int candidate = findFreeTcpPort();
        if (candidate && deaf.open(candidate))
            port = candidate;
    }
    ASSERT_NE(port, 0);
    TestCamera camera;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + camera.options().path;
    ASSERT_EQ(add("{\"rtsp_url\":\"" + url + "\",\"stream_name\":\"back\",\"keep_alive\":true}"), "");
    ASSERT_TRUE(server.waitForLogged("tcpClient - connecting to 127.0.0.1:" + std::to_string(port), 0));
    // The camera stays away for a while, as a host that reboots.
    loop.runUntil([] { return false; }, std::chrono::seconds(20));
    EXPECT_NE(server.output().find("tcpClient - connect timed out"), std::string::npos) << server.output();
    EXPECT_TRUE(notificationsOf("back", "InStreamStart").empty());

    deaf.close();
    ASSERT_TRUE(camera.start(port)) << camera.errorOutput();
    const int64_t listeningAt = nowUs();
    ASSERT_TRUE(waitFor("back", "InStreamStart", 1, std::chrono::seconds(40)));
    // The reconnection delay, a try that may have begun just before the
    // camera listened and its limit, and a few seconds to set the stream up.
    const int64_t took = notificationsOf("back", "InStreamStart").at(0).time - listeningAt;
    RecordProperty("took_ms", int(took / 1000));
    EXPECT_LE(took, 10000000) << "the stream took the camera " << took / 1000 << " ms after it listened";
    EXPECT_GT(videoAfter("back", 0), 0u);
}

// Plain RTSP, RTSP tunnelled in HTTP and RTSP in a WebSocket (through a
// relay in front of the camera), each with Digest and with Basic; wrong
// credentials end a stream without it ever starting.
TEST_F(LiveStreamTest, PullsOverEveryTransportWithDigestAndBasic) {
    struct Source {
        Source(const std::string& auth, TestEventLoop& loop) : auth(auth), relay(loop) {}
        std::string auth;
        std::unique_ptr<TestCamera> camera;
        PythonPeer relay;
    };
    std::vector<std::unique_ptr<Source>> sources;
    for (const char* auth : {"digest", "basic"}) {
        auto source = std::make_unique<Source>(auth, loop);
        TestCameraOptions options;
        options.auth = auth;
        options.user = "viewer";
        options.password = std::string("p@ss ") + auth;
        source->camera = std::make_unique<TestCamera>(options);
        ASSERT_TRUE(source->camera->start()) << source->camera->errorOutput();
        ASSERT_TRUE(source->relay.start("wsRtspRelay.py", {"--target-port", std::to_string(source->camera->port())}));
        sources.push_back(std::move(source));
    }

    std::vector<std::string> names;
    for (const auto& source : sources) {
        const std::string direct = source->camera->url(true);
        const std::string relayed =
            std::regex_replace(direct, std::regex(":" + std::to_string(source->camera->port()) + "/"),
                               ":" + std::to_string(source->relay.port()) + "/");
        for (const char* protocol : {"rtsp", "http", "ws"}) {
            const std::string name = source->auth + "_" + protocol;
            const std::string url = std::string(protocol) == "ws" ? relayed : direct;
            ASSERT_EQ(add("{\"rtsp_url\":\"" + url + "\",\"stream_name\":\"" + name + "\",\"protocol\":\"" + protocol +
                          "\"}"),
                      "");
            names.push_back(name);
        }
    }
    const std::string wrong = std::regex_replace(sources[0]->camera->url(true), std::regex("p%40ss%20digest"), "nope");
    ASSERT_NE(wrong, sources[0]->camera->url(true));
    ASSERT_EQ(add("{\"rtsp_url\":\"" + wrong + "\",\"stream_name\":\"refused\"}"), "");

    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(waitFor(name, "InStreamStart"));
        const uint64_t video = videoAfter(name, 0);
        EXPECT_GT(video, 0u);
        EXPECT_GT(videoAfter(name, video), video);
        EXPECT_GT(counter(name, "audio_frame_count"), 0u);
    }
    EXPECT_GE(sources[0]->relay.count("CONNECT /axis-media/media.amp"), 1u);
    EXPECT_GE(sources[1]->relay.count("CONNECT /axis-media/media.amp"), 1u);

    ASSERT_TRUE(loop.runUntil([&] { return !listed("refused"); }));
    EXPECT_TRUE(notificationsOf("refused").empty());
    for (const std::string& name : names)
        EXPECT_TRUE(listed(name)) << name;
}

// Players that come through an alias are reported with the alias and
// their address when they start and when they leave; a stream made for a
// "live_rtsp" alias ends with its player.
TEST_F(LiveStreamTest, PlayersThroughAliasesAreReported) {
    TestCamera camera;
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    ASSERT_EQ(add("{\"rtsp_url\":\"" + camera.url() + "\",\"stream_name\":\"cam1\"}"), "");
    ASSERT_TRUE(waitFor("cam1", "InStreamStart"));
    ASSERT_EQ(server
                  .post("/api/alias/add_live",
                        "{\"alias_name\":\"view1\",\"stream_name\":\"cam1\",\"timeout\":30,\"buffer\":true}")
                  .status,
              200);
    ASSERT_EQ(server
                  .post("/api/alias/add_live_rtsp",
                        "{\"alias_name\":\"view2\",\"rtsp_url\":\"" + camera.url() + "\",\"timeout\":30}")
                  .status,
              200);

    const std::string base = "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/";
    for (const char* alias : {"view1", "view2"}) {
        ProcessResult probe = runProcess({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                          "stream=codec_type", "-of", "csv=p=0", base + alias});
        EXPECT_EQ(probe.exitStatus, 0) << alias << ": " << probe.standardError;
        EXPECT_EQ(probe.standardOutput, "video\naudio\n") << alias;
    }

    const std::regex outShape(
        "\\{\"stream_name\":\"([a-z0-9_]+)\",\"alias_name\":\"(view[12])\",\"ip\":\"127\\.0\\.0\\.1[^\"]*\"\\}");
    ASSERT_TRUE(waitFor("cam1", "OutStreamStop"));
    const auto cam1 = notificationsOf("cam1");
    ASSERT_EQ(cam1.size(), 3u);
    EXPECT_EQ(cam1[1].type, "OutStreamStart");
    EXPECT_EQ(cam1[2].type, "OutStreamStop");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(cam1[1].rawData, match, outShape)) << cam1[1].rawData;
    EXPECT_EQ(match[1], "cam1");
    EXPECT_EQ(match[2], "view1");
    EXPECT_EQ(cam1[2].rawData, cam1[1].rawData);

    // The stream of the "live_rtsp" alias has a generated name.
    std::string onDemand;
    ASSERT_TRUE(loop.runUntil([&] {
        for (const auto& notification : receiver.ofType("OutStreamStart")) {
            if (jsonMember(notification.data, "alias_name") == "\"view2\"")
                onDemand = streamNameOf(notification);
        }
        return !onDemand.empty();
    }));
    ASSERT_TRUE(waitFor(onDemand, "InStreamStop"));
    std::vector<std::string> kinds;
    for (const auto& notification : notificationsOf(onDemand))
        kinds.push_back(notification.type);
    EXPECT_EQ(kinds, (std::vector<std::string>{"InStreamStart", "OutStreamStart", "OutStreamStop", "InStreamStop"}));
    EXPECT_EQ(server.post("/api/stream/info", "{\"stream_name\":\"" + onDemand + "\"}").status, 404);
    EXPECT_FALSE(listed(onDemand));
    EXPECT_TRUE(listed("cam1"));
}

} // namespace
