// The alias routes of the control API, driven with curl against the API
// running in the test's loop.
#include "aliases/aliasFactory.h"
#include "communication/connectionLive.h"
#include "communication/protocolFactory.h"
#include "http/httpApi.h"
#include "rtsp/sdp.h"
#include "tcp/tcpServer.h"
#include "testSupport/peerProcess.h"
#include "testSupport/rtspTestClient.h"
#include "testSupport/tempDir.h"
#include "testSupport/testEventLoop.h"
#include "serverContext.h"
#include "testSupport/apiEnvelope.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

// The status stays 0 when curl printed no status line, so a request that got nowhere can't pass
// for an HTTP reply.
struct RouteReply {
    int status = 0;
    std::string body;
};

// The routes give this one message for malformed JSON, a missing attribute, a wrong type and a
// value out of range alike.
const std::string invalidBody = "Missing attribute, invalid type or JSON parse error";

class AliasRoutesTest : public testing::Test {
protected:
    // The fixture's factory is put into the server context, so a test can prepare and inspect the
    // same aliases the routes work on. Both servers get port 0 and pick a free port, which must be
    // read back after they have started.
    void SetUp() override {
        ProtocolFactory::registerDefaults();
        ServerContext::instance().aliasFactory = factory;
        api = std::make_unique<HttpApi>("127.0.0.1", 0, "kvr", "kelo");
        ASSERT_TRUE(api->init());
        ASSERT_TRUE(rtsp.start());
    }
    void TearDown() override {
        // The API is destroyed before the context is emptied, so it never sees a context without
        // its streams and aliases.
        api.reset();
        ServerContext::instance().clear();
        ServerContext::instance().aliasFactory.reset();
    }

