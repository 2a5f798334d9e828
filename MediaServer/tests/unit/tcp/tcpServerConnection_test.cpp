/*
 * Checks how an accepted TCP connection is classified by its first bytes, handed to a protocol
 * object and closed. The first tests call detect on plain strings; the later ones run a TcpServer
 * and its clients on one event loop. There a new socket gets an entry in serverConnections and
 * waits for a complete request head, after which a protocol object takes over the entry or the
 * socket is closed without a reply. After the hand-over the connection is the transport below that
 * object, and bytes, drain events and the closing reason pass between them. The registry and the
 * time-outs are shared by all connections, so tests set time-outs before connecting and TearDown
 * puts them back.
 */
#include "rtp/interleavedMessage.h"
#include "tcp/serverConnections.h"
#include "tcp/tcpServer.h"
#include "tcp/tcpServerConnection.h"
#include "testSupport/logCapture.h"
#include "testSupport/loopbackClient.h"
#include "testSupport/recordingProtocol.h"
#include "testSupport/sanitizedBuild.h"
#include "testSupport/testEventLoop.h"
#include "unit/rtp/rtpTestPackets.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

using Verdict = TcpServerConnection::Detection::Verdict;

// Ends with the blank line, so a server that reads it whole can identify it at once.
const std::string rtspOptions = "OPTIONS rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n";

