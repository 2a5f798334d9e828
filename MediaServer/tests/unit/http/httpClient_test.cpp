#include "http/httpClient.h"

#include "testSupport/loopbackServer.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/testResolver.h"
#include "testSupport/transportProbe.h"
#include "utils/base64.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

// The tunnel client against a scripted HTTP peer on real sockets; the
// GStreamer camera in the integration tests plays the real server.
namespace {

const std::string okReply = "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    void makeClient(const std::string& user = "", const std::string& password = "") {
        client = std::make_shared<HttpClient>("127.0.0.1", unsigned(server.port()), "/axis-media/media.amp", user,
                                              password, "cam.example");
        client->addLink(sink, nullptr, true, true);
        client->addListener(events);
        producer->setDefaultLink(client, nullptr, true, true);
    }
    void send(const std::string& text) { producer->sendToDefaultLink(MessageContainer(text)); }
    // GET answered with 200; POST connection accepted as peer 1.
    void open() {
        send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        ASSERT_TRUE(server.waitForConnections(1));
        ASSERT_TRUE(server.readUntilContains(0, "\r\n\r\n"));
        ASSERT_TRUE(server.send(0, okReply));
        ASSERT_TRUE(server.waitForConnections(2));
        ASSERT_TRUE(loop.runUntil([&] { return client->isConnected(); }));
    }
    std::string postBody() {
        const std::string& data = server.peer(1).data;
        size_t end = data.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : data.substr(end + 4);
    }

    TestEventLoop loop;
    LoopbackServer server{loop};
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<DataSink> sink = std::make_shared<DataSink>();
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    std::shared_ptr<DataSink> producer = std::make_shared<DataSink>();
};

