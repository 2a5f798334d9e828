// A camera given by a host name whose name server does not answer must not
// hold the server: the other streams play on and the API answers while the
// name is looked up, and the camera is taken once its name resolves. The
// server runs with a resolv.conf of its own that names the test's name
// server, so this machine's name server is never asked.
#include "testSupport/mediaServerProcess.h"
#include "testSupport/rtspTestClient.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/testNameServer.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// On a thread of its own while the test plays: adds a stream again about
// every second while it is missing (as the main application does: a stream
// whose connect fails goes), lists the streams in between, and times every
// answer of the API.
class ApiTimer {
public:
    ApiTimer(MediaServerProcess& server, const std::string& addBody) : server(server) {
        worker = std::thread([this, addBody] {
            auto lastAdd = Clock::now() - milliseconds(1000);
            while (!done) {
                const bool adding = since(lastAdd) >= milliseconds(1000);
                const auto start = Clock::now();
                const int status = adding ? this->server.post("/api/stream/add", addBody).status
                                          : this->server.post("/api/stream/list").status;
                const milliseconds took = since(start);
                if (adding)
                    lastAdd = start;
                // 409: still there.
                if (status != 200 && !(adding && status == 409))
                    ++failures;
                longest = std::max<long>(longest, took.count());
                ++answers;
                std::this_thread::sleep_for(milliseconds(100));
            }
        });
    }
    ~ApiTimer() { finish(); }
    void finish() {
        done = true;
        if (worker.joinable())
            worker.join();
    }
    MediaServerProcess& server;
    std::atomic<bool> done{false};
    std::atomic<long> longest{0};
    std::atomic<int> answers{0};
    std::atomic<int> failures{0};
    std::thread worker;
};

class StreamNameLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!names.startOnPort53())
            GTEST_SKIP() << "port 53 on a loopback address cannot be bound here";
        names.setAnswering(TestNameServer::Answering::Never);
        // The resolver alone would wait 3 s twice per look-up.
        std::ofstream(hostsFile(), std::ios::trunc) << "127.0.0.1 localhost\n";
        if (!server.useResolvConf(writeResolvConf(folder.path(), names.nameserverEntry(), "timeout:3 attempts:2"),
                                  hostsFile()))
            GTEST_SKIP() << "no private mount namespace here";
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(camera.start()) << camera.errorOutput();
    }

    std::string hostsFile() const { return folder.path() + "/hosts"; }
    // Adds a stream by the URL again about every 200 ms while it is missing
    // (as the main application does: a stream whose connect fails goes),
    // until it has video; how long that took, or nothing.
    std::optional<milliseconds> playsWithin(const std::string& name, const std::string& url, milliseconds limit) {
        const auto start = Clock::now();
        while (since(start) < limit) {
            const int status =
                server.post("/api/stream/add", "{\"rtsp_url\":\"" + url + "\",\"stream_name\":\"" + name + "\"}").status;
            EXPECT_TRUE(status == 200 || status == 409) << status;
            rapidjson::Document info;
            info.Parse(server.post("/api/stream/info", "{\"stream_name\":\"" + name + "\"}").message.c_str());
            if (info.IsObject() && info.HasMember("video_frame_count") && info["video_frame_count"].GetUint64() > 0)
                return since(start);
            std::this_thread::sleep_for(milliseconds(200));
        }
        return std::nullopt;
    }

    TestNameServer names;
    TempDir folder{"stream_name_lookup"};
    MediaServerProcess server;
    TestCamera camera;
};