// Each extra header must bring its own line end, because only the blank line that closes the head
// is added here. With "Upgrade: websocket\r\n" the result ends in "websocket\r\n\r\n".
std::string wsRequest(const std::string& extraHeaders) {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

// ---------------------------------------------------------------------------
// Detection rules, on the bytes alone.

struct DetectionCase {
    // Becomes part of the test's name, so it must be unique in the list and hold only letters,
    // digits or underscores.
    const char* label;
    std::string input;
    Verdict verdict;
    // Empty unless the verdict is Refused.
    std::string reason;
    // False in the list only where the websocket protocol is exactly rtp or webrtc. Capital RTP is
    // another, unknown protocol and keeps true.
    bool halfClose;
};

class TcpDetection : public testing::TestWithParam<DetectionCase> {};

TEST_P(TcpDetection, Identifies) {
    const DetectionCase& c = GetParam();
    const auto detection = TcpServerConnection::detect(c.input);
    EXPECT_EQ(detection.verdict, c.verdict);
    EXPECT_EQ(detection.reason, c.reason);
    EXPECT_EQ(detection.halfClose, c.halfClose);
}

const std::string plainGet = "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";

// The cases fix the order of the rules. Without a blank line the verdict is NeedMore, until the
// input reaches 1048576 bytes and is refused; one byte less still waits. RTSP/ in the head wins
// even in the path of an HTTP request. Header names match in any case, but a websocket protocol
// must match exactly and a list of protocols is refused. A Sec-WebSocket-Key alone is enough to
// treat the request as a websocket one. The binary input needs its explicit length of 9 because it
// contains a zero byte.
INSTANTIATE_TEST_SUITE_P(
    Rules, TcpDetection,
    testing::Values(
        DetectionCase{"ThreeBytes", "OPT", Verdict::NeedMore, "", true},
        DetectionCase{"NoHeadEnd", "OPTIONS rtsp://x RTSP/1.0\r\nCSeq: 1\r\n", Verdict::NeedMore, "", true},
        DetectionCase{"RtspOptions", rtspOptions, Verdict::Rtsp, "", true},
        DetectionCase{"HttpWithRtspInPath", "GET /RTSP/x HTTP/1.1\r\n\r\n", Verdict::Rtsp, "", true},
        DetectionCase{"WsRtpMixedCaseUpgrade",
                      wsRequest("Upgrade: WebSocket\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Protocol: rtp\r\n"),
                      Verdict::WebSocket, "", false},
        DetectionCase{"WsRtsp", wsRequest("Sec-WebSocket-Protocol: rtsp\r\n"), Verdict::WebSocket, "", true},
        DetectionCase{"WsAudioPush", wsRequest("sec-websocket-protocol: audio-push\r\n"), Verdict::WebSocket, "", true},
        DetectionCase{"WsCapitalRtp", wsRequest("Upgrade: websocket\r\nSec-WebSocket-Protocol: RTP\r\n"),
                      Verdict::Refused, "unknown websocket protocol: RTP", true},
        DetectionCase{"WsKeyWithoutProtocol", wsRequest("Sec-WebSocket-Key: abc\r\n"), Verdict::Refused,
                      "unknown websocket protocol: ", true},
        DetectionCase{"WsProtocolList", wsRequest("Sec-WebSocket-Protocol: rtp, rtsp\r\n"), Verdict::Refused,
                      "unknown websocket protocol: rtp, rtsp", true},
        DetectionCase{"WsWebRtc", wsRequest("Sec-WebSocket-Protocol: webrtc\r\n"), Verdict::Refused,
                      "WebRTC protocol is not compiled in", false},
        DetectionCase{"TunnelGet", "GET /cam HTTP/1.0\r\nAccept: Application/x-rtsp-Tunnelled\r\n\r\n", Verdict::Tunnel,
                      "", true},
        DetectionCase{"TunnelPost", "POST /cam HTTP/1.0\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\nT1BU",
                      Verdict::Tunnel, "", true},
        DetectionCase{"PlainGet", plainGet, Verdict::Refused,
                      "unknown protocol: GET /index.html HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n", true},
        DetectionCase{"NeitherRtspNorHttp", "HELLO\r\n\r\n", Verdict::Refused, "unknown protocol: HELLO\\r\\n\\r\\n",
                      true},
        DetectionCase{"BinaryGarbage", std::string("\x16\x03\x01\x02\x00\r\n\r\n", 9), Verdict::Refused,
                      "unknown protocol: [binary]", true},
        DetectionCase{"OneMebibyte", std::string(1048576, 'a'), Verdict::Refused,
                      "invalid input found: connection closed", true},
        DetectionCase{"JustBelowOneMebibyte", std::string(1048575, 'a'), Verdict::NeedMore, "", true}),
    [](const testing::TestParamInfo<DetectionCase>& info) { return std::string(info.param.label); });

TEST(TcpDetection, UnknownInputIsQuotedOnlyInPart) {
    const std::string request = "GET /" + std::string(5000, 'x') + " HTTP/1.1\r\n\r\n";
    const auto detection = TcpServerConnection::detect(request);
    ASSERT_EQ(detection.verdict, Verdict::Refused);
    // The excerpt is the first 256 of 5018 bytes, here "GET /" and 251 times x, followed by three
    // dots. The dots appear only when something was cut, as the short requests show.
    EXPECT_EQ(detection.reason, "unknown protocol: " + request.substr(0, 256) + "...");

    // A line break in the excerpt cannot start a forged log line.
    const auto forged = TcpServerConnection::detect("GET / HTTP/1.1\r\n[ ERROR ] forged\r\n\r\n");
    EXPECT_EQ(forged.reason, "unknown protocol: GET / HTTP/1.1\\r\\n[ ERROR ] forged\\r\\n\\r\\n");

    const std::string protocol(4000, 'p');
    const auto ws = TcpServerConnection::detect(wsRequest("Sec-WebSocket-Protocol: " + protocol + "\r\n"));
    // The protocol name comes from the peer as well, so it has the same limit: 256 of its 4000
    // bytes are quoted.
    EXPECT_EQ(ws.reason, "unknown websocket protocol: " + protocol.substr(0, 256) + "...");
}

// ---------------------------------------------------------------------------
// The server on loopback.

class TcpServerConnectionTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Both values are static and outlive the test that changed them. Restoring them here also
    // works when an assertion ended the test early.
    void TearDown() override {
        TcpServerConnection::detectionTimeout = {60, 0};
        TcpServer::acceptRetryDelay = {1, 0};
    }

    // Connects and waits until the server has accepted the socket.
    void connect(LoopbackClient& client) {
        // Compared with the size before, so the wait also works while other connections are open.
        const size_t before = serverConnections.size();
        ASSERT_TRUE(client.connect(server.getPort()));
        // A successful connect only means that the kernel has queued the connection; the server
        // takes it when the loop runs.
        ASSERT_TRUE(loop.runUntil([&] { return serverConnections.size() > before; }));
    }

    // Connects, sends an RTSP request and returns the protocol object made for it.
    std::shared_ptr<RecordingProtocol> handOver(LoopbackClient& client) {
        connect(client);
        client.send(rtspOptions);
        loop.runUntil([&] { return protocols.count() == 1; });
        return protocols.at(0);
    }

    // The loop comes first and the server last, so on destruction the server goes while the loop
    // and the recorded protocols still exist.
    TestEventLoop loop;
    RecordingProtocols protocols;
    // Port 0 lets the system choose a free one; getPort gives the number once start has succeeded.
    TcpServer server{"127.0.0.1", 0};
};

