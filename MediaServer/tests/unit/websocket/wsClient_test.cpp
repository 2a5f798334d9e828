/*
 * Drives a WsClient from both ends inside one event loop, with a scripted loopback server playing
 * the remote peer. Outgoing text goes from the producer through its default link into the client,
 * where the first message also starts the connection; incoming payloads end in the sink, and
 * errors, stops and warnings in the event recorder. A typical test builds the client, sends a
 * message, waits for the request head, writes a reply by hand and then runs the loop until the
 * expected effect shows. Replies can only be built after the client exists, because the accept
 * value is derived from its key.
 */
#include "websocket/wsClient.h"

#include "testSupport/loopbackServer.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/testResolver.h"
#include "testSupport/transportProbe.h"
#include "utils/base64.h"
#include "websocket/wsFrame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// The client against a scripted peer on a real socket: every byte of the
// handshake and the framing is checked here; the interplay with a real
// WebSocket server is in the integration tests.
namespace {

// Builds a frame as the server side sends it: the mask flag is left at its default of 0, so the
// payload goes out in the clear. The opcodes are passed as plain numbers: 0 continuation, 1 text,
// 2 binary, 8 close, 9 ping, 10 pong.
std::string frameBytes(int opcode, const std::string& payload, bool fin = true) {
    WsFrame frame;
    frame.setFin(fin);
    frame.setOpcode(uint8_t(opcode));
    frame.setPayload(payload);
    std::string out;
    frame.serialize(out);
    return out;
}

// The reply that completes a handshake. The key has to be the one the client under test holds, and
// the protocol the one it asked for; a mismatch in either takes the refusal path tested further
// down. It ends with the blank line, so frames may be appended directly to the result.
std::string acceptReply(const std::string& key, const std::string& protocol) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           makeWebSocketAccept(key) + "\r\nSec-WebSocket-Protocol: " + protocol + "\r\n\r\n";
}

// Holds both ends of the connection and the recorders around the client. Server peers are numbered
// by order of connection and stay counted for the whole test, so a test that builds several
// clients has to address each one by its own index.
class WsClientTest : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so the tests can rely on a
    // listening server and a valid port.
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    // May be called repeatedly in one test: the new client replaces the old one and the producer's
    // default link moves to it, while sink and events are shared and keep what they recorded.
    // Nothing connects yet, which leaves room to read the key or set timers before the first
    // message.
    void makeClient(const std::string& user = "", const std::string& password = "",
                    const std::string& protocol = "rtsp") {
        client = std::make_shared<WsClient>("127.0.0.1", unsigned(server.port()), "/cam/1", user, password,
                                            "camera.local", protocol);
        client->addLink(sink, nullptr, true, true);
        client->addListener(events);
        producer->setDefaultLink(client, nullptr, true, true);
    }
    // The first call after makeClient opens the connection. Messages sent before the handshake is
    // finished are held and leave as frames afterwards.
    void send(const std::string& text) { producer->sendToDefaultLink(MessageContainer(text)); }

    // The peer's bytes after the request head, cut into frames.
    std::vector<WsFrame> framesFrom(size_t peer) {
        // Requires the complete request head: without the blank line, find returns npos and the
        // sum would wrap to 3. waitForFrames checks for it before calling.
        std::string& data = server.peer(peer).data;
        // A copy, because parse removes what it consumes. The peer's data stays whole, so each
        // call counts again from the first frame after the head.
        std::string rest = data.substr(data.find("\r\n\r\n") + 4);
        std::vector<WsFrame> frames;
        WsFrame frame;
        // Stops at the first frame that is not complete yet; its partial bytes are left out of the
        // result and are picked up by a later call.
        while (frame.parse(rest))
            frames.push_back(frame);
        return frames;
    }
    // Waits until at least count frames have come from this peer. More may be there already, for
    // example when a ping timer is running, so callers that need an exact number check it
    // themselves.
    bool waitForFrames(size_t peer, size_t count) {
        return loop.runUntil([&] {
            server.poll();
            // The order of the conditions matters: the connection count guards the access to the
            // peer, and the search for the blank line guards framesFrom.
            return server.connectionCount() > peer && server.peer(peer).data.find("\r\n\r\n") != std::string::npos &&
                   framesFrom(peer).size() >= count;
        });
    }
    // Connects through the first message and answers the handshake.
    void open(const std::string& first = "hello") {
        // Works on peer 0 only, so it fits the first connection of a test; later connections
        // repeat these steps with their own index. The helper returns void because the ASSERT
        // macros leave the enclosing function with a plain return.
        send(first);
        ASSERT_TRUE(server.waitForConnections(1));
        ASSERT_TRUE(server.readUntilContains(0, "\r\n\r\n"));
        ASSERT_TRUE(server.send(0, acceptReply(client->getKey(), "rtsp")));
        // The reply has only been written at this point; the client handles it in a later pass of
        // the loop. Waiting here lets the callers send frames knowing that the handshake is over.
        ASSERT_TRUE(loop.runUntil([&] { return client->isHandshakeDone(); }));
    }

    // Members are destroyed in reverse order, so the client goes before the server, and the loop
    // that the server was built on goes last.
    TestEventLoop loop;
    LoopbackServer server{loop};
    std::shared_ptr<WsClient> client;
    std::shared_ptr<DataSink> sink = std::make_shared<DataSink>();
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    std::shared_ptr<DataSink> producer = std::make_shared<DataSink>();
};

