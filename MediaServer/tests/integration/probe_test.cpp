// The stream probe: "/api/rtsp_stream/info" of the control API driven with
// curl against the GStreamer test camera, refused ports and servers that
// never answer. Every probe answers exactly once and leaves the registry.
#include "communication/clientConnectionBase.h"
#include "communication/connectionAPI.h"
#include "http/httpApi.h"
#include "http/probeRoute.h"
#include "rtsp/rtspClient.h"
#include "rtsp/sdp.h"
#include "tcp/tcpClient.h"
#include "testSupport/childProcess.h"
#include "testSupport/freePort.h"
#include "testSupport/logCapture.h"
#include "testSupport/loopbackServer.h"
#include "testSupport/peerProcess.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "serverContext.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace {

struct ProbeReply {
    int status = 0;
    rapidjson::Document json;
    std::string body;
};

class ProbeTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(api.init());
        ServerContext::instance().apiConnections.clear();
    }

    ProbeReply probe(const std::string& body) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time",     "30", "-u",
                                         "admin:pw",      "-w",  "\n%{http_code}", "-d", body};
        argv.push_back("http://127.0.0.1:" + std::to_string(api.getBoundPort()) + "/api/rtsp_stream/info");
        ProcessResult result = runPeerProcess(loop, argv);
        ProbeReply reply;
        EXPECT_TRUE(result.finished && result.exitStatus == 0) << result.standardError;
        const size_t split = result.standardOutput.rfind('\n');
        if (split == std::string::npos)
            return reply;
        reply.body = result.standardOutput.substr(0, split);
        reply.status = std::atoi(result.standardOutput.c_str() + split + 1);
        reply.json.Parse(reply.body.c_str());
        EXPECT_FALSE(reply.json.HasParseError()) << reply.body;
        return reply;
    }

    static std::string message(const ProbeReply& reply) {
        if (!reply.json.IsObject() || !reply.json.HasMember("message") || !reply.json["message"].IsString())
            return "";
        return reply.json["message"].GetString();
    }

    TestEventLoop loop;
    HttpApi api{"127.0.0.1", 0, "admin", "pw"};
};

