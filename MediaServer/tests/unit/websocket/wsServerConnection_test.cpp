/*
 * Tests the server side of WebSocket connections over real sockets, from the upgrade request to
 * the end of the stream. A connection first answers the handshake and then waits; the first text
 * frame creates the inner protocol object, which takes over the registry entry and receives the
 * later messages. Here that object is a recorder that echoes what it gets. Some tests use a Python
 * client as an independent judge of the protocol, the others write raw bytes to reach cases such a
 * client would not produce. The idle time-out is a static value shared by the tests and is
 * restored after each one.
 */
#include "tcp/serverConnections.h"
#include "tcp/tcpServer.h"
#include "testSupport/loopbackClient.h"
#include "testSupport/peerProcess.h"
#include "testSupport/recordingProtocol.h"
#include "testSupport/testEventLoop.h"
#include "websocket/wsFrame.h"
#include "websocket/wsServerConnection.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The script gets the URL, the sub-protocol and a mode, "exchange" or "refused". It reports
// through its exit status and the lines it prints, which the tests compare exactly.
const std::string probeScript = std::string(KESTROVA_TEST_TOOLS_DIR) + "/wsServerProbe.py";

// An empty key leaves the header out altogether instead of sending it without a value. The text
// ends with the blank line, so frames can be appended to send both in one write.
std::string upgradeRequest(const std::string& protocol, const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
    std::string request = "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    if (!key.empty())
        request += "Sec-WebSocket-Key: " + key + "\r\n";
    request += "Sec-WebSocket-Protocol: " + protocol + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    return request;
}

// Client frames have to be masked, so that is the default; masked = false builds the violation the
// server must punish. The key is set in both cases but written only with the flag.
std::string clientFrame(uint8_t opcode, const std::string& payload, bool fin = true, bool masked = true) {
    WsFrame frame;
    frame.setFin(fin);
    frame.setOpcode(opcode);
    frame.setMasked(masked);
    frame.setMaskKey("\x37\xfa\x21\x3d");
    frame.setPayload(payload);
    std::string out;
    frame.serialize(out);
    return out;
}

// Answers text with text and binary with binary, prefixed "echo:".
void echo(RecordingProtocol& self, const RecordingProtocol::Received& message) {
    // The second argument marks the last message of a stream. It is false here, so an echo never
    // ends the connection.
    self.send("echo:" + message.data, false, message.binary);
}

// Each test gets its own server, while the registry serverConnections is global; tests that check
// it expect to see nothing but their own connection there.
class WsServerConnectionTest : public testing::Test {
protected:
    void SetUp() override {
        // Set before the server starts, so the first inner object already finds its responder.
        protocols.responder = echo;
        ASSERT_TRUE(server.start());
    }
    // Tests shorten this static value. The reset stands here and not at their end because TearDown
    // also runs after a failed ASSERT.
    void TearDown() override { WsServerConnection::idleTimeout = {60, 0}; }

    // The server is created with port 0 and gets a free port from the system, so the URL is valid
    // only after start.
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(server.getPort()) + "/live"; }

    // Connects and completes the handshake; returns the server's reply.
    std::string open(LoopbackClient& client, const std::string& protocol) {
        // EXPECT is used because the function returns a value, which the ASSERT macros do not
        // allow. On failure the caller gets whatever had been received.
        EXPECT_TRUE(client.connect(server.getPort()));
        client.send(upgradeRequest(protocol));
        EXPECT_TRUE(client.readUntilContains("\r\n\r\n"));
        std::string reply = client.received();
        // Emptied so that the next thing in the buffer is the first server frame, as nextFrame and
        // the checks for an empty rest expect.
        client.received().clear();
        return reply;
    }

    // Takes one server frame from the front of what the client received.
    bool nextFrame(LoopbackClient& client, WsFrame& frame) {
        // The test for a complete frame works on a copy, since parse would otherwise remove bytes
        // while the client is still reading. Once it succeeds, parsing the real buffer removes
        // exactly that frame.
        bool done = client.readUntil([&](const std::string& bytes) {
            std::string copy = bytes;
            return frame.parse(copy);
        });
        if (done)
            frame.parse(client.received());
        // False means that no complete frame arrived in time; the buffer is then unchanged.
        return done;
    }

    TestEventLoop loop;
    RecordingProtocols protocols;
    TcpServer server{"127.0.0.1", 0};
};

// ---------------------------------------------------------------------------
// A real client: Python's websockets checks the accept value and the
// confirmed sub-protocol itself.