TEST_F(WsClientTest, OpeningRequestIsExact) {
    makeClient();
    const std::string key = client->getKey();
    // 16 random-key bytes make six Base64 groups of four characters, the last one padded: 24
    // characters in all.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(base64Decode(key).size(), 16u);
    send("x");
    ASSERT_TRUE(server.waitForConnections(1));
    ASSERT_TRUE(server.readUntilContains(0, "\r\n\r\n"));
    // Compares the whole head, so order, spelling and line ends of the headers are all fixed by
    // this test. Adding or moving a header in the client means changing this text too.
    EXPECT_EQ(server.peer(0).data, "GET /cam/1 HTTP/1.1\r\n"
                                   "User-Agent: Tarnvik Media Server\r\n"
                                   "Host: camera.local\r\n"
                                   "Pragma: no-cache\r\n"
                                   "Cache-Control: no-cache\r\n"
                                   "Connection: Upgrade\r\n"
                                   "Upgrade: websocket\r\n"
                                   "Sec-WebSocket-Version: 13\r\n"
                                   "Sec-WebSocket-Key: " +
                                       key +
                                       "\r\n"
                                       "Sec-WebSocket-Protocol: rtsp\r\n\r\n");
    // Nothing framed leaves before the handshake is answered.
    loop.runPasses(5);
    server.poll();
    // The blank line is the last thing received: its position plus its 4 bytes equals the total
    // size. A frame sent too early would make the data longer.
    EXPECT_EQ(server.peer(0).data.find("\r\n\r\n") + 4, server.peer(0).data.size());
}

// Credentials given to the constructor are sent as Basic without waiting for a challenge. The
// search string spans the request line and the start of User-Agent, which also pins the header's
// place between them.
TEST_F(WsClientTest, BasicCredentialsGoIntoTheFirstRequest) {
    makeClient("admin", "pw");
    send("x");
    ASSERT_TRUE(server.waitForConnections(1));
    ASSERT_TRUE(server.readUntilContains(0, "\r\n\r\n"));
    EXPECT_NE(server.peer(0).data.find("GET /cam/1 HTTP/1.1\r\nAuthorization: Basic " + base64Encode("admin:pw") +
                                       "\r\nUser-Agent: "),
              std::string::npos);
}