TEST_F(StreamNameLookupTest, ACameraWhoseNameIsNotAnsweredHoldsNothingAndIsTakenOnceAnswered) {
    ASSERT_EQ(server.post("/api/stream/add", "{\"rtsp_url\":\"" + camera.url() + "\",\"stream_name\":\"cam1\"}").status,
              200);
    ASSERT_EQ(server
                  .post("/api/alias/add_live",
                        "{\"alias_name\":\"view1\",\"stream_name\":\"cam1\",\"timeout\":30,\"buffer\":false}")
                  .status,
              200);
    TestEventLoop loop;
    RtspTestClient player(loop);
    ASSERT_TRUE(player.connect(server.rtspPort()));
    ASSERT_TRUE(player.play("rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/view1",
                            "RTP/AVP/TCP;unicast;interleaved=0-1", ""));
    RtspTestClient::Reply reply;
    ASSERT_TRUE(player.readReply(reply));
    ASSERT_EQ(reply.status, 200);
    RtspTestClient::Frame frame;
    ASSERT_TRUE(player.readFrame(frame));

    // Each of the camera's tries waits for its look-up, which fails at the
    // limit and is tried again; meanwhile cam1 plays and the API answers.
    const std::string byName = "rtsp://cam2.example:" + std::to_string(camera.port()) + "/axis-media/media.amp";
    const auto start = Clock::now();
    ApiTimer api(server, "{\"rtsp_url\":\"" + byName + "\",\"stream_name\":\"cam2\"}");
    milliseconds longestGap{0};
    auto last = Clock::now();
    size_t frames = 0;
    const milliseconds window{12000};
    while (since(start) < window) {
        ASSERT_TRUE(player.readFrame(frame, milliseconds(5000))) << "the player got nothing for 5 s";
        if (frame.channel != 0)
            continue;
        longestGap = std::max(longestGap, since(last));
        last = Clock::now();
        ++frames;
    }
    EXPECT_GE(names.questionsSeenFor("cam2.example"), 2) << "the camera's name was asked for once only";
    EXPECT_LT(longestGap, milliseconds(500)) << "cam1's pictures stopped while cam2's name was looked up";
    EXPECT_GT(frames, 100u);
    EXPECT_LT(api.longest.load(), 1000) << "the API waited on the look-up";
    EXPECT_EQ(api.failures.load(), 0);
    EXPECT_GT(api.answers.load(), 20);

    // Answered at last: cam2 connects at its next try.
    names.setAddress("cam2.example", "127.0.0.1");
    names.setAnswering(TestNameServer::Answering::AtOnce);
    const auto answered = Clock::now();
    bool playing = false;
    while (!playing && since(answered) < milliseconds(20000)) {
        rapidjson::Document info;
        info.Parse(server.post("/api/stream/info", "{\"stream_name\":\"cam2\"}").message.c_str());
        playing = info.IsObject() && info.HasMember("video_frame_count") && info["video_frame_count"].GetUint64() > 0;
        player.discard();
        if (!playing)
            std::this_thread::sleep_for(milliseconds(100));
    }
    api.finish();
    EXPECT_TRUE(playing) << server.output();
    // A name not resolved is said once per cause, with the name.
    const std::string output = server.output();
    size_t said = 0;
    for (size_t at = output.find("cannot resolve cam2.example"); at != std::string::npos;
         at = output.find("cannot resolve cam2.example", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << output;
    EXPECT_TRUE(server.stop());
}

// A stream removed while its look-up runs, and the server stopped while
// another runs: nothing is touched when the answers come (the sanitizer
// build checks the server too), and the stop does not wait for them.
TEST_F(StreamNameLookupTest, AStreamRemovedOrTheServerStoppedWhileItsNameIsLookedUpIsSafe) {
    // Over RTSP and tunnelled in HTTP. How long after the add its name
    // server saw the question.
    auto addByName = [&](const char* name, const char* protocol) {
        const std::string url = "rtsp://" + std::string(name) + ".example:" + std::to_string(camera.port()) + "/live";
        const int asked = names.questionsSeen();
        EXPECT_EQ(server
                      .post("/api/stream/add", std::string("{\"rtsp_url\":\"") + url + "\",\"stream_name\":\"" + name +
                                                   "\",\"protocol\":\"" + protocol + "\"}")
                      .status,
                  200);
        const auto added = Clock::now();
        while (names.questionsSeen() == asked && since(added) < milliseconds(5000))
            std::this_thread::sleep_for(milliseconds(10));
        EXPECT_GT(names.questionsSeen(), asked) << name;
    };
    // The answers (no such name) wait until both are removed: a stream
    // without keep-alive whose name does not resolve ends by itself, and
    // then there would be nothing to remove. Only the server's own limit
    // on a look-up still runs.
    names.setAnswering(TestNameServer::Answering::Held);
    addByName("cam3", "rtsp");
    const auto cam3Asked = Clock::now();
    addByName("cam4", "http");
    for (const char* name : {"cam3", "cam4"})
        EXPECT_EQ(server.post("/api/stream/remove", std::string("{\"stream_name\":\"") + name + "\"}").status, 200)
            << name << ", removed " << since(cam3Asked).count() << " ms after cam3's name was asked for";
    EXPECT_EQ(names.answersSent(), 0);
    // Their answers come to the running server.
    names.setAnswering(TestNameServer::Answering::AtOnce);
    const auto removed = Clock::now();
    while (names.answersSent() < names.questionsSeen() && since(removed) < milliseconds(5000))
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(names.answersSent(), names.questionsSeen());
    const auto list = server.post("/api/stream/list");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.message, "[]");
    names.setAnswering(TestNameServer::Answering::AfterDelay, milliseconds(1000));
    addByName("cam5", "rtsp");
    addByName("cam6", "http");
    const auto stopping = Clock::now();
    EXPECT_TRUE(server.stop()) << server.output();
    EXPECT_LT(since(stopping), milliseconds(3000));
}

const std::string kPath = "/axis-media/media.amp";

// A camera by a name with two addresses, the first of which refuses the
// connection, plays from the second within the connect's limit; a camera
// by a name that the hosts file gains after the start plays at the next try.
TEST_F(StreamNameLookupTest, EachAddressOfANameIsTriedAndAHostsFileEntryAddedIsTakenAtTheNextTry) {
    // The camera listens on 127.0.0.1 alone.
    std::ofstream(hostsFile(), std::ios::app) << "127.0.0.3 cam7.example\n127.0.0.1 cam7.example\n";
    const auto first = playsWithin("cam7", "rtsp://cam7.example:" + std::to_string(camera.port()) + kPath,
                                   milliseconds(20000));
    ASSERT_TRUE(first.has_value()) << server.output();
    std::printf("cam7, its first address refusing: video after %.2f s\n", double(first->count()) / 1000);
    // Its connect's limit (2 s), the session's set-up and the first
    // pictures, on a loaded machine.
    EXPECT_LT(*first, milliseconds(8000));

    // Unknown to the name server (which says so at once) until the hosts
    // file names it.
    names.setAnswering(TestNameServer::Answering::AtOnce);
    const std::string url = "rtsp://cam8.example:" + std::to_string(camera.port()) + kPath;
    EXPECT_FALSE(playsWithin("cam8", url, milliseconds(3000)).has_value());
    EXPECT_GT(names.questionsSeenFor("cam8.example"), 0);
    std::ofstream(hostsFile(), std::ios::app) << "127.0.0.1 cam8.example\n";
    const auto added = playsWithin("cam8", url, milliseconds(20000));
    ASSERT_TRUE(added.has_value()) << server.output();
    std::printf("cam8, added to the hosts file: video after %.2f s\n", double(added->count()) / 1000);
    EXPECT_LT(*added, milliseconds(8000));
    EXPECT_TRUE(server.stop());
}

} // namespace