TEST_F(TcpServerConnectionTest, RequestInPiecesIsIdentifiedWhenComplete) {
    LoopbackClient client(loop);
    connect(client);
    const std::string head = "OPTIONS rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 1\r\n";
    client.send(head);
    loop.runPasses(20);
    // The head still lacks its blank line, so nothing may be decided yet, however often the loop
    // runs.
    EXPECT_EQ(protocols.count(), 0u);

    // The end of the head and what follows it in the same read travel together.
    client.send("\r\nGET_PARAMETER");
    ASSERT_TRUE(loop.runUntil([&] { return protocols.count() == 1; }));
    auto protocol = protocols.at(0);
    ASSERT_TRUE(protocol);
    ASSERT_EQ(protocol->messages.size(), 1u);
    // The first message holds everything read so far, with the bytes after the head. They have
    // left the socket, so the protocol object could not get them in any other way.
    EXPECT_EQ(protocol->messages[0].data, head + "\r\nGET_PARAMETER");
    EXPECT_EQ(protocol->protocol, ServerProtocol::Rtsp);
    EXPECT_EQ(protocol->getName(), "127.0.0.1");

    // The protocol object now owns the connection's registry entry.
    ASSERT_EQ(serverConnections.size(), 1u);
    // Converted to the base type first, because the address of a base part can differ from that of
    // the whole object.
    EXPECT_EQ(serverConnections.begin()->second.get(), static_cast<CommunicatorBase*>(protocol.get()));
}

TEST_F(TcpServerConnectionTest, PassesBytesBothWaysAfterHandOver) {
    LoopbackClient client(loop);
    auto protocol = handOver(client);
    ASSERT_TRUE(protocol);

    client.send("SETUP rtsp://x RTSP/1.0\r\n\r\n");
    // Message 0 is the request that identified the connection, so this one is the second.
    ASSERT_TRUE(loop.runUntil([&] { return protocol->messages.size() == 2; }));
    EXPECT_EQ(protocol->messages[1].data, "SETUP rtsp://x RTSP/1.0\r\n\r\n");

    protocol->send("RTSP/1.0 200 OK\r\n\r\n");
    ASSERT_TRUE(client.readUntilContains("200 OK\r\n\r\n"));
    EXPECT_EQ(client.received(), "RTSP/1.0 200 OK\r\n\r\n");
}

TEST_F(TcpServerConnectionTest, OutputDrainedOnlyAfterFirstWrite) {
    LoopbackClient client(loop);
    auto protocol = handOver(client);
    ASSERT_TRUE(protocol);
    loop.runPasses(10);
    // The socket is writable from the start, but that alone is not reported: drained means that
    // something was written and has left.
    EXPECT_FALSE(protocol->hasEvent(OutputDrained));

    protocol->send("one");
    ASSERT_TRUE(loop.runUntil([&] { return protocol->hasEvent(OutputDrained); }));
    // The number of events so far, so that the wait below needs a new one and is not satisfied by
    // the drain of "one".
    const size_t drained = protocol->events.size();
    protocol->send("two");
    ASSERT_TRUE(loop.runUntil([&] { return protocol->events.size() > drained; }));
    EXPECT_EQ(protocol->events.back().type, OutputDrained);
    EXPECT_EQ(protocol->events.back().message, "");
}