    // Runs one curl process for a request and splits its output into body and status. The body
    // travels through a file with --data-binary, which keeps the line breaks that some JSON bodies
    // contain. An empty body adds no data option, so curl sends a GET, as the list route is called
    // here.
    RouteReply post(const std::string& path, const std::string& body) {
        const std::string file = temp.writeFile("body" + std::to_string(counter++), body);
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time",    "20", "-u",
                                         "kvr:kelo",      "-w",  "\n%{http_code}"};
        if (!body.empty())
            argv.insert(argv.end(), {"--data-binary", "@" + file});
        argv.push_back("http://127.0.0.1:" + std::to_string(api->getBoundPort()) + path);
        // The loop is passed along because the API answers from it: a plain blocking wait for curl
        // would leave the request unserved until curl's 20-second limit.
        const ProcessResult result = runPeerProcess(loop, argv, std::chrono::seconds(30));
        RouteReply reply;
        // curl writes the status after a line break of its own, so the last one is the divider.
        // For the output "{...}\n\n200" the body keeps its own line break and the status becomes
        // 200.
        const size_t cut = result.standardOutput.rfind('\n');
        if (cut == std::string::npos)
            return reply;
        reply.body = result.standardOutput.substr(0, cut);
        reply.status = std::atoi(result.standardOutput.c_str() + cut + 1);
        return reply;
    }

    // A ready live stream "cam" whose producer sends nothing.
    std::shared_ptr<ConnectionLive> addStream() {
        auto live = std::make_shared<ConnectionLive>("cam", false, true, "rtsp://camera/x", "rtsp", "", 80, "");
        // The producer is also kept in the fixture, so the test can raise its events and it lives
        // as long as the stream needs it.
        producer = std::make_shared<CommunicatorBase>(CommunicatorTypeNone);
        live->setPipeline(nullptr, producer, nullptr);
        live->getSdp()->SetSdp(std::make_unique<Sdp>("v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                                                     "a=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n"));
        // The key is the name that requests give as stream_name. Without this entry they would get
        // "Stream not found".
        ServerContext::instance().liveConnections["cam"] = live;
        // Readiness is announced last, once the stream has its pipeline and its description, so
        // whoever reacts to the event finds both in place.
        producer->notifyListeners(StreamReady, "", nullptr);
        return live;
    }

    // The loop stands first so that it is destroyed last, after the servers, the producer and the
    // aliases with their timers.
    TestEventLoop loop;
    TempDir temp{"aliasRoutes"};
    std::shared_ptr<AliasFactory> factory = std::make_shared<AliasFactory>();
    std::unique_ptr<HttpApi> api;
    TcpServer rtsp{"127.0.0.1", 0};
    std::shared_ptr<CommunicatorBase> producer;
    // Gives each request body a file name of its own within a test.
    int counter = 0;
};

TEST_F(AliasRoutesTest, BadBodiesGetTheirErrorReplies) {
    // The stream has to exist, or the rows that name "cam" could be refused for a missing stream
    // instead of the fault in their body.
    addStream();
    struct Case {
        const char* path;
        std::string body;
        int status;
        std::string message;
    };
    // Most rows are a valid request with a single thing wrong, so a row that passes unexpectedly
    // points at one check. For add_live that includes 1.5 and -1 as time-outs, and 1 where a
    // boolean is required. The rows naming the stream "nothing" are well formed and get past the
    // body checks to the stream lookup.
    const Case cases[] = {
        {"/api/alias/add_live", "not json", 400, invalidBody},
        {"/api/alias/add_live", "[1,2]", 400, invalidBody},
        {"/api/alias/add_live", "{}", 400, invalidBody},
        {"/api/alias/add_live", R"({"stream_name":"cam","alias_name":"a","timeout":30})", 400, invalidBody},
        {"/api/alias/add_live", R"({"stream_name":"cam","alias_name":"a","timeout":"30","buffer":true})", 400,
         invalidBody},
        {"/api/alias/add_live", R"({"stream_name":"cam","alias_name":"a","timeout":1.5,"buffer":true})", 400,
         invalidBody},
        {"/api/alias/add_live", R"({"stream_name":"cam","alias_name":"a","timeout":-1,"buffer":true})", 400,
         invalidBody},
        {"/api/alias/add_live", R"({"stream_name":"cam","alias_name":"","timeout":30,"buffer":true})", 400,
         invalidBody},
        {"/api/alias/add_live", R"({"stream_name":"cam","alias_name":"a","timeout":30,"buffer":1})", 400, invalidBody},
        {"/api/alias/add_live", R"({"stream_name":"nothing","alias_name":"a","timeout":30,"buffer":true})", 400,
         "Stream not found"},
        {"/api/alias/add_live_rtsp", R"({"alias_name":"r","timeout":30})", 400, invalidBody},
        {"/api/alias/add_live_rtsp", R"({"rtsp_url":"","alias_name":"r","timeout":30})", 400, invalidBody},
        {"/api/alias/add_live_rtsp", R"({"rtsp_url":"rtsp://c/x","alias_name":"r"})", 400, invalidBody},
        {"/api/alias/add_live_rtsp", R"({"rtsp_url":"rtsp://c/x","alias_name":7,"timeout":30})", 400, invalidBody},
        {"/api/alias/remove", "{}", 400, invalidBody},
        {"/api/alias/remove", R"({"alias_name":""})", 400, invalidBody},
        {"/api/alias/stop_live", R"({"alias_name":"a"})", 400, invalidBody},
        {"/api/alias/stop_live", R"({"stream_name":"cam"})", 400, invalidBody},
        {"/api/alias/stop_live", R"({"stream_name":"nothing","alias_name":"a"})", 400, "Stream not found"},
    };
    for (const Case& c : cases) {
        // Many rows share a path and a message, so the body is put in the trace to tell which one
        // failed.
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        const RouteReply reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, apiEnvelope(c.status, c.message));
    }
    EXPECT_TRUE(factory->getAliases().empty()) << "no failed request added an alias";
}

TEST_F(AliasRoutesTest, AddedAliasesAreListedInNameOrderAndNamesAreUnique) {
    addStream();
    // The names are added in the order b/1, a, c, so that the sorted list further down can't come
    // from insertion order.
    RouteReply reply = post("/api/alias/add_live", R"({"stream_name":"cam","alias_name":"b/1","timeout":30,"buffer":false,
                                                  "persistent":true})");
    EXPECT_EQ(reply.body, apiEnvelope(200, "OK"));
    reply = post("/api/alias/add_live_rtsp", R"({"rtsp_url":"rtsp://user:pw@cam/x","alias_name":"a","timeout":0,
                                                 "protocol":"http","proxy_address":"p","proxy_port":8080,
                                                 "channel":"video","user_id":"u1"})");
    // This route reports success with an empty message, where add_live says "OK".
    EXPECT_EQ(reply.body, apiEnvelope(200, ""));
    // Only the required attributes are given here, which makes "c" the alias that shows the
    // defaults below.
    reply = post("/api/alias/add_live_rtsp", R"({"rtsp_url":"rtsp://cam/y","alias_name":"c","timeout":10})");
    EXPECT_EQ(reply.status, 200);

    // Whatever the kind, a taken name is refused and nothing changes.
    for (const std::string& body : {std::string(R"({"stream_name":"cam","alias_name":"a","timeout":30,"buffer":true})"),
                                    std::string(R"({"rtsp_url":"rtsp://other/z","alias_name":"b/1","timeout":30})")}) {
        // The route follows from the attribute in the body. Each of the two bodies asks for a name
        // held by the other kind: "a" belongs to a pulled stream and "b/1" to a live one.
        const std::string path =
            body.find("rtsp_url") != std::string::npos ? "/api/alias/add_live_rtsp" : "/api/alias/add_live";
        reply = post(path, body);
        EXPECT_EQ(reply.status, 409);
        // The message is checked in two halves, leaving open how the name between them is written.
        EXPECT_NE(reply.body.find("\"Alias "), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find(" already exists\""), std::string::npos) << reply.body;
    }

    reply = post("/api/alias/list", "");
    EXPECT_EQ(reply.status, 200);
    // The whole reply is compared as text, including the spaces after the envelope's colons, the
    // escaped slashes and the closing line break. "persistent" is false for "a" and "c", whose
    // requests left it out.
    EXPECT_EQ(reply.body, R"({"status": 200, "message": [)"
                          R"({"type":"live_rtsp","alias_name":"a","timeout":0,"persistent":false,)"
                          R"("rtsp_url":"rtsp:\/\/user:pw@cam\/x"},)"
                          R"({"type":"live","alias_name":"b\/1","timeout":30,"persistent":true,"stream_name":"cam"},)"
                          R"({"type":"live_rtsp","alias_name":"c","timeout":10,"persistent":false,)"
                          R"("rtsp_url":"rtsp:\/\/cam\/y"}]})"
                          "\n");

    // The list shows only some of the fields, so the rest are read from the factory itself.
    const auto& aliases = factory->getAliases();
    const auto& pulled = aliases.at("a");
    EXPECT_EQ(pulled->protocol, "http");
    EXPECT_EQ(pulled->proxyAddress, "p");
    EXPECT_EQ(pulled->proxyPort, 8080);
    EXPECT_EQ(pulled->channel, "video");
    EXPECT_EQ(pulled->userId, "u1");
    // The route makes up the stream name for a pulled camera. The number is left open, but two
    // aliases must not share it, or they would end up on one stream entry.
    EXPECT_TRUE(std::regex_match(pulled->streamName, std::regex("live_[0-9]+")));
    EXPECT_TRUE(std::regex_match(aliases.at("c")->streamName, std::regex("live_[0-9]+")));
    EXPECT_NE(pulled->streamName, aliases.at("c")->streamName);
    EXPECT_EQ(aliases.at("c")->channel, "av");
    EXPECT_FALSE(aliases.at("b/1")->buffer);
    EXPECT_EQ(aliases.at("b/1")->timeout, 30u);
}

TEST_F(AliasRoutesTest, RemoveAnswersOkAlsoForAnUnknownName) {
    ASSERT_TRUE(factory->addSwitcherAlias("s", 30, true, "output0", true));
    RouteReply reply = post("/api/alias/remove", R"({"alias_name":"nothing"})");
    EXPECT_EQ(reply.body, apiEnvelope(200, "OK"));
    reply = post("/api/alias/remove", R"({"alias_name":"s"})");
    EXPECT_EQ(reply.body, apiEnvelope(200, "OK"));
    // The first removal answered "OK" without finding anything, so the reply alone proves nothing
    // and the factory has to be looked at.
    EXPECT_TRUE(factory->getAliases().empty());
    EXPECT_EQ(post("/api/alias/list", "").body, "{\"status\": 200, \"message\": []}\n");
}

TEST_F(AliasRoutesTest, StopLiveStopsThePlayersOfThatAlias) {
    auto live = addStream();
    // "view" is used up by the first player that resolves it, while "other" is persistent. Both
    // lead to the same stream, so only the alias name can tell the two players apart.
    ASSERT_TRUE(factory->addLiveAlias("view", 30, false, "cam", false, true));
    ASSERT_TRUE(factory->addLiveAlias("other", 30, true, "cam", false, true));
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(rtsp.getPort()) + "/";
    RtspTestClient stopped(loop);
    RtspTestClient kept(loop);
    ASSERT_TRUE(stopped.connect(rtsp.getPort()));
    ASSERT_TRUE(kept.connect(rtsp.getPort()));
    ASSERT_TRUE(stopped.play(base + "view", "RTP/AVP/TCP;interleaved=0-1", ""));
    ASSERT_TRUE(kept.play(base + "other", "RTP/AVP/TCP;interleaved=0-1", ""));
    // Both players must be attached to the stream before the stop request, or it could miss one
    // and the count of 1 below would mean nothing.
    ASSERT_TRUE(loop.runUntil([&] { return live->getClientCount() == 2; }));
    // The add succeeds only if playing consumed the first "view", as a taken name is refused. The
    // stop request needs an alias of that name for its lookup.
    ASSERT_TRUE(factory->addLiveAlias("view", 30, false, "cam", false, true)) << "the first was used up";

    const RouteReply reply = post("/api/alias/stop_live", R"({"stream_name":"cam","alias_name":"view"})");
    EXPECT_EQ(reply.body, apiEnvelope(200, "OK"));
    EXPECT_TRUE(stopped.waitForEnd());
    EXPECT_EQ(live->getClientCount(), 1u);
    // Pending input is taken in first, so that a connection closed by mistake would be seen by the
    // check after it.
    kept.poll();
    EXPECT_FALSE(kept.ended());
    // The lookup used the new, non-persistent alias of that name up.
    EXPECT_FALSE(factory->getAliases().count("view"));
    // The other alias stays registered: stopping by name touches neither its player nor its entry.
    EXPECT_TRUE(factory->getAliases().count("other"));

    // Also "OK" when no alias of that name exists.
    EXPECT_EQ(post("/api/alias/stop_live", R"({"stream_name":"cam","alias_name":"none"})").status, 200);
}

} // namespace
