/*
 * Runs a WsClient against a Python server in a child process and judges it from both ends: by the
 * replies and events on this side, and by the rows the server prints on the other. Text goes from
 * a producer sink through its default link into the client, replies land in a second sink, and
 * errors or stops land in an event recorder. One event loop drives it all, so nothing arrives
 * until a test runs that loop. The server must be started before the client is built, because its
 * port is known only then.
 */
#include "websocket/wsClient.h"

#include "testSupport/pythonPeer.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/transportProbe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// The WebSocket client against Python's websockets server, which checks the
// handshake and rejects unmasked client frames by itself.
namespace {

class WsClientPeerTest : public ::testing::Test {
protected:
    void startPeer(const std::vector<std::string>& arguments) {
        // ASSERT_TRUE leaves the function with a plain return, so this helper has to stay void.
        ASSERT_TRUE(peer.start("wsTestServer.py", arguments)) << peer.output();
    }
    void makeClient(const std::string& protocol, const std::string& user = "", const std::string& password = "") {
        client = std::make_shared<WsClient>("127.0.0.1", unsigned(peer.port()), "/stream/7", user, password,
                                            "127.0.0.1:" + std::to_string(peer.port()), protocol);
        // Sink, listener and producer are all connected before the first send, so neither a reply
        // nor an early failure can be missed.
        client->addLink(sink, nullptr, true, true);
        client->addListener(events);
        producer->setDefaultLink(client, nullptr, true, true);
    }
    void send(const std::string& text) { producer->sendToDefaultLink(MessageContainer(text)); }
    // Takes the total since the test began, not the number of new messages. Any recorded event
    // also ends the wait, so a refused connection fails at once; the second size check then tells
    // the two endings apart.
    bool waitForMessages(size_t count) {
        return loop.runUntil([&] { return sink->messages.size() >= count || !events->events.empty(); }) &&
               sink->messages.size() >= count;
    }

    // Declared first because the peer keeps using it: members are destroyed in reverse order, so
    // the loop outlives them all.
    TestEventLoop loop;
    PythonPeer peer{loop};
    std::shared_ptr<WsClient> client;
    std::shared_ptr<DataSink> sink = std::make_shared<DataSink>();
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    std::shared_ptr<DataSink> producer = std::make_shared<DataSink>();
};

TEST_F(WsClientPeerTest, ExchangesMaskedFramesAndAnswersPings) {
    startPeer({"--subprotocol", "rtsp"});
    makeClient("rtsp");
    send("echo:OPTIONS rtsp://cam RTSP/1.0");
    send("echob:binary reply");
    send("ping:heartbeat");
    ASSERT_TRUE(waitForMessages(3)) << peer.output();
    EXPECT_EQ(sink->messages[0], "OPTIONS rtsp://cam RTSP/1.0");
    EXPECT_EQ(sink->messages[1], "binary reply");
    EXPECT_EQ(sink->messages[2], "pong:heartbeat");
    const std::string& out = peer.output();
    EXPECT_NE(out.find("CONNECT path=/stream/7 protocol=rtsp"), std::string::npos) << out;
    EXPECT_NE(out.find("TEXT \"echo:OPTIONS rtsp://cam RTSP/1.0\""), std::string::npos) << out;
    EXPECT_NE(out.find("PONG heartbeat"), std::string::npos) << out;

    send("many:40");
    // The three earlier replies are still in the sink, so 3 + 40 = 43; the loop below ends at
    // messages[42], which must be "m39".
    ASSERT_TRUE(waitForMessages(43));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(sink->messages[size_t(3 + i)], "m" + std::to_string(i));
    EXPECT_TRUE(events->events.empty());
}

TEST_F(WsClientPeerTest, AnswersADigestChallengeOnce) {
    startPeer({"--subprotocol", "rtsp", "--digest", "operator:s3cret"});
    makeClient("rtsp", "operator", "s3cret");
    // Sent once, before any handshake is complete, yet expected after the second request: the
    // client has to hold the text across the challenge.
    send("echo:after auth");
    ASSERT_TRUE(waitForMessages(1)) << peer.output();
    EXPECT_EQ(sink->messages[0], "after auth");
    EXPECT_EQ(peer.count("AUTH "), 2u);
    EXPECT_NE(peer.output().find("AUTH Basic "), std::string::npos);
    EXPECT_NE(peer.output().find("AUTH Digest username=\"operator\""), std::string::npos);
    EXPECT_EQ(peer.count("CONNECT "), 1u);
}

TEST_F(WsClientPeerTest, WrongPasswordIsRejectedAfterOneRetry) {
    startPeer({"--subprotocol", "rtsp", "--digest", "operator:s3cret"});
    makeClient("rtsp", "operator", "guess");
    send("echo:x");
    ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
    EXPECT_EQ(events->events[0].type, Error);
    EXPECT_EQ(events->events[0].code, 401);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(events->events[0].message.rfind("wsClient - server rejected request: HTTP/1.1 401", 0), 0u);
    EXPECT_EQ(peer.count("AUTH "), 2u);
    EXPECT_EQ(peer.count("CONNECT "), 0u);
}

TEST_F(WsClientPeerTest, ServerCloseFrameStopsTheClient) {
    startPeer({"--subprotocol", "notifications"});
    makeClient("notifications");
    send("close");
    ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
    EXPECT_EQ(events->events[0].type, Stopped);
    EXPECT_EQ(events->events[0].message, "");
    EXPECT_TRUE(peer.waitFor("CLOSED"));
}

TEST_F(WsClientPeerTest, UnconfirmedSubProtocolIsAnError) {
    startPeer({"--subprotocol", "rtp"});
    makeClient("notifications");
    send("x");
    ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
    EXPECT_EQ(events->events[0].type, Error);
    EXPECT_EQ(events->events[0].message, "wsClient - unknown or not specified WS protocol");
}

TEST_F(WsClientPeerTest, RefusingStatusesAreReportedWithTheirCode) {
    struct Case {
        int status;
        unsigned type;
    };
    for (const Case c : {Case{404, Stopped}, Case{503, Stopped}, Case{500, Error}}) {
        SCOPED_TRACE(c.status);
        PythonPeer refusing{loop};
        ASSERT_TRUE(refusing.start("wsTestServer.py", {"--status", std::to_string(c.status)}));
        // The recorder is shared by all rounds. Without clearing it, the wait for 503 would end at
        // once on the 404 event.
        events->events.clear();
        client = std::make_shared<WsClient>("127.0.0.1", unsigned(refusing.port()), "/", "", "", "localhost", "rtsp");
        client->addListener(events);
        producer->setDefaultLink(client, nullptr, true, true);
        send("x");
        ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
        EXPECT_EQ(events->events[0].type, c.type);
        EXPECT_EQ(events->events[0].code, c.status);
        refusing.stop();
    }
}

} // namespace