TEST_F(HttpClientTest, RequestsAreExactAndHeldRequestsFollowThePost) {
    makeClient("root", "pass");
    const std::string cookie = client->getSessionCookie();
    const std::string auth = "Authorization: Basic " + base64Encode("root:pass") + "\r\n";
    send("OPTIONS rtsp://cam/a RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    send("DESCRIBE rtsp://cam/a RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    ASSERT_TRUE(server.waitForConnections(1));
    ASSERT_TRUE(server.readUntilContains(0, "\r\n\r\n"));
    EXPECT_EQ(server.peer(0).data, "GET /axis-media/media.amp HTTP/1.1\r\n"
                                   "CSeq: 1\r\n" +
                                       auth +
                                       "User-Agent: Tarnvik Media Server\r\n"
                                       "Host: cam.example\r\n"
                                       "x-sessioncookie: " +
                                       cookie +
                                       "\r\n"
                                       "Accept: application/x-rtsp-tunnelled\r\n"
                                       "Pragma: no-cache\r\n"
                                       "Cache-Control: no-cache\r\n\r\n");
    // No POST before the GET has been accepted.
    loop.runPasses(5);
    server.poll();
    EXPECT_EQ(server.connectionCount(), 1u);

    ASSERT_TRUE(server.send(0, okReply + "RTSP/1.0 200 OK\r\nCSeq: 0\r\n\r\n"));
    ASSERT_TRUE(server.waitForConnections(2));
    const std::string expectedBody = base64Encode("OPTIONS rtsp://cam/a RTSP/1.0\r\nCSeq: 1\r\n\r\n") +
                                     base64Encode("DESCRIBE rtsp://cam/a RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    ASSERT_TRUE(server.readUntil(1, [&](const std::string& d) { return d.size() >= expectedBody.size() + 200; }));
    EXPECT_EQ(server.peer(1).data, "POST /axis-media/media.amp HTTP/1.1\r\n"
                                   "CSeq: 1\r\n" +
                                       auth +
                                       "User-Agent: Tarnvik Media Server\r\n"
                                       "Host: cam.example\r\n"
                                       "x-sessioncookie: " +
                                       cookie +
                                       "\r\n"
                                       "Content-Type: application/x-rtsp-tunnelled\r\n"
                                       "Pragma: no-cache\r\n"
                                       "Cache-Control: no-cache\r\n"
                                       "Content-Length: 32767\r\n\r\n" +
                                       expectedBody);
    // The bytes that came with the 200 went up at once.
    ASSERT_TRUE(loop.runUntil([&] { return !sink->messages.empty(); }));
    EXPECT_EQ(sink->joined(), "RTSP/1.0 200 OK\r\nCSeq: 0\r\n\r\n");

    // Steady state: requests out on POST, everything in on GET.
    send("PLAY x RTSP/1.0\r\n\r\n");
    const std::string play = base64Encode("PLAY x RTSP/1.0\r\n\r\n");
    ASSERT_TRUE(server.readUntil(1, [&](const std::string&) { return postBody() == expectedBody + play; }));
    const std::string rtp = std::string("$\x00\x00\x04", 4) + "abcd";
    ASSERT_TRUE(server.send(0, rtp));
    ASSERT_TRUE(loop.runUntil([&] { return sink->joined() == "RTSP/1.0 200 OK\r\nCSeq: 0\r\n\r\n" + rtp; }));
    EXPECT_TRUE(events->events.empty());
}

TEST_F(HttpClientTest, EmptyMessageOpensTheGetConnectionOnly) {
    makeClient();
    send("");
    ASSERT_TRUE(server.waitForConnections(1));
    ASSERT_TRUE(server.readUntilContains(0, "\r\n\r\n"));
    EXPECT_EQ(server.peer(0).data.find("Authorization"), std::string::npos);
    ASSERT_TRUE(server.send(0, okReply));
    ASSERT_TRUE(server.waitForConnections(2));
    ASSERT_TRUE(server.readUntilContains(1, "Content-Length: 32767\r\n\r\n"));
    loop.runPasses(5);
    server.poll();
    EXPECT_EQ(postBody(), "");
}

TEST_F(HttpClientTest, ChallengeIsAnsweredOnTheSameConnection) {
    makeClient("root", "pass");
    send("OPTIONS * RTSP/1.0\r\n\r\n");
    ASSERT_TRUE(server.waitForConnections(1));
    ASSERT_TRUE(server.readUntilContains(0, "\r\n\r\n"));
    size_t firstLength = server.peer(0).data.size();
    ASSERT_TRUE(server.send(0, "HTTP/1.0 401 Unauthorized\r\nwww-authenticate: Digest realm=\"AXIS\", "
                               "nonce=\"00aa\"\r\n\r\n"));
    ASSERT_TRUE(server.readUntil(0, [&](const std::string& d) {
        return d.size() > firstLength && d.find("\r\n\r\n", firstLength) != std::string::npos;
    }));
    std::string second = server.peer(0).data.substr(firstLength);
    EXPECT_EQ(second.rfind("GET /axis-media/media.amp HTTP/1.1\r\nCSeq: 1\r\nAuthorization: Digest username=\"root\","
                           "realm=\"AXIS\",nonce=\"00aa\",uri=\"/axis-media/media.amp\",response=\"",
                           0),
              0u)
        << second;
    ASSERT_TRUE(server.send(0, okReply));
    ASSERT_TRUE(server.waitForConnections(2));
    ASSERT_TRUE(loop.runUntil([&] { return client->isConnected(); }));
    server.poll();
    EXPECT_EQ(server.connectionCount(), 2u);
    EXPECT_TRUE(events->events.empty());
}

TEST_F(HttpClientTest, RefusedGetIsStoppedWithTheStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        int code;
    };
    const std::vector<Case> cases = {
        {"second challenge",
         {"HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n",
          "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n"},
         401},
        {"not found", {"HTTP/1.0 404 Not Found\r\n\r\n"}, 404},
        {"garbage status", {"HTTP/1.0 abc\r\n\r\n"}, 500},
        {"no status", {"\r\n\r\n"}, 500},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        events->events.clear();
        makeClient("u", "p");
        send("x");
        ASSERT_TRUE(server.waitForConnections(i + 1));
        for (const auto& reply : cases[i].replies) {
            size_t before = server.peer(i).data.size();
            ASSERT_TRUE(server.readUntil(i, [&](const std::string& d) {
                return d.size() >= before && d.find("\r\n\r\n", before == 0 ? 0 : before - 1) != std::string::npos;
            }));
            ASSERT_TRUE(server.send(i, reply));
            loop.runPasses(3);
        }
        ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
        EXPECT_EQ(events->events[0].type, Stopped);
        EXPECT_EQ(events->events[0].code, cases[i].code);
        EXPECT_EQ(events->events[0].message, "httpClient - server rejected request: " + cases[i].replies.back());
        EXPECT_TRUE(server.waitForEnd(i));
        EXPECT_EQ(events->events.size(), 1u);
    }
}

// Either connection ending ends the tunnel at once.
TEST_F(HttpClientTest, EndOfEitherConnectionStops) {
    for (size_t channel : {0u, 1u}) {
        SCOPED_TRACE(channel == 0 ? "GET" : "POST");
        events->events.clear();
        size_t base = server.connectionCount();
        makeClient();
        send("x");
        ASSERT_TRUE(server.waitForConnections(base + 1));
        ASSERT_TRUE(server.readUntilContains(base, "\r\n\r\n"));
        ASSERT_TRUE(server.send(base, okReply));
        ASSERT_TRUE(server.waitForConnections(base + 2));
        server.close(base + channel);
        ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
        EXPECT_EQ(events->events[0].type, Stopped);
        EXPECT_EQ(events->events[0].message, "httpClient - EOF");
        EXPECT_FALSE(events->events[0].hasError);
        // The other connection goes too.
        EXPECT_TRUE(server.waitForEnd(base + 1 - channel));
        send("dropped");
        loop.runPasses(3);
        EXPECT_EQ(events->events.size(), 1u);
    }
}

TEST_F(HttpClientTest, EndlessReplyHeadIsRefused) {
    makeClient();
    send("x");
    ASSERT_TRUE(server.waitForConnections(1));
    server.send(0, "HTTP/1.0 200 OK\r\nX-Filler: " + std::string(70000, 'q'));
    ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
    EXPECT_EQ(events->events[0].type, Stopped);
    EXPECT_EQ(events->events[0].message, "httpClient - invalid reply from http server");
    EXPECT_FALSE(client->isConnected());
}

TEST_F(HttpClientTest, ConnectionFailuresAreWarnings) {
    TestResolver resolver;
    if (!resolver.started())
        GTEST_SKIP() << resolver.whyNot();
    client = std::make_shared<HttpClient>("nonexistent.invalid", 80, "/", "", "", "h");
    client->addListener(events);
    producer->setDefaultLink(client, nullptr, true, true);
    // The second waits for the look-up of the first: one try, one warning;
    // the next message tries again.
    send("a");
    send("b");
    ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
    loop.runPasses(10);
    ASSERT_EQ(events->events.size(), 1u);
    send("c");
    ASSERT_TRUE(loop.runUntil([&] { return events->events.size() >= 2; }));
    loop.runPasses(10);
    ASSERT_EQ(events->events.size(), 2u);
    EXPECT_EQ(events->events[0].type, Warning);
    EXPECT_EQ(events->events[0].message, "httpClient - get socket address error");
    EXPECT_EQ(events->events[0].code, 500);
    EXPECT_EQ(events->events[0].errorFile, "httpClient.cpp");

    events->events.clear();
    client = std::make_shared<HttpClient>("127.0.0.1", 80, "/x\r\nInjected: 1", "", "", "h");
    client->addListener(events);
    producer->setDefaultLink(client, nullptr, true, true);
    send("a");
    ASSERT_EQ(events->events.size(), 1u);
    EXPECT_EQ(events->events[0].type, Warning);
}

TEST_F(HttpClientTest, CookiesAreUniqueAndCopiesGetTheirOwn) {
    HttpClient a("h", 1, "/", "", "", "camhost");
    HttpClient b("h", 1, "/", "", "", "camhost");
    HttpClient c(a);
    EXPECT_NE(a.getSessionCookie(), b.getSessionCookie());
    EXPECT_NE(a.getSessionCookie(), c.getSessionCookie());
    EXPECT_EQ(a.getSessionCookie().rfind("camhost", 0), 0u);
    // Host header, counter, then the time in seconds.
    std::string now = std::to_string(time(nullptr)).substr(0, 6);
    EXPECT_NE(a.getSessionCookie().find(now, 7), std::string::npos);
    EXPECT_EQ(c.getId().type, CommunicatorTypeHttpClient);
}

TEST_F(HttpClientTest, OwnerMayReleaseTheClientInsideItsCallbacks) {
    makeClient();
    std::weak_ptr<HttpClient> weak = client;
    sink->onMessageHook = [&](const std::string&) { client.reset(); };
    send("x");
    ASSERT_TRUE(server.waitForConnections(1));
    ASSERT_TRUE(server.readUntilContains(0, "\r\n\r\n"));
    ASSERT_TRUE(server.send(0, okReply + "RTSP/1.0 200 OK\r\n\r\n"));
    ASSERT_TRUE(loop.runUntil([&] { return weak.expired(); }));
    EXPECT_EQ(sink->joined(), "RTSP/1.0 200 OK\r\n\r\n");

    sink->onMessageHook = nullptr;
    server.poll();
    size_t base = server.connectionCount();
    makeClient();
    weak = client;
    events->onEventHook = [&](const RecordedEvent&) { client.reset(); };
    send("y");
    ASSERT_TRUE(server.waitForConnections(base + 1));
    ASSERT_TRUE(server.readUntilContains(base, "\r\n\r\n"));
    ASSERT_TRUE(server.send(base, okReply));
    ASSERT_TRUE(server.waitForConnections(base + 2));
    server.close(base + 1);
    ASSERT_TRUE(loop.runUntil([&] { return weak.expired(); }));
    EXPECT_EQ(events->count(Stopped), 1u);
}

TEST(HttpClientReplyTest, ReplyHeadParsing) {
    struct Case {
        std::string input;
        HttpClient::ReplyHead::State state;
        unsigned status;
        size_t length;
        std::string challenge;
    };
    const std::vector<Case> cases = {
        {"", HttpClient::ReplyHead::Incomplete, 500, 0, ""},
        {"HTTP/1.0 200 OK\r\n", HttpClient::ReplyHead::Incomplete, 500, 0, ""},
        {"HTTP/1.0 200 OK\r\n\r\nrest", HttpClient::ReplyHead::Complete, 200, 19, ""},
        {"HTTP/1.1 401 No\r\nWWW-AUTHENTICATE:  Digest realm=\"A\"  \r\n\r\n", HttpClient::ReplyHead::Complete, 401,
         58, "Digest realm=\"A\""},
        {"HTTP/1.0 -5 x\r\n\r\n", HttpClient::ReplyHead::Complete, 4294967291u, 17, ""},
        {"nonsense\r\n\r\n", HttpClient::ReplyHead::Complete, 500, 12, ""},
        {std::string(70000, 'x'), HttpClient::ReplyHead::TooLong, 500, 0, ""},
    };
    for (const auto& c : cases) {
        auto reply = HttpClient::parseReplyHead(c.input);
        EXPECT_EQ(reply.state, c.state) << c.input.substr(0, 40);
        EXPECT_EQ(reply.status, c.status) << c.input.substr(0, 40);
        EXPECT_EQ(reply.length, c.length) << c.input.substr(0, 40);
        EXPECT_EQ(reply.challenge, c.challenge) << c.input.substr(0, 40);
    }
}

} // namespace