TEST_F(TcpServerConnectionTest, HandledFlagIsSetByTheTransport) {
    LoopbackClient client(loop);
    auto protocol = handOver(client);
    ASSERT_TRUE(protocol);
    // Passed to sendMessage directly instead of through send, so that the test keeps the container
    // and can read the flag afterwards.
    MessageContainer message("x");
    protocol->sendMessage(message);
    EXPECT_TRUE(*message.info.handled);
}

TEST_F(TcpServerConnectionTest, LastMessageHalfClosesAfterTheOutputDrained) {
    LoopbackClient client(loop);
    auto protocol = handOver(client);
    ASSERT_TRUE(protocol);

    // Far more than a socket buffer holds, so the close must wait for the drain.
    const std::string bulk(4 * 1024 * 1024, 'b');
    protocol->send(bulk);
    // The second argument marks the last message: it is still written, the sending side is then
    // shut down, and the third send is dropped.
    protocol->send("end", true);
    protocol->send("after the end");

    ASSERT_TRUE(client.waitForEnd());
    EXPECT_TRUE(client.endOfStream()) << "the peer sees a clean end of stream, not a reset";
    // 4194304 bytes of bulk and the 3 of "end"; nothing of the third message.
    EXPECT_EQ(client.received().size(), bulk.size() + 3);
    EXPECT_EQ(client.received().substr(bulk.size()), "end");

    // Once the peer has everything the server closes and the stack goes.
    ASSERT_TRUE(loop.runUntil([&] { return protocol->closed; }));
    // The reason names the shutdown, not an end of file, because it was this side that ended the
    // exchange.
    EXPECT_EQ(protocol->closedReason(), "tcpServerConnection(127.0.0.1) - connection shutdown");
    EXPECT_TRUE(serverConnections.empty());
}

TEST_F(TcpServerConnectionTest, LastInterleavedMessageIsNotWritten) {
    LoopbackClient client(loop);
    auto protocol = handOver(client);
    ASSERT_TRUE(protocol);
    // An RTCP receiver report on channel 1.
    const std::string frame("$\x01\x00\x08\x80\xc9\x00\x01\x00\x00\x00\x01", 12);
    protocol->sendInterleaved(frame);
    // Unlike a text message marked as last, this frame only triggers the close. Of the three
    // frames just the first arrives.
    protocol->sendInterleaved(frame, true);
    protocol->sendInterleaved(frame);
    ASSERT_TRUE(client.waitForEnd());
    EXPECT_TRUE(client.endOfStream());
    EXPECT_EQ(client.received(), frame);
}

TEST_F(TcpServerConnectionTest, PeerEndReachesTheProtocolObject) {
    LoopbackClient client(loop);
    auto protocol = handOver(client);
    ASSERT_TRUE(protocol);
    // Taken while the connection is alive, to check later that the transport was freed and not
    // merely closed.
    std::weak_ptr<ServerConnectionBase> transport = protocol->lowers.at(0);
    client.close();
    ASSERT_TRUE(loop.runUntil([&] { return protocol->closed; }));
    EXPECT_EQ(protocol->closedReason(), "tcpServerConnection(127.0.0.1) - EOF");
    // The test's own reference has to go first, since the protocol object holds the transport in
    // lowers.
    protocol.reset();
    EXPECT_TRUE(serverConnections.empty());
    EXPECT_TRUE(transport.expired());
}

struct RefusedCase {
    const char* label;
    std::string bytes;
};

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class TcpServerRefuses : public TcpServerConnectionTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(TcpServerRefuses, ClosesWithoutReply) {
    LoopbackClient client(loop);
    connect(client);
    client.send(GetParam().bytes);
    ASSERT_TRUE(client.waitForEnd());
    EXPECT_EQ(client.received(), "");
    EXPECT_EQ(protocols.count(), 0u);
    // The entry is gone by the time the client sees the end, so a refused connection does not
    // linger in the registry.
    EXPECT_TRUE(serverConnections.empty());
}

