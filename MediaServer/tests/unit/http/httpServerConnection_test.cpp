/*
 * Tests RTSP tunnelled through a pair of HTTP connections at three levels: the base64 decoder
 * alone, single requests handed straight to a connection object, and whole sessions over loopback
 * sockets. In a session the GET comes first, creates the RTSP object and enters its cookie in
 * tunnelSessions. The POST with the same cookie then joins that object and brings base64 requests,
 * while replies leave on the GET. Results are read from the shared tables serverConnections and
 * tunnelSessions and from the RTSP objects that RecordingProtocols collects.
 */
#include "http/base64StreamDecoder.h"
#include "http/httpServerConnection.h"
#include "tcp/serverConnections.h"
#include "tcp/tcpServer.h"
#include "testSupport/logCapture.h"
#include "testSupport/loopbackClient.h"
#include "testSupport/peerProcess.h"
#include "testSupport/recordingProtocol.h"
#include "testSupport/testEventLoop.h"
#include "utils/base64.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// The POST body decoder.

struct DecoderCase {
    const char* label;
    std::vector<std::string> chunks;
    // Output of all calls together. Groups decoded before a failure stay in it, as "OPT" does in
    // ForeignCharacter.
    std::string decoded;
    bool ok;
};

class Base64StreamDecoding : public testing::TestWithParam<DecoderCase> {};

TEST_P(Base64StreamDecoding, Decodes) {
    Base64StreamDecoder decoder;
    std::string out;
    bool ok = true;
    // feed() stands left of && so that it still runs after a failure, which NothingAfterAFailure
    // needs for its second chunk; ok stays false once a call has failed.
    for (const auto& chunk : GetParam().chunks)
        ok = decoder.feed(chunk, out) && ok;
    EXPECT_EQ(ok, GetParam().ok);
    EXPECT_EQ(out, GetParam().decoded);
}

// T1BU decodes to OPT and SU9O to ION, wherever the chunks are cut. Padding closes only its own
// group: QQ== gives A, QkM= gives BC, and QUJD then starts afresh with ABC. T1BUSU9 is no error,
// because a later chunk may complete its last three characters, but in Q=Q= a character follows
// padding within one group.
INSTANTIATE_TEST_SUITE_P(Chunks, Base64StreamDecoding,
                         testing::Values(DecoderCase{"Whole", {"T1BUSU9O"}, "OPTION", true},
                                         DecoderCase{"GroupSplitOverChunks", {"T1", "BUS", "U9O"}, "OPTION", true},
                                         DecoderCase{"OneCharacterAtATime", {"Q", "U", "J", "D"}, "ABC", true},
                                         DecoderCase{"LineBreaksSkipped", {"T1BU\r\n", "SU9O\r\n"}, "OPTION", true},
                                         DecoderCase{"SeparatelyPaddedRequests", {"QQ==QkM=", "QUJD"}, "ABCABC", true},
                                         DecoderCase{"PaddingInTheNextChunk", {"QQ", "=="}, "A", true},
                                         DecoderCase{"IncompleteGroupWaits", {"T1BUSU9"}, "OPT", true},
                                         DecoderCase{"ForeignCharacter", {"T1BU", "S*9O"}, "OPT", false},
                                         DecoderCase{"PaddingInFront", {"=QQQ"}, "", false},
                                         DecoderCase{"PaddingInTheMiddle", {"Q=Q="}, "", false},
                                         DecoderCase{"NothingAfterAFailure", {"Q=Q=", "QUJD"}, "", false}),
                         [](const testing::TestParamInfo<DecoderCase>& info) { return std::string(info.param.label); });

// Five characters make one whole group and leave S pending; three more complete SU9O. Whole groups
// must come out at once, as a client may wait for the answer before it sends more.
TEST(Base64StreamDecoding, HoldsBackOnlyAnIncompleteGroup) {
    Base64StreamDecoder decoder;
    std::string out;
    ASSERT_TRUE(decoder.feed("T1BUS", out));
    EXPECT_EQ(decoder.pendingCount(), 1u);
    ASSERT_TRUE(decoder.feed("U9O", out));
    EXPECT_EQ(decoder.pendingCount(), 0u);
}

// ---------------------------------------------------------------------------
// First requests that never reach the tunnel, fed to the object directly.

struct RejectedCase {
    const char* label;
    std::string request;
    std::string reason;
};

class HttpServerConnectionRejects : public testing::TestWithParam<RejectedCase> {};