class WsServerSubProtocol : public WsServerConnectionTest, public testing::WithParamInterface<ServerProtocol> {};

TEST_P(WsServerSubProtocol, PythonClientExchangesMessages) {
    const ServerProtocol protocol = GetParam();
    // The client runs as its own process while the loop here keeps serving it.
    const auto result =
        runPeerProcess(loop, {systemPython(), probeScript, url(), serverProtocolName(protocol), "exchange"});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_EQ(result.standardOutput, "PONG\nTEXT echo:hello\nBINARY 6563686f3a000102\n") << result.standardError;

    ASSERT_EQ(protocols.count(), 1u);
    // The connection leaves the registry only when the server has handled the end, which may come
    // after the client process has finished.
    ASSERT_TRUE(loop.runUntil([&] { return serverConnections.empty(); }));
    EXPECT_TRUE(protocols.made[0].expired()) << "the client's close frame tears the stack down";
}

// A binary frame sent before the first text has no receiver and is dropped. Of three frames two
// arrive: the text that creates the inner object, which is itself delivered, and the binary behind
// it.
TEST_P(WsServerSubProtocol, InnerObjectGetsMessagesWithTheirKind) {
    LoopbackClient client(loop);
    open(client, serverProtocolName(GetParam()));
    client.send(clientFrame(WsFrame::OpcodeBinary, "dropped") + clientFrame(WsFrame::OpcodeText, "{\"type\":\"X\"}") +
                clientFrame(WsFrame::OpcodeBinary, std::string("\x00\x01", 2)));
    // at(0) gives a null pointer until the object exists, so it is tested before its messages are
    // read.
    ASSERT_TRUE(loop.runUntil([&] { return protocols.at(0) && protocols.at(0)->messages.size() == 2; }));
    auto inner = protocols.at(0);
    EXPECT_EQ(inner->protocol, GetParam());
    EXPECT_EQ(inner->messages[0].data, "{\"type\":\"X\"}");
    EXPECT_FALSE(inner->messages[0].binary);
    EXPECT_EQ(inner->messages[1].data, std::string("\x00\x01", 2));
    EXPECT_TRUE(inner->messages[1].binary);

    // The inner object took the registry entry of the WebSocket connection.
    ASSERT_EQ(serverConnections.size(), 1u);
    // The addresses are compared as pointers to the common base, the type the registry holds.
    EXPECT_EQ(serverConnections.begin()->second.get(), static_cast<CommunicatorBase*>(inner.get()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WsServerSubProtocol,
                         testing::Values(ServerProtocol::Rtp, ServerProtocol::Rtsp, ServerProtocol::AudioPush),
                         [](const testing::TestParamInfo<ServerProtocol>& info) {
                             // Test names may not contain a hyphen, so "audio-push" has to be
                             // rewritten.
                             std::string name = serverProtocolName(info.param);
                             return name == "audio-push" ? std::string("audioPush") : name;
                         });

class WsServerRefusedProtocol : public WsServerConnectionTest, public testing::WithParamInterface<const char*> {};

TEST_P(WsServerRefusedProtocol, PythonClientIsRefused) {
    const auto result = runPeerProcess(loop, {systemPython(), probeScript, url(), GetParam(), "refused"});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_EQ(result.standardOutput, "REFUSED\n");
    // The refusal comes during the handshake, before any inner object is made, and the connection
    // leaves the registry as well.
    EXPECT_EQ(protocols.count(), 0u);
    EXPECT_TRUE(loop.runUntil([&] { return serverConnections.empty(); }));
}

// Names are compared with their case: "RTP" is refused although "rtp" is accepted.
INSTANTIATE_TEST_SUITE_P(Names, WsServerRefusedProtocol, testing::Values("chat", "RTP", "webrtc"));

// ---------------------------------------------------------------------------
// Raw frames.

TEST_F(WsServerConnectionTest, HandshakeReplyForTheRfcExampleKey) {
    LoopbackClient client(loop);
    // Compares the complete reply; the accept value belongs to the default key of upgradeRequest.
    EXPECT_EQ(open(client, "rtsp"), "HTTP/1.1 101 Switching Protocols\r\n"
                                    "Upgrade: websocket\r\n"
                                    "Connection: Upgrade\r\n"
                                    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                                    "Sec-WebSocket-Protocol: rtsp\r\n\r\n");
    EXPECT_EQ(protocols.count(), 0u) << "the inner object waits for the first text message";
}

// Without a key no accept value can be formed. The server ends the connection and sends no HTTP
// error first.
TEST_F(WsServerConnectionTest, MissingKeyClosesWithoutReply) {
    LoopbackClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    client.send(upgradeRequest("rtp", ""));
    ASSERT_TRUE(client.waitForEnd());
    EXPECT_EQ(client.received(), "");
    EXPECT_TRUE(serverConnections.empty());
}

// Request and frame travel in one write, so they may come in with a single read. The server has to
// go on with the remaining bytes after the handshake, because the client sends nothing more to
// trigger it.
TEST_F(WsServerConnectionTest, FramesThatArriveWithTheRequestAreNotLeftWaiting) {
    LoopbackClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    client.send(upgradeRequest("rtp") + clientFrame(WsFrame::OpcodeText, "first"));
    ASSERT_TRUE(loop.runUntil([&] { return protocols.at(0) && protocols.at(0)->messages.size() == 1; }));
    EXPECT_EQ(protocols.at(0)->messages[0].data, "first");
}

TEST_F(WsServerConnectionTest, PingBeforeTheFirstTextIsAnswered) {
    LoopbackClient client(loop);
    open(client, "rtp");
    client.send(clientFrame(WsFrame::OpcodePing, "are you there"));
    WsFrame pong;
    ASSERT_TRUE(nextFrame(client, pong));
    EXPECT_EQ(pong.getOpcode(), WsFrame::OpcodePong);
    EXPECT_EQ(pong.getPayload(), "are you there");
    // Server frames are not masked, also when the ping they answer was.
    EXPECT_FALSE(pong.getMasked());
    EXPECT_EQ(protocols.count(), 0u);
}

TEST_F(WsServerConnectionTest, IgnoredFramesAndUnfinishedText) {
    LoopbackClient client(loop);
    open(client, "rtp");
    // The skipped frames come first in the same write, so once the text has been delivered they
    // have been handled too. The text lacks the final bit and is still passed on at once as a
    // message of its own.
    client.send(clientFrame(WsFrame::OpcodeContinuation, "c") + clientFrame(WsFrame::OpcodePong, "p") +
                clientFrame(3, "reserved") + clientFrame(WsFrame::OpcodeText, "part", false));
    ASSERT_TRUE(loop.runUntil([&] { return protocols.at(0) && !protocols.at(0)->messages.empty(); }));
    ASSERT_EQ(protocols.at(0)->messages.size(), 1u);
    EXPECT_EQ(protocols.at(0)->messages[0].data, "part");
}

// Bytes sent after a good handshake that must end the connection; the label becomes part of the
// test name.
struct EndingCase {
    const char* label;
    std::string frames;
};

class WsServerEnds : public WsServerConnectionTest, public testing::WithParamInterface<EndingCase> {};

// The end comes without a single byte from the server, so not even a close frame is answered with
// one.
TEST_P(WsServerEnds, ConnectionEndsWithoutReply) {
    LoopbackClient client(loop);
    open(client, "rtp");
    client.send(GetParam().frames);
    ASSERT_TRUE(client.waitForEnd());
    EXPECT_EQ(client.received(), "");
    EXPECT_EQ(protocols.count(), 0u);
    EXPECT_TRUE(serverConnections.empty());
}

std::string oversizedHeader() {
    // A masked binary frame announcing 500001 bytes.
    std::string header("\x82\xff", 2);
    // Writes the length with the highest byte first: 500001 is 0x07a121, so five zero bytes are
    // followed by 07 a1 21.
    for (int i = 7; i >= 0; --i)
        header.push_back(char((500001ull >> (8 * i)) & 0xff));
    // Only the mask key follows. The server must decide on the announced length, as no payload
    // ever comes.
    return header + "abcd";
}

INSTANTIATE_TEST_SUITE_P(Frames, WsServerEnds,
                         testing::Values(EndingCase{"UnmaskedText",
                                                    clientFrame(WsFrame::OpcodeText, "hi", true, false)},
                                         EndingCase{"CloseFrame", clientFrame(WsFrame::OpcodeClose, "")},
                                         EndingCase{"AnnouncedPayloadTooLarge", oversizedHeader()}),
                         [](const testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.label); });

// The counterpart of the refused 500001. The limit applies to the payload alone, since this frame
// takes 500014 bytes with its 10-byte header and 4-byte key.
TEST_F(WsServerConnectionTest, LargestAcceptedFrameIsDelivered) {
    LoopbackClient client(loop);
    open(client, "rtp");
    const std::string payload(500000, 'x');
    client.send(clientFrame(WsFrame::OpcodeText, payload));
    ASSERT_TRUE(loop.runUntil([&] { return protocols.at(0) && !protocols.at(0)->messages.empty(); }));
    EXPECT_EQ(protocols.at(0)->messages[0].data, payload);
}

// The rule about masking still holds when the inner object has taken over, and the violation then
// reaches that object as a close with an empty reason.
TEST_F(WsServerConnectionTest, UnmaskedFrameAfterHandOverClosesTheInnerObject) {
    LoopbackClient client(loop);
    open(client, "rtsp");
    client.send(clientFrame(WsFrame::OpcodeText, "OPTIONS"));
    ASSERT_TRUE(loop.runUntil([&] { return protocols.count() == 1; }));
    auto inner = protocols.at(0);
    client.send(clientFrame(WsFrame::OpcodeBinary, "x", true, false));
    ASSERT_TRUE(loop.runUntil([&] { return inner->closed; }));
    EXPECT_EQ(inner->closedReason(), "");
    // The test's own reference is given up first, so that it cannot keep the object alive while
    // the end of the connection is awaited.
    inner.reset();
    ASSERT_TRUE(client.waitForEnd());
}

TEST_F(WsServerConnectionTest, PeerEndReachesTheInnerObject) {
    LoopbackClient client(loop);
    open(client, "audio-push");
    client.send(clientFrame(WsFrame::OpcodeText, "{}"));
    ASSERT_TRUE(loop.runUntil([&] { return protocols.count() == 1; }));
    auto inner = protocols.at(0);
    // What the server answered is read first: a close with unread bytes
    // would reset the connection instead of ending it.
    ASSERT_TRUE(client.readUntilContains("echo:{}"));
    client.close();
    ASSERT_TRUE(loop.runUntil([&] { return inner->closed; }));
    // An end caused by the peer carries a reason with its address, unlike the empty one after a
    // protocol violation.
    EXPECT_EQ(inner->closedReason(), "tcpServerConnection(127.0.0.1) - EOF");
}

TEST_F(WsServerConnectionTest, SilentClientIsDroppedBeforeItsFirstText) {
    // Set before the client connects, so it applies to this connection from the start.
    WsServerConnection::idleTimeout = {0, 100 * 1000};
    LoopbackClient client(loop);
    open(client, "rtp");
    // A ping is not a text message: it creates no inner object and does not save the client from
    // being dropped.
    client.send(clientFrame(WsFrame::OpcodePing, ""));
    ASSERT_TRUE(client.waitForEnd());
    EXPECT_EQ(protocols.count(), 0u);
    EXPECT_TRUE(serverConnections.empty());
}

// The idle limit covers only the wait for the first text. After that a quiet client is normal, for
// instance one that just receives media.
TEST_F(WsServerConnectionTest, SilenceAfterTheFirstTextIsNotTimedOut) {
    WsServerConnection::idleTimeout = {0, 20 * 1000};
    LoopbackClient client(loop);
    open(client, "rtp");
    client.send(clientFrame(WsFrame::OpcodeText, "{}"));
    ASSERT_TRUE(loop.runUntil([&] { return protocols.count() == 1; }));
    loop.runPasses(50); // well past the idle time-out
    client.poll();
    EXPECT_FALSE(client.ended());
    EXPECT_FALSE(protocols.at(0)->closed);
}

TEST_F(WsServerConnectionTest, OutgoingFramesAreUnmaskedWithTheirKind) {
    LoopbackClient client(loop);
    open(client, "rtp");
    client.send(clientFrame(WsFrame::OpcodeText, "start"));
    ASSERT_TRUE(loop.runUntil([&] { return protocols.count() == 1; }));
    auto inner = protocols.at(0);
    WsFrame echoed;
    // Takes the echo of "start" out of the buffer, so the frames read below are the ones sent
    // here.
    ASSERT_TRUE(nextFrame(client, echoed));

    const std::string big(70000, 'm');
    // The third argument selects a binary frame; without it the message goes out as text.
    inner->send(big, false, true);
    inner->send("text");
    // An interleaved packet: the '$' sign, channel 1, the length 8 in two bytes, then 8 bytes of
    // content. The size is passed explicitly because the data contains zeros.
    const std::string rtcp("$\x01\x00\x08\x80\xc9\x00\x01\x00\x00\x00\x01", 12);
    inner->sendInterleaved(rtcp);
    // One player's channel, set beside the shared message.
    inner->sendInterleaved(rtcp, false, 7);

    WsFrame binary, text, media, playerMedia;
    ASSERT_TRUE(nextFrame(client, binary));
    ASSERT_TRUE(nextFrame(client, text));
    ASSERT_TRUE(nextFrame(client, media));
    ASSERT_TRUE(nextFrame(client, playerMedia));
    // Only the channel byte differs, 7 in place of 1. The frame sent just before still shows
    // channel 1, so the override belongs to a single call.
    EXPECT_EQ(playerMedia.getPayload(), std::string("$\x07") + rtcp.substr(2));
    EXPECT_EQ(binary.getOpcode(), WsFrame::OpcodeBinary);
    EXPECT_EQ(binary.getPayload(), big);
    EXPECT_EQ(text.getOpcode(), WsFrame::OpcodeText);
    EXPECT_EQ(text.getPayload(), "text");
    EXPECT_EQ(media.getOpcode(), WsFrame::OpcodeBinary);
    EXPECT_EQ(media.getPayload(), rtcp);
    for (const WsFrame* frame : {&binary, &text, &media}) {
        EXPECT_FALSE(frame->getMasked());
        EXPECT_TRUE(frame->getFin());
    }
}

// 65536 is the smallest payload that needs the 64-bit length. The bytes are checked directly, so a
// mistake shared by serializing and parsing could not hide.
TEST_F(WsServerConnectionTest, SixtyFourBitLengthFormOnTheWire) {
    LoopbackClient client(loop);
    open(client, "rtp");
    client.send(clientFrame(WsFrame::OpcodeText, "start"));
    ASSERT_TRUE(loop.runUntil([&] { return protocols.count() == 1; }));
    WsFrame echoed;
    ASSERT_TRUE(nextFrame(client, echoed));
    protocols.at(0)->send(std::string(65536, 'z'), false, true);
    ASSERT_TRUE(client.readUntilSize(10 + 65536));
    const std::string& bytes = client.received();
    // 0x82 is the final bit with the binary opcode. The 127 in the next byte announces the 8-byte
    // length, and its clear top bit means unmasked.
    EXPECT_EQ(uint8_t(bytes[0]), 0x82);
    EXPECT_EQ(uint8_t(bytes[1]), 127);
    EXPECT_EQ(bytes.substr(2, 8), std::string("\x00\x00\x00\x00\x00\x01\x00\x00", 8));
}

// The last message of an "rtp" stream leaves the socket open (browsers treat
// a half-close as an error); the other sub-protocols end it cleanly.
struct LastMessageCase {
    const char* protocol;
    bool ends;
};

// Runs the same exchange for each sub-protocol; the flag says whether the client should see the
// stream end.
class WsServerLastMessage : public WsServerConnectionTest, public testing::WithParamInterface<LastMessageCase> {};

TEST_P(WsServerLastMessage, HalfClosesUnlessRtp) {
    LoopbackClient client(loop);
    open(client, GetParam().protocol);
    client.send(clientFrame(WsFrame::OpcodeText, "start"));
    ASSERT_TRUE(loop.runUntil([&] { return protocols.count() == 1; }));
    WsFrame echoed;
    ASSERT_TRUE(nextFrame(client, echoed));

    // The true marks this as the last message, which is what triggers the half-close.
    protocols.at(0)->send("bye", true);
    WsFrame last;
    ASSERT_TRUE(nextFrame(client, last));
    EXPECT_EQ(last.getPayload(), "bye");
    if (GetParam().ends) {
        ASSERT_TRUE(client.waitForEnd());
        // Tells an orderly end of the stream from a reset, which would also count as ended.
        EXPECT_TRUE(client.endOfStream());
    } else {
        // That something does not happen can only be seen by waiting, so the loop gets many passes
        // before the socket is found still open.
        loop.runPasses(50);
        client.poll();
        EXPECT_FALSE(client.ended());
    }
    // Nothing follows the last message in either case, not even a close frame.
    EXPECT_EQ(client.received(), "");
}

INSTANTIATE_TEST_SUITE_P(Protocols, WsServerLastMessage,
                         testing::Values(LastMessageCase{"rtp", false}, LastMessageCase{"rtsp", true},
                                         LastMessageCase{"audio-push", true}),
                         [](const testing::TestParamInfo<LastMessageCase>& info) {
                             // The same rewriting of the hyphen as for the other suites, here from
                             // the plain string.
                             return std::string(info.param.protocol) == "audio-push" ? std::string("audioPush")
                                                                                     : std::string(info.param.protocol);
                         });

} // namespace