// Each input takes another way to a refusal: bytes that are no text, HTTP without a known purpose,
// a websocket protocol nobody handles, and a head that never ends. The first starts with a zero
// byte, hence its explicit length of 14.
INSTANTIATE_TEST_SUITE_P(Input, TcpServerRefuses,
                         testing::Values(RefusedCase{"Garbage", std::string("\x00\xff\x10garbage\r\n\r\n", 14)},
                                         RefusedCase{"PlainHttp", plainGet},
                                         RefusedCase{"UnknownWebSocketProtocol",
                                                     wsRequest("Upgrade: websocket\r\n"
                                                               "Sec-WebSocket-Key: a2V5\r\n"
                                                               "Sec-WebSocket-Protocol: chat\r\n")},
                                         RefusedCase{"OneMebibyteWithoutHeadEnd", std::string(1048576, 'a')}),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.label); });

TEST_F(TcpServerConnectionTest, UnknownProtocolLogsABoundedExcerpt) {
    LogCapture log;
    LoopbackClient client(loop);
    connect(client);
    const std::string request = "BREW /" + std::string(300000, 'c') + " HTCPCP/1.0\r\n\r\n";
    client.send(request);
    ASSERT_TRUE(client.waitForEnd());
    const std::string text = log.text();
    // "BREW /" is 6 bytes and 250 times c fills the excerpt up to 256.
    const std::string line =
        "tcpServerConnection(127.0.0.1) - unknown protocol: BREW /" + std::string(250, 'c') + "...\n";
    EXPECT_NE(text.find(line), std::string::npos) << text.substr(0, 1000);
    // The request has over 300000 bytes, so this bound also shows that no other log line quotes
    // it.
    EXPECT_LT(text.size(), 2000u);
}

TEST_F(TcpServerConnectionTest, SilentConnectionClosesAfterDetectionTimeout) {
    // 100 ms, set before the client connects so that its connection is the one that gets it.
    TcpServerConnection::detectionTimeout = {0, 100 * 1000};
    LoopbackClient client(loop);
    connect(client);
    // Part of a head does not stop the clock: the blank line is missing, so the connection still
    // counts as unidentified.
    client.send("OPTIONS rtsp://x RTSP/1.0\r\n");
    ASSERT_TRUE(client.waitForEnd());
    EXPECT_TRUE(serverConnections.empty());
    EXPECT_EQ(protocols.count(), 0u);
}

TEST_F(TcpServerConnectionTest, RtspWithoutHandlerIsClosed) {
    // Detection still says RTSP, but there is nothing to build the protocol object with, so the
    // connection is closed instead of handed over.
    ProtocolFactory::reset(ServerProtocol::Rtsp);
    LoopbackClient client(loop);
    connect(client);
    client.send(rtspOptions);
    ASSERT_TRUE(client.waitForEnd());
    EXPECT_TRUE(serverConnections.empty());
}