// Covers both sides of the moment the handshake ends: two messages queued before it must go out in
// order and ahead of a later one, and frames that share a write with the reply must be delivered
// although no further bytes follow to wake the client.
TEST_F(WsClientTest, HeldMessagesLeaveFirstAndFramesWithTheReplyArriveAtOnce) {
    makeClient();
    send("first");
    send("second");
    ASSERT_TRUE(server.waitForConnections(1));
    ASSERT_TRUE(server.readUntilContains(0, "\r\n\r\n"));
    // The reply and two frames in one write.
    ASSERT_TRUE(server.send(0, acceptReply(client->getKey(), "rtsp") + frameBytes(1, "RTSP/1.0 200 OK") +
                                   frameBytes(2, "bin")));
    // Text and binary payloads reach the sink in the same way, as plain strings in order of
    // arrival.
    ASSERT_TRUE(loop.runUntil([&] { return sink->messages.size() == 2; }));
    EXPECT_EQ(sink->messages[0], "RTSP/1.0 200 OK");
    EXPECT_EQ(sink->messages[1], "bin");
    send("third");
    ASSERT_TRUE(waitForFrames(0, 3));
    auto frames = framesFrom(0);
    ASSERT_EQ(frames.size(), 3u);
    const char* expected[] = {"first", "second", "third"};
    // Outgoing messages are single, final text frames, and masked, as the protocol demands from
    // the client side.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].getPayload(), expected[i]);
        EXPECT_EQ(frames[i].getOpcode(), WsFrame::OpcodeText);
        EXPECT_EQ(frames[i].getFin(), 1);
        EXPECT_EQ(frames[i].getMasked(), 1);
    }
    // Fresh masks for every frame.
    EXPECT_FALSE(frames[0].getMaskKey() == frames[1].getMaskKey() && frames[1].getMaskKey() == frames[2].getMaskKey());
    // A handshake that succeeds is silent: no event reports it, so an empty recorder means that
    // nothing went wrong.
    EXPECT_TRUE(events->events.empty());
}

// One refused reply with the single event it must produce. The type tells a Stopped from an Error,
// and the code is the HTTP status, or 500 where the reply gave no usable one or was a faulty 101.
struct RefusedReply {
    const char* name;
    std::string reply; // "%ACCEPT%" stands for the right accept value
    unsigned type;
    std::string message;
    int code;
};

// Each case uses a new client on a new connection. The table fixes how refusals are sorted: 404
// and 503 end as Stopped, while 403, a missing status and a faulty 101 are Errors. The message
// quotes the reply head without its closing blank line, so the 404 case still shows its
// Content-Length line.
TEST_F(WsClientTest, RefusedHandshakesAreReportedOnceAndEndTheConnection) {
    const std::vector<RefusedReply> cases = {
        {"wrong accept",
         "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n"
         "Sec-WebSocket-Protocol: rtsp\r\n\r\n",
         Error, "wsClient - \"Sec-WebSocket-Accept:\" invalid or not found", 500},
        {"missing accept", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Protocol: rtsp\r\n\r\n", Error,
         "wsClient - \"Sec-WebSocket-Accept:\" invalid or not found", 500},
        {"missing protocol", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: %ACCEPT%\r\n\r\n", Error,
         "wsClient - unknown or not specified WS protocol", 500},
        {"other protocol",
         "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: %ACCEPT%\r\nSec-WebSocket-Protocol: rtp\r\n\r\n",
         Error, "wsClient - unknown or not specified WS protocol", 500},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", Stopped,
         "wsClient - server rejected request: HTTP/1.1 404 Not Found\r\nContent-Length: 0", 404},
        {"unavailable", "HTTP/1.1 503 Busy\r\n\r\n", Stopped, "wsClient - server rejected request: HTTP/1.1 503 Busy",
         503},
        {"forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", Error,
         "wsClient - server rejected request: HTTP/1.1 403 Forbidden", 403},
        {"no status", "HTTP/1.1\r\n\r\n", Error, "wsClient - server rejected request: HTTP/1.1", 500},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // The recorder is shared by all cases, so it is emptied before the new client is linked;
        // otherwise the count of one further down would include the previous case.
        events->events.clear();
        makeClient();
        send("x");
        // Connections of earlier cases stay counted: case 0 waits for one and talks to peer 0,
        // case 1 waits for two and talks to peer 1, and so on.
        ASSERT_TRUE(server.waitForConnections(i + 1));
        ASSERT_TRUE(server.readUntilContains(i, "\r\n\r\n"));
        std::string reply = c.reply;
        // The accept value depends on the key of this case's client, so it can only be filled in
        // now. The 8 below is the length of the placeholder.
        size_t at = reply.find("%ACCEPT%");
        if (at != std::string::npos)
            reply.replace(at, 8, makeWebSocketAccept(client->getKey()));
        ASSERT_TRUE(server.send(i, reply));
        ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
        // The client itself has to end the connection; the server side never closes it here.
        EXPECT_TRUE(server.waitForEnd(i));
        // Later bytes and messages change nothing.
        server.send(i, "more");
        // Neither a new message nor late bytes may revive a stopped client. The extra passes give
        // a second event or a reconnect the time to show before the count is checked.
        send("y");
        loop.runPasses(5);
        ASSERT_EQ(events->events.size(), 1u);
        EXPECT_EQ(events->events[0].type, c.type);
        EXPECT_EQ(events->events[0].message, c.message);
        EXPECT_TRUE(events->events[0].hasError);
        EXPECT_EQ(events->events[0].code, c.code);
        EXPECT_EQ(events->events[0].errorFile, "wsClient.cpp");
        EXPECT_TRUE(sink->messages.empty());
        EXPECT_TRUE(client->isStopped());
    }
}