TEST_P(HttpServerConnectionRejects, ClosesWithReason) {
    TestEventLoop loop;
    RecordingProtocols protocols;
    LogCapture log;
    // This shared_ptr keeps the object alive when the rejection takes it out of serverConnections
    // during the call below.
    auto connection = std::make_shared<HttpServerConnection>("10.0.0.9");
    insertServerConnection(connection);
    connection->receiveDefaultLinkMessage(MessageContainer(GetParam().request), nullptr);
    EXPECT_TRUE(serverConnections.empty());
    EXPECT_EQ(protocols.count(), 0u);
    EXPECT_TRUE(tunnelSessions.empty());
    EXPECT_TRUE(log.contains("httpServerConnection(10.0.0.9) - " + GetParam().reason + "\n")) << log.text();
}

// NotHttp has a cookie and a matching Accept header, so only XTTP/1.0 can cause its rejection.
// PostBeforeItsGet is complete in itself and fails because no GET has opened a session for its
// cookie.
INSTANTIATE_TEST_SUITE_P(
    Requests, HttpServerConnectionRejects,
    testing::Values(
        RejectedCase{"NotHttp", "GET /x XTTP/1.0\r\nx-sessioncookie: a\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n",
                     "unsupported protocol found"},
        RejectedCase{"NoCookie", "GET /x HTTP/1.0\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n",
                     "\"x-sessioncookie:\" not found"},
        RejectedCase{"NeitherAcceptNorContentType",
                     "GET /x HTTP/1.0\r\nx-sessioncookie: a\r\nAccept: text/html\r\n\r\n",
                     "unsupported protocol found"},
        RejectedCase{
            "PostBeforeItsGet",
            "POST /x HTTP/1.0\r\nx-sessioncookie: nobody\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n",
            "rtspServerConnection not found"}),
    [](const testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Both channels over loopback.

const std::string optionsRequest = "OPTIONS rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n";

// extra follows the request line directly and must bring its own line ends; the default supplies
// the CSeq that the reply has to repeat.
std::string getRequest(const std::string& cookie, const std::string& extra = "CSeq: 3\r\n") {
    return "GET /cam HTTP/1.0\r\n" + extra + "User-Agent: test\r\nx-sessioncookie: " + cookie +
           "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n";
}

// The declared length is far more than any test sends, so the server has to decode the body as it
// arrives instead of waiting for its end.
std::string postRequest(const std::string& cookie) {
    return "POST /cam HTTP/1.0\r\nx-sessioncookie: " + cookie +
           "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
           "Content-Length: 32767\r\n\r\n";
}

class HttpTunnelTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    // pairingTimeout is static and outlives the fixture; without this reset a shortened value
    // would carry over into later tests.
    void TearDown() override { HttpServerConnection::pairingTimeout = {60, 0}; }

    // Opens the GET channel and returns the RTSP object made for it.
    std::shared_ptr<RecordingProtocol> openGet(LoopbackClient& get, const std::string& cookie) {
        // The new object is found by position: with n objects before the GET, it is the one at
        // index n.
        const size_t before = protocols.count();
        EXPECT_TRUE(get.connect(server.getPort()));
        get.send(getRequest(cookie));
        // The reply shows that the server has handled the GET, so the RTSP object can be counted
        // and fetched below.
        EXPECT_TRUE(get.readUntilContains("\r\n\r\n"));
        // Removes the HTTP reply, so that later checks of received() see tunnelled bytes only.
        get.received().clear();
        EXPECT_EQ(protocols.count(), before + 1);
        return protocols.at(before);
    }

    // Does not wait, since a POST gets no HTTP reply; callers wait for an effect such as a second
    // entry in lowers. Header and body leave in one send, so body bytes can reach the server
    // together with the header.
    void openPost(LoopbackClient& post, const std::string& cookie, const std::string& body = "") {
        EXPECT_TRUE(post.connect(server.getPort()));
        post.send(postRequest(cookie) + body);
    }

    TestEventLoop loop;
    RecordingProtocols protocols;
    // Port 0 lets the system pick a free port, which getPort() reports. Being declared last, the
    // server is destroyed first, while loop and protocols still exist.
    TcpServer server{"127.0.0.1", 0};
};

TEST_F(HttpTunnelTest, GetIsAnsweredWithItsCSeq) {
    LoopbackClient get(loop);
    ASSERT_TRUE(get.connect(server.getPort()));
    get.send(getRequest("AbC"));
    ASSERT_TRUE(get.readUntilContains("\r\n\r\n"));
    // regex_match has to cover the whole reply, so an additional header or a byte after the blank
    // line fails the test.
    const std::regex reply("HTTP/1\\.1 200 OK\r\n"
                           "CSeq: 3\r\n"
                           "Server: Tarnvik Media Server\r\n"
                           "Cache-Control: no-store\r\n"
                           "Pragma: no-cache\r\n"
                           "Content-Type: application/x-rtsp-tunnelled\r\n"
                           "Date: [0-3][0-9] [A-Z][a-z]{2} [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\r\n\r\n");
    EXPECT_TRUE(std::regex_match(get.received(), reply)) << get.received();
    // Sessions are keyed by the cookie in lower case: AbC is stored as abc.
    ASSERT_EQ(tunnelSessions.count("abc"), 1u);
    EXPECT_EQ(protocols.count(), 1u);
}

TEST_F(HttpTunnelTest, CSeqThatIsNotANumberIsNotEchoed) {
    LoopbackClient get(loop);
    ASSERT_TRUE(get.connect(server.getPort()));
    // Up to the \r\n the CSeq value is "1\nSet-Cookie: x=y"; echoed as it stands, it would put a
    // header line of the client's choosing into the reply.
    get.send(getRequest("c1", "CSeq: 1\nSet-Cookie: x=y\r\n"));
    ASSERT_TRUE(get.readUntilContains("\r\n\r\n"));
    EXPECT_EQ(get.received().find("CSeq"), std::string::npos);
    EXPECT_EQ(get.received().find("Set-Cookie"), std::string::npos);
}

TEST_F(HttpTunnelTest, PostPairsByCookieAndCarriesRequestsBothWays) {
    LoopbackClient get(loop), post(loop);
    auto rtsp = openGet(get, "AbC");
    ASSERT_TRUE(rtsp);

    // Two requests, each encoded on its own, cut at awkward places.
    const std::string encoded = base64Encode(optionsRequest) + "\r\n" +
                                base64Encode("DESCRIBE rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    // Five characters are one whole group and one left over, so decoding has to carry on from the
    // bytes sent with the header into the next piece. The cookie is abc here and AbC in the GET,
    // and the two still match.
    openPost(post, "abc", encoded.substr(0, 5));
    ASSERT_TRUE(loop.runUntil([&] { return rtsp->lowers.size() == 2; }));
    // Seven shares no factor with four, so the cuts move through all positions of a group. The
    // passes in between let the server read pieces separately.
    for (size_t at = 5; at < encoded.size(); at += 7) {
        post.send(encoded.substr(at, 7));
        loop.runPasses(2);
    }
    ASSERT_TRUE(loop.runUntil([&] { return rtsp->allData().find("CSeq: 2\r\n\r\n") != std::string::npos; }));
    // The first request has 50 bytes, so its base64 ends in a single = in the middle of the
    // stream; neither that nor the line break may disturb the second request.
    EXPECT_EQ(rtsp->allData(), optionsRequest + "DESCRIBE rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 2\r\n\r\n");

    // Replies leave on the GET connection only.
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
    rtsp->send(reply);
    ASSERT_TRUE(get.readUntilSize(reply.size()));
    EXPECT_EQ(get.received(), reply);
    post.poll();
    EXPECT_EQ(post.received(), "");

    // Client bytes on the GET connection are ignored.
    const size_t received = rtsp->messages.size();
    get.send("ignored");
    loop.runPasses(10);
    EXPECT_EQ(rtsp->messages.size(), received);

    // The RTSP object owns the whole session: one registry entry.
    ASSERT_EQ(serverConnections.size(), 1u);
    EXPECT_EQ(serverConnections.begin()->second.get(), static_cast<CommunicatorBase*>(rtsp.get()));
}

TEST_F(HttpTunnelTest, DroppedPostEndsTheSession) {
    LoopbackClient get(loop), post(loop);
    auto rtsp = openGet(get, "s1");
    openPost(post, "s1", base64Encode(optionsRequest));
    // A received message proves that the POST is paired, so closing it now ends an established
    // session.
    ASSERT_TRUE(loop.runUntil([&] { return !rtsp->messages.empty(); }));
    post.close();
    ASSERT_TRUE(loop.runUntil([&] { return rtsp->closed; }));
    EXPECT_EQ(rtsp->closedReason(), "tcpServerConnection(127.0.0.1) - EOF");
    // Gives up the test's own reference, which would otherwise keep the object and whatever it
    // holds alive while the GET client waits for its end.
    rtsp.reset();
    ASSERT_TRUE(get.waitForEnd());
    EXPECT_TRUE(serverConnections.empty());
    EXPECT_TRUE(tunnelSessions.empty());
}

TEST_F(HttpTunnelTest, InvalidBodyEndsTheSession) {
    LoopbackClient get(loop), post(loop);
    auto rtsp = openGet(get, "s2");
    openPost(post, "s2", "T1BU%%%%");
    ASSERT_TRUE(loop.runUntil([&] { return rtsp->closed; }));
    EXPECT_EQ(rtsp->closedReason(), "httpServerConnection(127.0.0.1) - invalid base64 data");
}

TEST_F(HttpTunnelTest, PostWithoutGetIsClosed) {
    LoopbackClient post(loop);
    openPost(post, "nobody", base64Encode(optionsRequest));
    // The client sees the connection end without a byte of reply, unlike a GET, which is answered.
    ASSERT_TRUE(post.waitForEnd());
    EXPECT_EQ(post.received(), "");
    EXPECT_EQ(protocols.count(), 0u);
    EXPECT_TRUE(serverConnections.empty());
}

TEST_F(HttpTunnelTest, GetWithoutPostTimesOut) {
    HttpServerConnection::pairingTimeout = {0, 100 * 1000};
    LoopbackClient get(loop);
    auto rtsp = openGet(get, "lonely");
    ASSERT_TRUE(loop.runUntil([&] { return rtsp->closed; }));
    EXPECT_EQ(rtsp->closedReason(), "httpServerConnection(127.0.0.1) - no POST connection: connection timeout");
    rtsp.reset();
    ASSERT_TRUE(get.waitForEnd());
    EXPECT_TRUE(serverConnections.empty());
}

TEST_F(HttpTunnelTest, PairedGetDoesNotTimeOut) {
    HttpServerConnection::pairingTimeout = {0, 20 * 1000};
    LoopbackClient get(loop), post(loop);
    auto rtsp = openGet(get, "paired");
    // Sent without a body: the header alone is enough to pair the connections.
    openPost(post, "paired");
    ASSERT_TRUE(loop.runUntil([&] { return rtsp->lowers.size() == 2; }));
    loop.runPasses(50); // well past the pairing time-out
    EXPECT_FALSE(rtsp->closed);
}

TEST_F(HttpTunnelTest, OnlyTheOwnerErasesItsSession) {
    LoopbackClient first(loop), second(loop), post(loop);
    auto older = openGet(first, "same");
    // The second GET with this cookie takes over the entry in tunnelSessions, while the older RTSP
    // object lives on.
    auto newer = openGet(second, "same");
    ASSERT_TRUE(older && newer);

    // The older GET goes away; the newer session stays reachable.
    first.close();
    ASSERT_TRUE(loop.runUntil([&] { return older->closed; }));
    // Dropping the reference and running some passes lets the older session's cleanup happen
    // before the check. Erasing by cookie alone would remove the newer session's entry.
    older.reset();
    loop.runPasses(5);
    ASSERT_EQ(tunnelSessions.count("same"), 1u);

    openPost(post, "same", base64Encode(optionsRequest));
    ASSERT_TRUE(loop.runUntil([&] { return !newer->messages.empty(); }));
    EXPECT_EQ(newer->allData(), optionsRequest);
}

// ---------------------------------------------------------------------------
// A real tunnel client: ffprobe speaks RTSP over HTTP (GET + POST pair).

TEST_F(HttpTunnelTest, FfprobeRequestsArriveThroughTheTunnel) {
    std::string transcript;
    // OPTIONS has to succeed for ffprobe to go on to DESCRIBE, where the 404 ends its run with an
    // error that can be checked.
    protocols.responder = [&transcript](RecordingProtocol& self, const RecordingProtocol::Received& message) {
        transcript += message.data;
        const bool options = message.data.rfind("OPTIONS", 0) == 0;
        rtspStatusResponder(options ? "200 OK" : "404 Not Found")(self, message);
    };
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.getPort()) + "/cam";
    // The server lives in this process, so the loop has to keep running while ffprobe does.
    const auto result = runPeerProcess(loop, {"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "http", url});
    ASSERT_TRUE(result.finished);
    EXPECT_NE(result.exitStatus, 0);
    // The 404 in ffprobe's own output proves that replies travel back through the tunnel, not just
    // that requests arrive.
    EXPECT_NE(result.standardError.find("404"), std::string::npos) << result.standardError;
    EXPECT_NE(transcript.find("OPTIONS " + url + " RTSP/1.0\r\n"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("DESCRIBE " + url + " RTSP/1.0\r\n"), std::string::npos) << transcript;
    EXPECT_EQ(protocols.count(), 1u) << "one session for the GET and POST pair";
    // The server may notice the closed sockets only in a later pass, after ffprobe has exited.
    ASSERT_TRUE(loop.runUntil([&] { return serverConnections.empty(); }));
}

} // namespace