TEST_F(ProbeTest, GoodSourceAnswersItsStreamListAndDescription) {
    TestCameraOptions options;
    options.width = 320;
    options.height = 240;
    options.audioChannels = 2;
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();

    ProbeReply reply = probe("{\"rtsp_url\":\"" + camera.url() + "\",\"channel\":\"video\"}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(reply.json["message"].IsObject()) << reply.body;
    const auto& result = reply.json["message"];
    ASSERT_TRUE(result["stream_list"].IsArray());
    // Both media whatever the channel asked for: the probe describes the source.
    ASSERT_EQ(result["stream_list"].Size(), 2u) << reply.body;
    EXPECT_STREQ(result["stream_list"][0]["type"].GetString(), "video");
    EXPECT_EQ(result["stream_list"][0]["width"].GetInt(), 320);
    EXPECT_EQ(result["stream_list"][0]["height"].GetInt(), 240);
    EXPECT_STREQ(result["stream_list"][1]["type"].GetString(), "audio");
    EXPECT_EQ(result["stream_list"][1]["sample_rate"].GetInt(), 48000);
    EXPECT_EQ(result["stream_list"][1]["channel_count"].GetInt(), 2);
    const std::string sdp = result["sdp"].GetString();
    EXPECT_NE(sdp.find("m=video"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("m=audio"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=control:stream=0"), std::string::npos) << sdp;
    EXPECT_TRUE(ServerContext::instance().apiConnections.empty());
}

// Each failure answers with its code and the text of the report behind it.
TEST_F(ProbeTest, FailingSourcesAnswerWithTheirCode) {
    LogCapture log;
    TestCameraOptions options;
    options.auth = "digest";
    options.user = "viewer";
    options.password = "s3cret";
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    const std::string good = camera.url(true);
    const std::string wrongPassword = "rtsp://viewer:nope1@127.0.0.1:" + std::to_string(camera.port()) + options.path;
    const std::string wrongPath = "rtsp://viewer:s3cret@127.0.0.1:" + std::to_string(camera.port()) + "/nothing";
    const std::string refused = "rtsp://127.0.0.1:" + std::to_string(findFreeTcpPort()) + "/x";

    struct Case {
        std::string url;
        std::string protocol;
        int status;
        std::string messageStart;
    };
    const std::vector<Case> cases = {
        {good, "rtsp", 200, ""},
        {good, "http", 200, ""},
        {wrongPassword, "rtsp", 401, "rtspClient - communication error:\nRTSP/1.0 401 Unauthorized\r\n"},
        {wrongPassword, "http", 401, "rtspClient - communication error:\nRTSP/1.0 401 Unauthorized\r\n"},
        {wrongPath, "rtsp", 404, "rtspClient - communication error:\nRTSP/1.0 404 Not Found\r\n"},
        {refused, "rtsp", 404, "tcpClient - communication error: Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol + " " + c.url);
        ProbeReply reply = probe("{\"rtsp_url\":\"" + c.url + "\",\"protocol\":\"" + c.protocol + "\"}");
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.json["status"].GetInt(), c.status);
        if (c.status != 200) {
            EXPECT_EQ(message(reply).rfind(c.messageStart, 0), 0u) << reply.body;
        }
        EXPECT_TRUE(ServerContext::instance().apiConnections.empty());
    }
    EXPECT_FALSE(log.contains("s3cret")) << "the camera password was logged";
    EXPECT_FALSE(log.contains("nope1")) << "the camera password was logged";
}

TEST_F(ProbeTest, BadBodiesAreRefused) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", HttpApi::invalidBodyText},
        {"{}", HttpApi::invalidBodyText},
        {"{\"rtsp_url\":5}", HttpApi::invalidBodyText},
        {"{\"rtsp_url\":\"\"}", HttpApi::invalidBodyText},
        {"{\"rtsp_url\":\"rtsp://bad host/x\"}", "Invalid rtsp_url"},
        {"{\"rtsp_url\":\"rtsp://h/x\",\"proxy_address\":\"127.0.0.1\",\"proxy_port\":70000}", "Invalid proxy_port"},
    };
    for (const auto& [body, text] : cases) {
        SCOPED_TRACE(body);
        ProbeReply reply = probe(body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(message(reply), text);
    }
    EXPECT_TRUE(ServerContext::instance().apiConnections.empty());
}

// A server that takes the connection and never answers: the probe answers
// once the handshake times out, over plain TCP as over the HTTP tunnel.
TEST_F(ProbeTest, SilentServerAnswersAfterTheHandshakeTimeout) {
    for (const std::string protocol : {"rtsp", "http"}) {
        SCOPED_TRACE(protocol);
        LoopbackServer silent(loop);
        ASSERT_TRUE(silent.listen());
        StreamProtocolOptions options;
        options.protocol = protocol;
        std::string error;
        auto probe = makeStreamProbe("rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/cam", options, error);
        ASSERT_TRUE(probe) << error;
        auto client = std::dynamic_pointer_cast<RtspClient>(probe->getSource());
        ASSERT_TRUE(client);
        client->setHandshakeTimeoutMs(200);
        int calls = 0;
        unsigned code = 0;
        std::string text;
        probe->setReadyCallback([&](Sdp*) { ++calls; });
        probe->setErrorCallback([&](unsigned c, const std::string& m) {
            ++calls;
            code = c;
            text = m;
        });
        probe.reset();
        client->play();
        client.reset();
        ASSERT_TRUE(silent.waitForConnections(1));
        ASSERT_TRUE(loop.runUntil([&] { return calls > 0; }));
        EXPECT_EQ(code, 500u);
        EXPECT_EQ(text, "rtspClient - connection timeout");
        EXPECT_TRUE(ServerContext::instance().apiConnections.empty());
        // The probe went with its transport: the server sees the end.
        EXPECT_TRUE(silent.waitForEnd(0));
        loop.runPasses(10);
        EXPECT_EQ(calls, 1);
    }
}

// Probes released before their source answered (clear_all, the API going
// away) still answer their request: nobody waits for ever, and no reply is
// ever written to a request that is gone.
TEST_F(ProbeTest, PendingProbesAnswerWhenTheyAreReleased) {
    LoopbackServer silent(loop);
    ASSERT_TRUE(silent.listen());
    const std::string body = "{\"rtsp_url\":\"rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/cam\"}";
    auto startProbe = [&](ChildProcess& curl, int port) {
        ASSERT_TRUE(curl.start({"/usr/bin/curl", "-sS", "--max-time", "30", "-u", "admin:pw", "-w", "\n%{http_code}",
                                "-d", body, "http://127.0.0.1:" + std::to_string(port) + "/api/rtsp_stream/info"}));
        ASSERT_TRUE(loop.runUntil([&] { return !ServerContext::instance().apiConnections.empty(); }));
    };

    ChildProcess pending;
    startProbe(pending, api.getBoundPort());
    const ProcessResult cleared =
        runPeerProcess(loop, {"/usr/bin/curl", "-sS", "-u", "admin:pw", "-d", "",
                              "http://127.0.0.1:" + std::to_string(api.getBoundPort()) + "/api/clear_all"});
    EXPECT_EQ(cleared.standardOutput, "{\"status\": 200, \"message\": \"OK\"}\n");
    ASSERT_TRUE(loop.runUntil([&] { return pending.waitForExit(std::chrono::milliseconds(0)); }));
    EXPECT_EQ(pending.standardOutput(),
              "{\"status\": 500, \"message\": \"" + std::string(ConnectionAPI::closedText) + "\"}\n\n500");
    EXPECT_TRUE(ServerContext::instance().apiConnections.empty());

    // A requester that gave up: the late answer goes nowhere.
    ChildProcess gone;
    startProbe(gone, api.getBoundPort());
    ASSERT_TRUE(gone.sendSignal(SIGKILL));
    ASSERT_TRUE(gone.waitForExit());
    loop.runPasses(20);
    ServerContext::instance().apiConnections.clear();
    loop.runPasses(20);

    auto second = std::make_unique<HttpApi>("127.0.0.1", 0, "admin", "pw");
    ASSERT_TRUE(second->init());
    ChildProcess orphan;
    startProbe(orphan, second->getBoundPort());
    second.reset();
    EXPECT_TRUE(ServerContext::instance().apiConnections.empty());
    ASSERT_TRUE(loop.runUntil([&] { return orphan.waitForExit(std::chrono::milliseconds(0)); }));
}

TEST_F(ProbeTest, ProbesOfOneSourceRunSideBySide) {
    TestCamera camera;
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    std::vector<std::string> descriptions(2);
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
        std::string error;
        auto probe = makeStreamProbe(camera.url(), StreamProtocolOptions(), error);
        ASSERT_TRUE(probe) << error;
        names.push_back(probe->getName());
        probe->setReadyCallback([&descriptions, i](Sdp* sdp) { descriptions[i] = sdp ? sdp->GetText() : "none"; });
        std::dynamic_pointer_cast<RtspClient>(probe->getSource())->play();
    }
    EXPECT_NE(names[0], names[1]);
    EXPECT_EQ(names[0].rfind("rtsp_stream_info_", 0), 0u);
    EXPECT_EQ(names[0].size(), std::string("rtsp_stream_info_").size() + 10);
    EXPECT_EQ(ServerContext::instance().apiConnections.size(), 2u);
    ASSERT_TRUE(loop.runUntil([&] { return !descriptions[0].empty() && !descriptions[1].empty(); }));
    for (const auto& description : descriptions) {
        EXPECT_NE(description.find("m=video"), std::string::npos) << description;
        EXPECT_NE(description.find("m=audio"), std::string::npos) << description;
    }
    EXPECT_TRUE(ServerContext::instance().apiConnections.empty());
}

TEST_F(ProbeTest, ReleasedProbeAnswersOnceAndOtherEventsChangeNothing) {
    auto probe = std::make_shared<ConnectionAPI>("p", "rtsp://u:p@h/x", "rtsp", "", 80, "");
    int calls = 0;
    unsigned code = 0;
    std::string text;
    probe->setErrorCallback([&](unsigned c, const std::string& m) {
        ++calls;
        code = c;
        text = m;
    });
    const Id sender(CommunicatorTypeRtspClient);
    for (unsigned type :
         {unsigned(ClientAttached), unsigned(ClientPlaying), unsigned(OutputDrained), unsigned(KeyFrameRequest)})
        probe->sendEvent(sender, type, "x", nullptr);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(probe->getDescription(), "rtspUrl: rtsp://h/x, protocol: rtsp");
    probe.reset();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(code, ConnectionAPI::closedCode);
    EXPECT_EQ(text, ConnectionAPI::closedText);

    // An end reported without metadata counts as 404; the probe reports once.
    probe = std::make_shared<ConnectionAPI>("q", "rtsp://h/x", "http", "10.0.0.1", 8080, "");
    ServerContext::instance().apiConnections["q"] = probe;
    calls = 0;
    probe->setErrorCallback([&](unsigned c, const std::string& m) {
        ++calls;
        code = c;
        text = m;
    });
    EXPECT_EQ(probe->getDescription(), "rtspUrl: rtsp://h/x, protocol: http, proxyAddress: 10.0.0.1, proxyPort: 8080");
    probe->sendEvent(sender, Stopped, "tcpClient - EOF", nullptr);
    probe->sendEvent(sender, Error, "later", nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(code, 404u);
    EXPECT_EQ(text, "tcpClient - EOF");
    EXPECT_TRUE(ServerContext::instance().apiConnections.empty());
    probe.reset();
    EXPECT_EQ(calls, 1);
}

} // namespace