// A 401 opens a second connection instead of reporting an event. The first request carried Basic,
// as credentials were given; the second must answer the Digest challenge with realm and nonce
// taken from it and the request path as uri.
TEST_F(WsClientTest, UnauthorizedIsRetriedOnceWithTheChallengedScheme) {
    makeClient("admin", "secret");
    const std::string key = client->getKey();
    send("held");
    ASSERT_TRUE(server.waitForConnections(1));
    ASSERT_TRUE(server.readUntilContains(0, "\r\n\r\n"));
    ASSERT_TRUE(server.send(0, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cams\", "
                               "nonce=\"abc123\", qop=\"auth\"\r\n\r\n"));
    ASSERT_TRUE(server.waitForConnections(2));
    ASSERT_TRUE(server.readUntilContains(1, "\r\n\r\n"));
    const std::string& second = server.peer(1).data;
    EXPECT_NE(second.find("Authorization: Digest username=\"admin\",realm=\"cams\",nonce=\"abc123\",uri=\"/cam/1\""),
              std::string::npos)
        << second;
    // The same key, and the held message survives the retry.
    EXPECT_NE(second.find("Sec-WebSocket-Key: " + key + "\r\n"), std::string::npos);
    // The retry does not reuse the socket of the refused request: peer 0 sees its end, and the
    // rest of the exchange runs on peer 1.
    EXPECT_TRUE(server.waitForEnd(0));
    // Answering with the key read before the retry works only because the client keeps it across
    // both attempts.
    ASSERT_TRUE(server.send(1, acceptReply(key, "rtsp")));
    ASSERT_TRUE(waitForFrames(1, 1));
    EXPECT_EQ(framesFrom(1)[0].getPayload(), "held");
    EXPECT_TRUE(events->events.empty());
}

// The limit of one retry holds with and without credentials. Without them the second request goes
// out as well, just without an Authorization header, and the second 401 is then reported as an
// Error with code 401.
TEST_F(WsClientTest, SecondUnauthorizedIsARejection) {
    for (bool withCredentials : {true, false}) {
        SCOPED_TRACE(withCredentials ? "with credentials" : "without credentials");
        // The first round leaves two connections behind, so the second round starts at base 2 and
        // uses peers 2 and 3.
        size_t base = server.connectionCount();
        events->events.clear();
        if (withCredentials)
            makeClient("admin", "wrong");
        else
            makeClient();
        send("x");
        const std::string challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n";
        ASSERT_TRUE(server.waitForConnections(base + 1));
        ASSERT_TRUE(server.readUntilContains(base, "\r\n\r\n"));
        ASSERT_TRUE(server.send(base, challenge));
        ASSERT_TRUE(server.waitForConnections(base + 2));
        ASSERT_TRUE(server.readUntilContains(base + 1, "\r\n\r\n"));
        EXPECT_EQ(server.peer(base + 1).data.find("Authorization:") != std::string::npos, withCredentials);
        ASSERT_TRUE(server.send(base + 1, challenge));
        ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
        EXPECT_EQ(events->events[0].type, Error);
        EXPECT_EQ(events->events[0].code, 401);
        // Only the start of the message is compared, because the rest quotes the challenge header.
        EXPECT_EQ(events->events[0].message.rfind("wsClient - server rejected request: HTTP/1.1 401", 0), 0u);
        loop.runPasses(5);
        server.poll();
        // Still two connections after more passes, so a third attempt was not started.
        EXPECT_EQ(server.connectionCount(), base + 2);
    }
}