// Video packets are gathered until their frame ends, everything else goes
// at once, behind what was gathered. A peer that reads
// nothing for a while and then everything gets every byte in the order it
// was sent, an unfinished frame and packets larger than what is gathered at
// once included. The drain is reported from the loop once the output is
// empty, never inside a send.
TEST_F(TcpServerConnectionTest, LateReaderGetsEveryFrameInOrder) {
    LoopbackClient client(loop);
    auto protocol = handOver(client);
    ASSERT_TRUE(protocol);
    const size_t eventsBefore = protocol->events.size();

    // Grows beside every send with the bytes the peer must read, so it is both the measure for the
    // amount sent and the reference at the end.
    std::string expected;
    uint16_t sequence = 1;
    // Sends one packet of a video frame, with the marker set only on the frame's last packet.
    // Calls with a timestamp of 3600 * n send the packet as it is unless n is divisible by 3; then
    // it goes as a shared message with a new timestamp. Frame 3 is built with 10800 and must
    // arrive with 10807.
    auto video = [&](uint32_t timestamp, bool start, bool end, char fill, size_t size = 1300) {
        rtptest::Rtp packet;
        packet.sequence = sequence++;
        packet.timestamp = timestamp;
        packet.marker = end;
        packet.payload = rtptest::fuA(1, start, end, std::string(size, fill));
        if (timestamp / 3600 % 3 != 0) {
            expected += packet.frame();
            protocol->sendInterleaved(packet.frame());
            return;
        }
        // A source's shared copy, re-timed for this player: what waits
        // refers to it, and the player's timestamp goes out.
        const std::string frame = packet.frame();
        packet.timestamp = timestamp + 7;
        expected += packet.frame();
        // The third argument is the channel, and -1 keeps the one in the frame. The text was made
        // before the timestamp changed, so 7 more can reach the peer only if the send itself
        // rewrites it.
        protocol->sendInterleaved(frame, false, -1, timestamp + 7, true);
    };
    auto audio = [&](uint32_t frame) {
        rtptest::Rtp audio;
        audio.channel = 2;
        audio.payloadType = 97;
        audio.sequence = static_cast<uint16_t>(frame);
        audio.timestamp = 1024 * frame;
        audio.marker = true;
        // The second field holds the size of the 200 bytes that follow, shifted left by three
        // bits: 1600.
        audio.payload = rtptest::u16(16) + rtptest::u16(200 << 3) + std::string(200, 'z');
        expected += audio.frame();
        protocol->sendInterleaved(audio.frame());
    };
    // Far more than the socket buffers on both sides hold.
    for (uint32_t frame = 1; expected.size() < 8 * 1024 * 1024; ++frame) {
        for (int part = 0; part < 6; ++part) {
            // Now and then a packet larger than a write gathers, and audio
            // inside a frame.
            const size_t size = frame % 11 == 5 && part == 2 ? 40000 : 1300;
            // The letter depends on frame and part, so neighbouring packets differ and a swap or a
            // loss shows in the comparison. Frame 1 runs from b to g.
            video(3600 * frame, part == 0, part == 5, static_cast<char>('a' + (frame + part) % 26), size);
            if (frame % 7 == 3 && part == 3)
                audio(frame + 100000);
        }
        if (frame % 2 == 0) {
            rtptest::Rtp audio;
            audio.channel = 2;
            audio.payloadType = 97;
            audio.sequence = static_cast<uint16_t>(frame);
            audio.timestamp = 1024 * frame;
            audio.marker = true;
            audio.payload = rtptest::u16(16) + rtptest::u16(200 << 3) + std::string(200, 'z');
            expected += audio.frame();
            protocol->sendInterleaved(audio.frame());
        }
        if (frame % 50 == 0) {
            const std::string text = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(frame) + "\r\n\r\n";
            expected += text;
            // Text goes between the binary frames on the same stream and must not overtake video
            // that is still being gathered.
            protocol->send(text);
        }
    }
    // One player's channel, set beside the shared message.
    const std::string rtcp("$\x01\x00\x08\x80\xc9\x00\x01\x00\x00\x00\x01", 12);
    protocol->sendInterleaved(rtcp, false, 9);
    // Only the channel byte changes, from 1 to 9; the length and the content stay.
    expected += std::string("$\x09", 2) + rtcp.substr(2);
    // A frame whose end never comes still goes out.
    video(1, true, false, 'x');
    video(1, false, false, 'y');
    EXPECT_EQ(protocol->events.size(), eventsBefore) << "an event was raised inside a send";

    ASSERT_TRUE(client.readUntilSize(expected.size(), std::chrono::seconds(60)));
    // Must hold before the comparison, since mismatch reads as many bytes from the received data
    // as are expected.
    ASSERT_EQ(client.received().size(), expected.size());
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), client.received().begin());
    EXPECT_TRUE(mismatch.first == expected.end()) << "first difference at byte " << (mismatch.first - expected.begin());
    ASSERT_TRUE(loop.runUntil([&] { return protocol->hasEvent(OutputDrained); }));
}

// The clients connect and send without the helper, which would wait for each in turn. The server
// so finds many connections and their requests at once when the loop runs.
TEST_F(TcpServerConnectionTest, ManyConnectionsAtOnce) {
    constexpr int count = 20;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(loop));
        ASSERT_TRUE(clients.back()->connect(server.getPort()));
        clients.back()->send(rtspOptions);
    }
    ASSERT_TRUE(loop.runUntil([&] { return protocols.count() == count; }));
    EXPECT_EQ(serverConnections.size(), size_t(count));
    clients.clear();
    ASSERT_TRUE(loop.runUntil([&] { return serverConnections.empty(); }));
}