TEST_F(WsClientTest, FramesSplitOverReadsAndControlFrames) {
    makeClient();
    open();
    // The counter already includes the handshake reply, so the progress check below has to be
    // relative to this value.
    const uint64_t before = client->getBytesReceived();
    // 70000 bytes need the 64-bit length form, which makes a header of 10 bytes and a frame of
    // 70010.
    std::string big = frameBytes(2, std::string(70000, 'v'));
    std::string stream = frameBytes(1, "a") + big + frameBytes(10, "ignored pong") + frameBytes(9, "are you there") +
                         frameBytes(0, "continuation dropped") + frameBytes(1, "b");
    // Byte by byte through the header, then in large pieces.
    for (size_t i = 0; i < 12; ++i) {
        ASSERT_TRUE(server.send(0, stream.substr(i, 1)));
        loop.runPasses(1);
    }
    ASSERT_TRUE(server.send(0, stream.substr(12, 30000)));
    // Waits until the client has really read 12 + 30000 bytes. Without this, the check that only
    // "a" was delivered could pass merely because the data had not arrived.
    ASSERT_TRUE(loop.runUntil([&] { return client->getBytesReceived() == before + 30012; }));
    loop.runPasses(3);
    // Only the first frame is complete so far.
    EXPECT_EQ(sink->messages, std::vector<std::string>{"a"});
    ASSERT_TRUE(server.send(0, stream.substr(30012)));
    // The six frames yield three messages: the pong, the ping and the continuation frame must not
    // reach the sink.
    ASSERT_TRUE(loop.runUntil([&] { return sink->messages.size() == 3; }));
    EXPECT_EQ(sink->messages[0], "a");
    EXPECT_EQ(sink->messages[1], std::string(70000, 'v'));
    EXPECT_EQ(sink->messages[2], "b");
    // The ping is answered with a masked pong carrying its payload.
    ASSERT_TRUE(waitForFrames(0, 2));
    auto frames = framesFrom(0);
    EXPECT_EQ(frames[1].getOpcode(), WsFrame::OpcodePong);
    EXPECT_EQ(frames[1].getPayload(), "are you there");
    EXPECT_EQ(frames[1].getMasked(), 1);
    EXPECT_TRUE(events->events.empty());
}

// A close frame is an orderly end: Stopped with an empty message and no error. The frame before it
// is still delivered, while the one behind it in the same write is discarded.
TEST_F(WsClientTest, CloseFrameStops) {
    makeClient();
    open();
    ASSERT_TRUE(server.send(0, frameBytes(1, "before") + frameBytes(8, "") + frameBytes(1, "after")));
    ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
    EXPECT_EQ(events->events[0].type, Stopped);
    EXPECT_EQ(events->events[0].message, "");
    EXPECT_FALSE(events->events[0].hasError);
    EXPECT_EQ(sink->messages, std::vector<std::string>{"before"});
    EXPECT_TRUE(server.waitForEnd(0));
}

TEST_F(WsClientTest, InvalidInputIsReported) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Both cases leave a frame unfinished. The first announces 600000 bytes and delivers 500100
    // bytes in total; the second consists of nothing but a 10-byte header.
    const std::vector<Case> cases = {
        // An incomplete frame holding more than the buffer limit.
        {"overlong partial frame", frameBytes(2, std::string(600000, 'z')).substr(0, 500100)},
        // A length no peer of ours sends: refused from the header alone.
        {"absurd length", std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10)},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        events->events.clear();
        sink->messages.clear();
        makeClient();
        send("x");
        ASSERT_TRUE(server.waitForConnections(i + 1));
        ASSERT_TRUE(server.readUntilContains(i, "\r\n\r\n"));
        ASSERT_TRUE(server.send(i, acceptReply(client->getKey(), "rtsp")));
        ASSERT_TRUE(loop.runUntil([&] { return client->isHandshakeDone(); }));
        // The result is not asserted, since the client may end the connection while the large
        // block is still being written.
        server.send(i, cases[i].bytes);
        ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
        EXPECT_EQ(events->events[0].type, Error);
        EXPECT_EQ(events->events[0].message, "wsClient - invalid input data");
        EXPECT_TRUE(sink->messages.empty());
        EXPECT_TRUE(server.waitForEnd(i));
        EXPECT_EQ(events->events.size(), 1u);
    }
}

// The 70000 filler bytes contain no line end, so the reply head never completes. The client has to
// give up by the amount received; waiting for the blank line would let the buffer grow without
// bound.
TEST_F(WsClientTest, EndlessHandshakeReplyIsRefused) {
    makeClient();
    send("x");
    ASSERT_TRUE(server.waitForConnections(1));
    ASSERT_TRUE(server.readUntilContains(0, "\r\n\r\n"));
    server.send(0, "HTTP/1.1 101 Switching Protocols\r\nX-Filler: " + std::string(70000, 'f'));
    ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
    EXPECT_EQ(events->events[0].type, Error);
    EXPECT_EQ(events->events[0].message, "wsClient - invalid handshake reply");
    EXPECT_TRUE(server.waitForEnd(0));
}

// The short interval is set before the connection opens. The timeout is shortened only after the
// pings were seen, so that it cannot end the first half of the test.
TEST_F(WsClientTest, PingTimerAndSilence) {
    makeClient();
    client->setPingIntervalMs(10);
    open();
    // Pings go out while the peer stays silent.
    ASSERT_TRUE(waitForFrames(0, 3));
    auto frames = framesFrom(0);
    EXPECT_EQ(frames[0].getPayload(), "hello");
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].getOpcode(), WsFrame::OpcodePing);
        EXPECT_EQ(frames[i].getPayload(), "PING");
    }
    EXPECT_TRUE(events->events.empty());
    // Silence after the next bytes ends it.
    client->setTimeoutMs(50);
    // An unrequested empty pong is enough as "next bytes": it is not passed to the sink, yet from
    // here on the 50 ms of silence count. The client's own pings do not prevent the timeout.
    ASSERT_TRUE(server.send(0, frameBytes(10, "")));
    ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
    EXPECT_EQ(events->events[0].type, Stopped);
    EXPECT_EQ(events->events[0].message, "wsClient - connection timeout");
    EXPECT_TRUE(server.waitForEnd(0));
}

// A server that accepts and never answers the handshake must not hold the
// client (and what it queued) for ever.
TEST_F(WsClientTest, UnansweredHandshakeTimesOut) {
    makeClient();
    // Must precede the first message, because that one starts the connection and the wait for the
    // reply.
    client->setTimeoutMs(50);
    send("x");
    ASSERT_TRUE(server.waitForConnections(1));
    ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
    EXPECT_EQ(events->events[0].type, Stopped);
    EXPECT_EQ(events->events[0].message, "wsClient - connection timeout");
}