// ---------------------------------------------------------------------------

TEST(TcpServer, RefusesAddressesItCannotBind) {
    TestEventLoop loop;
    // Host names, IPv6 and out-of-range numbers are refused alike: the address must be a valid
    // IPv4 address in dotted form. A failed start leaves the port at 0.
    for (const std::string address : {"localhost", "::1", "300.1.1.1", ""}) {
        TcpServer server(address, 0);
        EXPECT_FALSE(server.start()) << address;
        EXPECT_EQ(server.getPort(), 0);
    }
    // 70000 does not fit into 16 bits. Cut down to them it would become 4464 and start would
    // succeed on the wrong port.
    TcpServer badPort("127.0.0.1", 70000);
    EXPECT_FALSE(badPort.start());
}

TEST(TcpServer, SecondServerOnTheSamePortFails) {
    TestEventLoop loop;
    TcpServer first("127.0.0.1", 0);
    ASSERT_TRUE(first.start());
    ASSERT_GT(first.getPort(), 0);
    TcpServer second("127.0.0.1", first.getPort());
    EXPECT_FALSE(second.start());

    // After stop the port is free again.
    const int port = first.getPort();
    first.stop();
    TcpServer third("127.0.0.1", port);
    EXPECT_TRUE(third.start());
}

} // namespace

namespace {

// Takes every free descriptor below a lowered limit, so that the next
// accept fails with EMFILE; gives them back on release.
class DescriptorExhaustion {
public:
    // Finds the highest open descriptor and sets the limit just above it. If that is 12, the limit
    // becomes 13, descriptors 0 to 12 are allowed, and the loop fills the gaps among them. The
    // descriptor of the directory listing is counted too, and is free to be filled once it is
    // closed.
    DescriptorExhaustion() {
        getrlimit(RLIMIT_NOFILE, &saved);
        int highest = 0;
        if (DIR* dir = opendir("/proc/self/fd")) {
            while (dirent* entry = readdir(dir))
                highest = std::max(highest, atoi(entry->d_name));
            closedir(dir);
        }
        rlimit lowered = saved;
        // Only the soft limit is lowered. The hard limit stays, so release can raise the soft one
        // again without privileges.
        lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
        setrlimit(RLIMIT_NOFILE, &lowered);
        // F_DUPFD_CLOEXEC takes the lowest free number and fails when none is left, which ends the
        // loop. Descriptor 0 must be open to be copied.
        for (int fd; (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;)
            fillers.push_back(fd);
    }
    // Can run more than once: the list is emptied, so a second call does not close numbers that
    // were given to others in the meantime.
    void release() {
        for (int fd : fillers)
            ::close(fd);
        fillers.clear();
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    ~DescriptorExhaustion() { release(); }

private:
    rlimit saved{};
    std::vector<int> fillers;
};

TEST_F(TcpServerConnectionTest, ListenerRestsWhileNoDescriptorIsLeft) {
    if (kSanitizedBuild)
        GTEST_SKIP() << "the sanitizers open descriptors of their own to check memory; runs in the plain build";
    TcpServer::acceptRetryDelay = {0, 50 * 1000};
    LoopbackClient client(loop);
    // Connected before the descriptors run out, because the client needs one itself. The kernel
    // completes the connection while the server has not accepted it yet.
    ASSERT_TRUE(client.connect(server.getPort()));
    {
        DescriptorExhaustion exhaustion;
        // A connection that cannot be accepted keeps the listening socket readable, so without a
        // rest the loop would be woken for it again and again.
        ASSERT_TRUE(loop.runUntil([&] { return server.isResting(); }));
        EXPECT_TRUE(serverConnections.empty());
    }
    // With descriptors back the waiting connection is accepted.
    client.send(rtspOptions);
    // The request may arrive before the accept; the kernel keeps it until the server reads the
    // socket.
    ASSERT_TRUE(loop.runUntil([&] { return protocols.count() == 1; }));
}

} // namespace