TEST_F(WsClientTest, ConnectionFailures) {
    makeClient();
    // The port is kept and the listener closed, which leaves an address where a connection attempt
    // is refused at once.
    int port = server.port();
    server.stopListening();
    client = std::make_shared<WsClient>("127.0.0.1", unsigned(port), "/", "", "", "h", "rtsp");
    client->addListener(events);
    producer->setDefaultLink(client, nullptr, true, true);
    send("x");
    ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
    EXPECT_EQ(events->events[0].type, Stopped);
    EXPECT_EQ(events->events[0].message, "wsClient - communication error: Connection refused");

    events->events.clear();
    TestResolver resolver;
    if (!resolver.started())
        GTEST_SKIP() << resolver.whyNot();
    // Names under .invalid are reserved and never resolve, so the attempt fails at the look-up.
    client = std::make_shared<WsClient>("nonexistent.invalid", 80, "/", "", "", "h", "rtsp");
    client->addListener(events);
    producer->setDefaultLink(client, nullptr, true, true);
    // The second waits for the look-up of the first: one try, one warning;
    // the next message tries again.
    send("lost");
    send("lost too");
    ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
    loop.runPasses(10);
    // One event for two messages, after passes that would have shown a second one. It is a
    // Warning, unlike the Stopped of a refused connection, and the client stays usable for another
    // try.
    ASSERT_EQ(events->events.size(), 1u);
    send("lost again");
    ASSERT_TRUE(loop.runUntil([&] { return events->events.size() >= 2; }));
    loop.runPasses(10);
    ASSERT_EQ(events->events.size(), 2u);
    EXPECT_EQ(events->events[0].type, Warning);
    EXPECT_EQ(events->events[0].message, "wsClient - get socket address error");
    EXPECT_EQ(events->events[0].errorFile, "wsClient.cpp");

    // Line breaks in what goes into the request head never reach the wire.
    events->events.clear();
    client = std::make_shared<WsClient>("127.0.0.1", 80, "/a\r\nX-Injected: 1", "", "", "h", "rtsp");
    client->addListener(events);
    // connect is called directly to see its result. The Warning is there as soon as the call
    // returns, without a pass of the loop.
    EXPECT_FALSE(client->connect());
    ASSERT_EQ(events->events.size(), 1u);
    EXPECT_EQ(events->events[0].type, Warning);
}

// Dropping the last owning reference inside a callback destroys the client or lets it finish
// first, but must never leave it working on freed memory. The weak pointer shows that neither the
// links nor pending work keep it alive afterwards.
TEST_F(WsClientTest, OwnerMayReleaseTheClientInsideItsCallbacks) {
    makeClient();
    std::weak_ptr<WsClient> weak = client;
    // Can be set before the handshake, since the hook runs only for messages from the peer and
    // open still needs the client.
    sink->onMessageHook = [&](const std::string&) { client.reset(); };
    open();
    ASSERT_TRUE(server.send(0, frameBytes(1, "one") + frameBytes(1, "two")));
    ASSERT_TRUE(loop.runUntil([&] { return weak.expired(); }));
    // Whether "two" is still delivered after the release is left open; only the first message is
    // required.
    ASSERT_FALSE(sink->messages.empty());
    EXPECT_EQ(sink->messages[0], "one");
    sink->messages.clear();

    sink->onMessageHook = nullptr;
    makeClient();
    weak = client;
    // The same release from an event callback. Status 500 is reported as an Error, and the count
    // of one shows that the release does not cause a second report.
    events->onEventHook = [&](const RecordedEvent&) { client.reset(); };
    send("x");
    ASSERT_TRUE(server.waitForConnections(2));
    ASSERT_TRUE(server.readUntilContains(1, "\r\n\r\n"));
    ASSERT_TRUE(server.send(1, "HTTP/1.1 500 Oops\r\n\r\n"));
    ASSERT_TRUE(loop.runUntil([&] { return weak.expired(); }));
    EXPECT_EQ(events->count(Error), 1u);
}

// Copying takes over host and port but draws a fresh key, so the accept value for the original
// would not fit the copy.
TEST_F(WsClientTest, CopyKeepsTheTargetWithANewKey) {
    makeClient("u", "p", "notifications");
    WsClient copy(*client);
    EXPECT_EQ(copy.getHost(), client->getHost());
    EXPECT_EQ(copy.getPort(), client->getPort());
    EXPECT_NE(copy.getKey(), client->getKey());
    EXPECT_EQ(copy.getKey().size(), 24u);
    EXPECT_EQ(copy.getId().type, CommunicatorTypeWsClient);
}

} // namespace
