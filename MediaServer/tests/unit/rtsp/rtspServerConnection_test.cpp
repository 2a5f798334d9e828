// The RTSP server connection behind a real TCP server, driven by a raw RTSP
// player over loopback; the stream is a live connection fed with written
// RTP packets, so every timestamp and sequence number is known.
#include "rtsp/rtspServerConnection.h"

#include "aliases/aliasFactory.h"
#include "communication/connectionLive.h"
#include "communication/protocolFactory.h"
#include "rtp/interleavedMessage.h"
#include "rtp/rtpBuffer.h"
#include "rtsp/sdp.h"
#include "tcp/serverConnections.h"
#include "tcp/tcpServer.h"
#include "testSupport/logCapture.h"
#include "testSupport/rtspTestClient.h"
#include "testSupport/testEventLoop.h"
#include "unit/rtp/rtpTestPackets.h"
#include "serverContext.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using rtptest::u16;
using rtptest::u32;

// The DESCRIBE test compares this text byte for byte and takes Content-Length from its size. The
// clock rates, 90000 for video and 48000 for audio, are the ones behind the timestamp steps in
// ServedPackets.
const std::string avSdp = "v=0\r\n"
                          "o=- 0 0 IN IP4 127.0.0.1\r\n"
                          "s=test\r\n"
                          "t=0 0\r\n"
                          "m=video 0 RTP/AVP 96\r\n"
                          "a=rtpmap:96 H264/90000\r\n"
                          "a=fmtp:96 packetization-mode=1\r\n"
                          "a=control:trackID=1\r\n"
                          "m=audio 0 RTP/AVP 97\r\n"
                          "a=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
                          "a=control:trackID=2\r\n";

const std::string videoSdp = "v=0\r\n"
                             "o=- 0 0 IN IP4 127.0.0.1\r\n"
                             "s=test\r\n"
                             "t=0 0\r\n"
                             "m=video 0 RTP/AVP 96\r\n"
                             "a=rtpmap:96 H264/90000\r\n"
                             "a=control:trackID=1\r\n";

// The producer of a test stream: parses written frames as a camera client
// would and passes them on.
class Feeder : public CommunicatorBase {
public:
    Feeder() : CommunicatorBase(CommunicatorTypeNone) {}

    // time: the wall-clock microseconds a camera client would stamp.
    void feed(std::string bytes, uint64_t time = 0) {
        // Each call builds a new message, so one that is still queued for a player is not
        // overwritten by the next. The time stays zero unless a test gives one, which stands for
        // media without an arrival stamp.
        InterleavedMessageContainer container(std::make_shared<InterleavedMessage>(), MessageInfo());
        container.info.time = time;
        size_t position = 0;
        // The channels 0 and 2 are those that ServedPackets writes video and audio on. Bytes that
        // do not parse as one complete message fail the test here and are not sent on.
        ASSERT_EQ(container.message->Parse(position, bytes.data(), bytes.size(), 0, 2, last[0], last[1]),
                  InterleavedMessage::ParseOk);
        // Reports leave the remembered timestamps alone; only RTP packets move them. The medium's
        // type less one is the index, so the two types have to be 1 and 2.
        if (container.message->IsRtp())
            last[container.message->GetMediaType() - 1] = container.message->GetTimestamp();
        sendInterleavedMessage(container);
    }
    void end() {
        // The end of the stream travels the same way as the media, as a container that has no
        // message and only the last flag set. It therefore arrives in order, after the packets fed
        // before it.
        InterleavedMessageContainer container;
        container.info.last = true;
        sendInterleavedMessage(container);
    }
    // Until this is sent the stream counts as not ready and the server holds back the reply to
    // DESCRIBE.
    void ready() { notifyListeners(StreamReady, "", nullptr); }

private:
    // The latest RTP timestamp of each medium, handed to the parser with the next message.
    uint32_t last[2] = {0, 0};
};

// Written packets of a 25 fps video and 48 kHz audio stream.
struct ServedPackets {
    // The four counters hold the values of the next packet, not of the last one. Tests rely on
    // this: they read a counter just before feeding to learn what the packet will carry. Both
    // clocks begin at ten seconds, 900000 / 90000 and 480000 / 48000.
    uint16_t videoSequence = 1000;
    uint16_t audioSequence = 5000;
    uint32_t videoTime = 900000;
    uint32_t audioTime = 480000;

    std::string video(bool key, size_t extra = 0) {
        rtptest::Rtp rtp;
        rtp.channel = 0;
        rtp.marker = true;
        rtp.payloadType = 96;
        rtp.sequence = videoSequence++;
        rtp.timestamp = videoTime;
        // The extra bytes only make the picture larger, which the tests of slow players use to
        // fill the output. The picture still fits one packet, so one sequence number is one
        // picture.
        rtp.payload = (key ? rtptest::kIdr : rtptest::kSlice) + std::string(extra, '\x55');
        // 3600 ticks at 90 kHz are 40 ms. The first call gives sequence 1000 at time 900000 and
        // leaves 1001 and 903600 for the next.
        videoTime += 3600;
        return rtp.frame();
    }
    // A parameter-set packet with the timestamp of the next picture.
    std::string parameterSets() {
        rtptest::Rtp rtp;
        rtp.channel = 0;
        rtp.payloadType = 96;
        // Takes a sequence number but leaves the time where it is, so the picture that follows has
        // the same timestamp and the next number. A test that wants the key frame's number has to
        // count this packet.
        rtp.sequence = videoSequence++;
        rtp.timestamp = videoTime;
        rtp.payload = rtptest::kSps;
        return rtp.frame();
    }
    std::string audio() {
        rtptest::Rtp rtp;
        rtp.channel = 2;
        rtp.marker = true;
        rtp.payloadType = 97;
        rtp.sequence = audioSequence++;
        rtp.timestamp = audioTime;
        // A header length of 16 bits, one access unit header with size 4 above its three index
        // bits, 4 << 3 = 32, and the four bytes themselves.
        rtp.payload = u16(16) + u16(4 << 3) + "aaaa";
        // 1920 ticks at 48 kHz are 40 ms, the same step as a picture, so one audio packet for each
        // picture keeps the two media level.
        audioTime += 1920;
        return rtp.frame();
    }
    // NTP time 3900000000 s (1691011200 s after 1970).
    static constexpr uint64_t kReportUnixUs = 1691011200ULL * 1000000;
    static std::string senderReport(uint8_t channel, uint32_t rtpTime, uint32_t ssrc = 0x11223344) {
        // An RTCP sender report, type 200, without report blocks: SSRC, NTP seconds and fraction,
        // RTP time, packet count and byte count. It has seven 32-bit words, and the length field
        // holds that number less one, hence 6.
        std::string report = std::string("\x80\xc8", 2) + u16(6) + u32(ssrc) + u32(3900000000u) + u32(0) +
                             u32(rtpTime) + u32(10) + u32(1000);
        // Interleaved framing: a dollar sign, the channel byte and a 16-bit length, here 28,
        // before the report.
        return std::string{'$', static_cast<char>(channel)} + u16(static_cast<uint32_t>(report.size())) + report;
    }
    static std::string receiverReport(uint8_t channel) {
        // An empty receiver report, type 201: the header and the sender's SSRC make two words, so
        // the length field is 1.
        std::string report = std::string("\x80\xc9", 2) + u16(1) + u32(0x55667788);
        return std::string{'$', static_cast<char>(channel)} + u16(static_cast<uint32_t>(report.size())) + report;
    }
};

uint32_t wordAt(const RtspTestClient::Frame& frame, size_t at) {
    // Reads a big-endian word; the caller must give an offset with four bytes from it on. The cast
    // to uint8_t comes first because a plain char may be signed, and a byte such as 0xc8 would
    // then spread ones over the upper bits.
    return (uint32_t(uint8_t(frame.packet[at])) << 24) | (uint32_t(uint8_t(frame.packet[at + 1])) << 16) |
           (uint32_t(uint8_t(frame.packet[at + 2])) << 8) | uint32_t(uint8_t(frame.packet[at + 3]));
}

// The wall-clock microseconds and RTP time of a sender report.
uint64_t ntpOf(const RtspTestClient::Frame& frame) {
    // NTP counts from 1900 and Unix time from 1970, 2208988800 seconds apart: 3900000000 -
    // 2208988800 = 1691011200, the second behind kReportUnixUs.
    const uint64_t seconds = wordAt(frame, 8) - 2208988800ULL;
    // The fraction counts in units of 1/2^32 second. It is widened to 64 bits before the
    // multiplication, which would overflow otherwise; a fraction of 0x80000000 gives 500000
    // microseconds.
    return seconds * 1000000 + ((uint64_t(wordAt(frame, 12)) * 1000000) >> 32);
}
uint32_t rtpOf(const RtspTestClient::Frame& frame) {
    // The RTP time comes after the header, the SSRC and the two NTP words, four words or 16 bytes
    // into the report.
    return wordAt(frame, 16);
}

// Tests drive the server from outside through sockets and look inside through the connections
// remembered in "made". Stream, aliases and protocol factory are process-wide, so SetUp installs
// them and TearDown puts back or empties what was changed.
class RtspServerConnectionTest : public testing::Test {
protected:
    void SetUp() override {
        // The server's own RTSP connection, remembered as it is made.
        ProtocolFactory::set(
            ServerProtocol::Rtsp,
            [this](const std::string& name) -> std::shared_ptr<ServerConnectionBase> {
                auto connection = std::make_shared<RtspServerConnection>(name);
                // Kept as a weak pointer, so that remembering a connection does not keep it alive;
                // several tests check that connections really go away.
                made.push_back(connection);
                return connection;
            },
            [](const std::shared_ptr<ServerConnectionBase>& upper, const std::shared_ptr<ServerConnectionBase>& lower) {
                std::static_pointer_cast<RtspServerConnection>(upper)->attach(lower);
            });
        ServerContext::instance().aliasFactory = factory;
        ASSERT_TRUE(server.start());
    }
    void TearDown() override {
        ServerContext::instance().clear();
        ServerContext::instance().aliasFactory.reset();
        // Replaces the recording factory of SetUp, whose lambda holds a pointer to this fixture
        // and must not be called after the fixture is gone.
        ProtocolFactory::registerDefaults();
        // The bound is a static member that one test lowers; without this the lower value would
        // reach the tests that follow.
        RtspServerConnection::maxUnsentBytes = savedUnsentBound;
    }

    std::string url(const std::string& alias) const {
        return "rtsp://127.0.0.1:" + std::to_string(server.getPort()) + "/" + alias;
    }

    // A live stream "cam" fed by the test; with a buffer its buffered clients
    // start at the last key frame it holds.
    std::shared_ptr<ConnectionLive> addStream(const std::string& sdp = avSdp, bool ready = true,
                                              bool withBuffer = false) {
        auto live = std::make_shared<ConnectionLive>("cam", false, false, "rtsp://camera/x", "rtsp", "", 80, "");
        feeder = std::make_shared<Feeder>();
        // Without a buffer a new player sees only what is fed after it has attached. The producer
        // is always the feeder, which the tests reach through the fixture.
        live->setPipeline(nullptr, feeder, withBuffer ? std::make_shared<RtpBuffer>() : nullptr);
        live->getSdp()->SetSdp(std::make_unique<Sdp>(sdp));
        // These values come back in replies: the session in the Session header and the SSRC in the
        // Transport header of the video track. No SSRC is set for audio, which is why its
        // Transport line has an empty one.
        live->getSdp()->SetSession("S3ss10n");
        live->getSdp()->SetVideoSsrc("11223344");
        ServerContext::instance().liveConnections["cam"] = live;
        // The description and session are complete by now, so a player that is answered at once
        // gets all of it. A test that passes false calls ready() itself later.
        if (ready)
            feeder->ready();
        return live;
    }

    // One video picture (40 ms) and its audio.
    void feedPicture(bool key, size_t extra = 0) {
        // Video goes before audio. A start that needs both is therefore completed by the audio
        // packet of the key picture, with the key frame already held.
        feeder->feed(packets.video(key, extra));
        feeder->feed(packets.audio());
    }

    // Sets the client up and sends PLAY; returns once the server has taken
    // the request, so that media fed from now on reaches the player.
    bool startPlay(RtspTestClient& client, const std::string& videoTransport, const std::string& audioTransport,
                   const std::string& playHeaders = "") {
        if (!client.play(url("a"), videoTransport, audioTransport, playHeaders) || made.empty())
            return false;
        // The connection made last is taken to be this client's, so clients have to be started one
        // after the other.
        auto latest = made.back();
        return loop.runUntil([&] {
            auto connection = latest.lock();
            // A connection that has already gone also ends the wait with true, because a refused
            // PLAY closes it. The result therefore says that the request was handled, not that it
            // was accepted.
            return !connection || connection->getHandshakeState() == RtspMethodPlay;
        });
    }

    std::shared_ptr<RtspServerConnection> connection(size_t index) {
        // Gives null both for an index that was never reached and for a connection that has ended.
        // The order in "made" is the order in which clients started talking RTSP.
        return index < made.size() ? made[index].lock() : nullptr;
    }

    TestEventLoop loop;
    TcpServer server{"127.0.0.1", 0};
    std::shared_ptr<AliasFactory> factory = std::make_shared<AliasFactory>();
    // Null until addStream() is called, so nothing can be fed before that.
    std::shared_ptr<Feeder> feeder;
    ServedPackets packets;
    std::vector<std::weak_ptr<RtspServerConnection>> made;
    size_t savedUnsentBound = RtspServerConnection::maxUnsentBytes;
};

// Checks the form of the date alone: two-digit day, month abbreviation, year and time, without a
// weekday. The whole-reply patterns accept anything up to GMT, so this is what pins the format
// down.
const std::regex datePattern("Date: [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");

// ---------------------------------------------------------------------------
// Requests and replies

TEST_F(RtspServerConnectionTest, RepliesCarryTheirLinesInOrder) {
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    RtspTestClient::Reply reply;

    client.request("OPTIONS", url("a"));
    ASSERT_TRUE(client.readReply(reply));
    // regex_match has to cover the whole head, so a missing, additional or reordered line fails.
    // The CSeq values in this test are written out because the client counts its requests from 1.
    EXPECT_TRUE(std::regex_match(reply.head,
                                 std::regex("RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, GET_PARAMETER, "
                                            "PLAY, ANNOUNCE, RECORD, SETUP, SET_PARAMETER, TEARDOWN\r\nServer: "
                                            "Tarnvik Media Server\r\nDate: [^\r]+ GMT\r\n\r\n")))
        << reply.head;
    EXPECT_TRUE(std::regex_search(reply.head, datePattern)) << reply.head;

    client.request("DESCRIBE", url("a"));
    ASSERT_TRUE(client.readReply(reply));
    EXPECT_TRUE(std::regex_match(reply.head, std::regex("RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp"
                                                        "\r\nContent-Base: " +
                                                        url("a") +
                                                        "\r\nServer: Tarnvik Media Server\r\nDate: [^\r]+ GMT\r\n"
                                                        "Content-Length: " +
                                                        std::to_string(avSdp.size()) + "\r\n\r\n")))
        << reply.head;
    // The description goes to the player exactly as it was set on the stream, not put together
    // anew.
    EXPECT_EQ(reply.body, avSdp);

    client.request("SETUP", url("a") + "/trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n");
    ASSERT_TRUE(client.readReply(reply));
    EXPECT_TRUE(std::regex_match(reply.head, std::regex("RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;"
                                                        "interleaved=4-5;ssrc=11223344;mode=\"PLAY\"\r\nServer: "
                                                        "Tarnvik Media Server\r\nSession: S3ss10n; timeout=60\r\n"
                                                        "Date: [^\r]+ GMT\r\n\r\n")))
        << reply.head;

    // With no channels asked for, the second track gets the pair 2-3, although the first was put
    // on 4-5. The default depends on the medium and not on what is already in use.
    client.request("SETUP", url("a") + "/trackID=2", "Transport: RTP/AVP/TCP;unicast\r\n");
    ASSERT_TRUE(client.readReply(reply));
    EXPECT_EQ(reply.header("Transport"), "RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=;mode=\"PLAY\"");

    // GET_PARAMETER works as a keep-alive and is repeated to show that it changes no state. Its
    // reply is shorter than the one to SET_PARAMETER below: it has neither a Server nor a Session
    // line.
    for (int i = 0; i < 3; ++i) {
        client.request("GET_PARAMETER", url("a"));
        ASSERT_TRUE(client.readReply(reply));
        EXPECT_TRUE(
            std::regex_match(reply.head, std::regex("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(client.lastCseq()) +
                                                    "\r\nDate: [^\r]+ GMT\r\n\r\n")))
            << reply.head;
    }
    // SET_PARAMETER, with parameters or none (a keep-alive), is answered in
    // the session; the parameters are not taken apart.
    for (const std::string body : {"x: y\r\n", ""}) {
        client.request("SET_PARAMETER", url("a"), "Session: S3ss10n\r\nContent-Type: text/parameters\r\n", body);
        ASSERT_TRUE(client.readReply(reply));
        EXPECT_TRUE(
            std::regex_match(reply.head, std::regex("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(client.lastCseq()) +
                                                    "\r\nServer: Tarnvik Media Server\r\nSession: S3ss10n; "
                                                    "timeout=60\r\nDate: [^\r]+ GMT\r\n\r\n")))
            << reply.head;
        EXPECT_EQ(reply.body, "");
    }
    client.request("TEARDOWN", url("a"));
    ASSERT_TRUE(client.readReply(reply));
    EXPECT_EQ(reply.header("CSeq"), std::to_string(client.lastCseq()));
    // The reply to TEARDOWN is delivered before the server closes, and nothing comes after it.
    EXPECT_TRUE(client.waitForEnd());
    EXPECT_TRUE(client.pending().empty());
}

TEST_F(RtspServerConnectionTest, VideoOnChosenChannelsAndDefaultChannels) {
    struct Case {
        const char* videoTransport;
        const char* audioTransport;
        // The channel for the medium's RTP; its reports are expected on the next one up. This also
        // holds when the client names a single number, as with 10, where the report belongs on 11.
        int videoChannel;
        int audioChannel;
    };
    const Case cases[] = {
        {"RTP/AVP/TCP;unicast;interleaved=4-5", "RTP/AVP/TCP;unicast;interleaved=6-7", 4, 6},
        {"RTP/AVP/TCP;unicast", "RTP/AVP/TCP;unicast", 0, 2},
        {"RTP/AVP/TCP;unicast;interleaved=10", "RTP/AVP/TCP;interleaved=0-1", 10, 0},
    };
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.videoTransport);
        RtspTestClient client(loop);
        ASSERT_TRUE(client.connect(server.getPort()));
        RtspTestClient::Reply reply;
        ASSERT_TRUE(startPlay(client, c.videoTransport, c.audioTransport));
        // The source's report arrives on channel 1 and has to leave on the channel this player
        // chose. Only video has a report here, so a frame on audioChannel + 1 would land in the
        // failure branch.
        feeder->feed(ServedPackets::senderReport(1, packets.videoTime));
        feedPicture(true);
        ASSERT_TRUE(client.readReply(reply));
        ASSERT_EQ(reply.status, 200);

        RtspTestClient::Frame frame;
        bool sawVideo = false;
        bool sawAudio = false;
        bool sawReport = false;
        while (!(sawVideo && sawAudio && sawReport) && client.readFrame(frame, std::chrono::seconds(5))) {
            if (frame.channel == c.videoChannel)
                sawVideo = frame.payloadType() == 96;
            else if (frame.channel == c.videoChannel + 1)
                sawReport = frame.rtcpType() == 200;
            else if (frame.channel == c.audioChannel)
                sawAudio = frame.payloadType() == 97;
            else
                ADD_FAILURE() << "frame on channel " << int(frame.channel);
            // More pictures are fed only while something is still missing, so the next read has
            // data to wait for and the loop does not stall.
            if (!sawVideo || !sawAudio || !sawReport)
                feedPicture(false);
        }
        EXPECT_TRUE(sawVideo && sawAudio && sawReport);
    }
}

// The handshake is a state machine, and a request that does not fit its state gets no reply at
// all, just a log line and the close. This differs from refused requests, which are answered with
// a status first.
TEST_F(RtspServerConnectionTest, RequestsOutOfOrderCloseWithoutReply) {
    struct Case {
        const char* label;
        std::vector<std::string> methods; // each sent after the reply to the one before
        const char* reason;
    };
    const Case cases[] = {
        {"describe first", {"DESCRIBE"}, "invalid rtsp handshake: received DESCRIBE in state UNKNOWN"},
        {"setup first", {"OPTIONS", "SETUP"}, "invalid rtsp handshake: received SETUP in state OPTIONS"},
        {"second options", {"OPTIONS", "OPTIONS"}, "invalid rtsp handshake: received OPTIONS in state OPTIONS"},
        {"play without setup",
         {"OPTIONS", "DESCRIBE", "PLAY"},
         "invalid rtsp handshake: received PLAY in state DESCRIBE"},
        {"announce first", {"ANNOUNCE"}, "invalid rtsp handshake: received ANNOUNCE in state UNKNOWN"},
        // A SETUP refused for its transport (no Transport header) sets nothing up.
        {"play after a refused setup",
         {"OPTIONS", "DESCRIBE", "SETUP", "PLAY"},
         "invalid rtsp handshake: received PLAY in state DESCRIBE"},
    };
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        RtspTestClient client(loop);
        ASSERT_TRUE(client.connect(server.getPort()));
        RtspTestClient::Reply reply;
        // Sends everything but the last method and reads each reply. Writing i + 1 < size keeps
        // the one-method cases out of the loop. In the refused SETUP case the reply read here is
        // an error, and the state stays at DESCRIBE, as the expected log line says.
        for (size_t i = 0; i + 1 < c.methods.size(); ++i) {
            client.request(c.methods[i], url("a"));
            ASSERT_TRUE(client.readReply(reply));
        }
        client.request(c.methods.back(), url("a"));
        EXPECT_TRUE(client.waitForEnd());
        // Checked after the end of the connection, so a late reply would still be noticed.
        EXPECT_TRUE(client.pending().empty()) << client.pending();
        EXPECT_TRUE(log.contains(std::string("rtspServerConnection(127.0.0.1) - ") + c.reason)) << log.text();
    }
    EXPECT_TRUE(loop.runUntil([&] { return serverConnections.empty(); }));
    // The stream belongs to the registry and not to its viewers; failed clients must not take it
    // down.
    EXPECT_TRUE(ServerContext::instance().liveConnections.count("cam"));
}

TEST_F(RtspServerConnectionTest, KeepAliveOptionsDuringPlaybackEndsTheConnection) {
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    RtspTestClient::Reply reply;
    ASSERT_TRUE(startPlay(client, "RTP/AVP/TCP;unicast;interleaved=0-1", ""));
    feedPicture(true);
    ASSERT_TRUE(client.readReply(reply));
    ASSERT_EQ(reply.status, 200);
    // OPTIONS is accepted as the first request only. During playback it falls under the same order
    // rule and ends the connection, so a player has to use GET_PARAMETER or SET_PARAMETER to keep
    // the session alive.
    client.request("OPTIONS", url("a"));
    EXPECT_TRUE(client.waitForEnd());
    auto live = ServerContext::instance().liveConnections.at("cam");
    EXPECT_TRUE(loop.runUntil([&] { return live->getClientCount() == 0; }));
}

struct RefusalCase {
    const char* label;
    // Decides how far the handshake goes: empty means DESCRIBE itself is refused, anything else
    // means DESCRIBE succeeds and the SETUP with this transport is refused.
    std::string setupTransport; // empty: the request before the refusal is DESCRIBE
    std::string aliasInUrl;
    const char* statusLine;
    const char* logged;
};

TEST_F(RtspServerConnectionTest, RefusedRequestsGetTheirStatusThenClose) {
    // An interleaved channel is a single byte in the framing. The pair 255-256 fails on its second
    // number, which the reports would need, and -1 is below the range.
    const RefusalCase cases[] = {
        {"unknown alias", "", "nothing", "RTSP/1.0 404 Alias Not Found", "bad request: alias \"nothing\" not found"},
        {"url ending in a slash", "", "", "RTSP/1.0 404 Alias Not Found", "bad request: alias \"\" not found"},
        {"audio push alias", "", "push_audio", "RTSP/1.0 404 Stream Not Found", "bad request: stream not found"},
        {"stream gone", "", "dangling", "RTSP/1.0 404 Stream Not Found", "bad request: stream not found"},
        {"channel out of range", "RTP/AVP/TCP;unicast;interleaved=255-256", "a", "RTSP/1.0 400 Bad Request",
         "bad request: invalid interleaved channel 255-256"},
        {"negative channel", "RTP/AVP/TCP;unicast;interleaved=-1", "a", "RTSP/1.0 400 Bad Request",
         "bad request: invalid interleaved channel -1"},
    };
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    ASSERT_TRUE(factory->addSwitcherPushAudioAlias("push_audio", 0, true, "output0"));
    // An alias may name a stream that does not exist. Adding it succeeds, and the mistake comes
    // out when a player asks for the description.
    ASSERT_TRUE(factory->addLiveAlias("dangling", 0, true, "nosuchstream", false, false));
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        RtspTestClient client(loop);
        ASSERT_TRUE(client.connect(server.getPort()));
        RtspTestClient::Reply reply;
        // OPTIONS is answered even for an alias that does not exist; the name is first looked up
        // at DESCRIBE.
        client.request("OPTIONS", url(c.aliasInUrl));
        ASSERT_TRUE(client.readReply(reply));
        client.request("DESCRIBE", url(c.aliasInUrl));
        if (!c.setupTransport.empty()) {
            ASSERT_TRUE(client.readReply(reply));
            client.request("SETUP", url(c.aliasInUrl) + "/trackID=1", "Transport: " + c.setupTransport + "\r\n");
        }
        ASSERT_TRUE(client.readReply(reply));
        const std::string start =
            std::string(c.statusLine) + "\r\nCSeq: " + std::to_string(client.lastCseq()) + "\r\nDate: ";
        EXPECT_EQ(reply.head.rfind(start, 0), 0u) << reply.head;
        // The expected start ends in "Date: ", six characters, so stepping back by 6 begins at the
        // date line. Matching from there to the end shows that nothing but the date follows: an
        // error reply has no Server or Session line.
        EXPECT_TRUE(std::regex_match(reply.head.substr(start.size() - 6), std::regex("Date: [^\r]+ GMT\r\n\r\n")))
            << reply.head;
        EXPECT_TRUE(client.waitForEnd());
        EXPECT_TRUE(log.contains("rtspServerConnection(127.0.0.1) - " + std::string(c.logged))) << log.text();
        EXPECT_TRUE(log.contains("rtspServerConnection(127.0.0.1) - close connection")) << log.text();
    }
    EXPECT_TRUE(loop.runUntil([&] { return serverConnections.empty(); }));
    // The audio push alias was persistent: used, not consumed.
    EXPECT_NE(factory->getAlias("push_audio"), nullptr);
}

TEST_F(RtspServerConnectionTest, UnsupportedTransportGets461AndTheRetryPlaysOnTheSameConnection) {
    struct Case {
        const char* label;
        // Stays empty for the two list cases, where a usable interleaved transport is among the
        // alternatives and the first SETUP must succeed.
        std::vector<std::string> refused; // Transport values refused in turn ("" : no header)
        std::string accepted;
        int channel;
    };
    // In the list without an interleaved transport, the quoted destination contains both "TCP" and
    // a comma. Splitting the list at that comma, or searching the text for TCP, would wrongly
    // accept it.
    const Case cases[] = {
        {"ffmpeg", {"RTP/AVP/UDP;unicast;client_port=5000-5001"}, "RTP/AVP/TCP;unicast;interleaved=0-1", 0},
        {"gstreamer",
         {"RTP/AVP;unicast;client_port=5000-5001", "RTP/AVP;multicast"},
         "RTP/AVP/TCP;unicast;interleaved=4-5",
         4},
        {"no transport header", {""}, "RTP/AVP/TCP;unicast", 0},
        {"list without an interleaved transport",
         {"RTP/AVP/UDP;unicast;client_port=5000-5001,RTP/AVP;multicast;destination=\"TCP,x\""},
         "RTP/AVP/TCP;interleaved=2-3",
         2},
        {"interleaved second in a list", {}, "RTP/AVP;unicast;client_port=5000-5001,RTP/AVP/TCP;interleaved=6-7", 6},
        {"interleaved first in a list", {}, "RTP/AVP/TCP;interleaved=8-9, RTP/AVP/UDP;unicast;client_port=5000", 8},
    };
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        RtspTestClient client(loop);
        ASSERT_TRUE(client.connect(server.getPort()));
        RtspTestClient::Reply reply;
        client.request("OPTIONS", url("a"));
        ASSERT_TRUE(client.readReply(reply));
        client.request("DESCRIBE", url("a"));
        ASSERT_TRUE(client.readReply(reply));
        ASSERT_EQ(reply.status, 200);
        // Taken after DESCRIBE, when the RTSP connection surely exists. The strong reference lets
        // the state be read between requests.
        auto connection = made.back().lock();
        ASSERT_NE(connection, nullptr);

        for (const std::string& transport : c.refused) {
            client.request("SETUP", url("a") + "/trackID=1",
                           transport.empty() ? "" : "Transport: " + transport + "\r\n");
            ASSERT_TRUE(client.readReply(reply));
            EXPECT_TRUE(std::regex_match(reply.head, std::regex("RTSP/1.0 461 Unsupported Transport\r\nCSeq: " +
                                                                std::to_string(client.lastCseq()) +
                                                                "\r\nDate: [^\r]+ GMT\r\n\r\n")))
                << reply.head;
            // Nothing set up, the handshake where it was, the connection open.
            EXPECT_EQ(connection->getHandshakeState(), RtspMethodDescribe);
            // Minus one marks a medium that is not set up. A refused SETUP must leave it so, or a
            // later PLAY would go ahead with a channel that the client never agreed to.
            EXPECT_EQ(connection->getChannel(0).channel, -1);
            EXPECT_FALSE(client.ended());
        }

        client.request("SETUP", url("a") + "/trackID=1", "Transport: " + c.accepted + "\r\n");
        ASSERT_TRUE(client.readReply(reply));
        ASSERT_EQ(reply.status, 200) << reply.head;
        // The reply names one transport, built from the channels chosen, and does not echo the
        // client's list.
        EXPECT_EQ(reply.header("Transport"), "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(c.channel) + "-" +
                                                 std::to_string(c.channel + 1) + ";ssrc=11223344;mode=\"PLAY\"");
        client.request("PLAY", url("a"), "Session: S3ss10n\r\n");
        ASSERT_TRUE(loop.runUntil([&] { return connection->getHandshakeState() == RtspMethodPlay; }));
        feedPicture(true);
        ASSERT_TRUE(client.readReply(reply));
        ASSERT_EQ(reply.status, 200) << reply.head;
        RtspTestClient::Frame frame;
        bool video = false;
        while (!video && client.readFrame(frame, std::chrono::seconds(5))) {
            // Checks channel and payload type together; until a video frame turns up, further
            // pictures are fed to keep the flow going.
            video = frame.channel == c.channel && frame.payloadType() == 96;
            if (!video)
                feedPicture(false);
        }
        EXPECT_TRUE(video) << "video on the channel of the accepted transport";

        // Each refusal logged, below warning level: a step of the
        // negotiation, not a fault.
        const std::string text = log.text();
        const std::string refusal =
            "rtspServerConnection(127.0.0.1) - bad request: unsupported transport protocol (only TCP is allowed)";
        const std::string debug = "[ DEBUG ] " + refusal;
        size_t logged = 0;
        // Counts occurrences by searching on from one character past each hit. The count has to
        // equal the number of refusals, so one that was logged twice or at another level fails as
        // well.
        for (size_t at = text.find(debug); at != std::string::npos; at = text.find(debug, at + 1))
            ++logged;
        EXPECT_EQ(logged, c.refused.size()) << text;
        EXPECT_EQ(text.find("[ WARN  ] "), std::string::npos) << text;
    }
}

TEST_F(RtspServerConnectionTest, RefusedSetupsDoNotKeepAClientThatNeverRetries) {
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    // Sends both requests at once and then reads two replies. The status left in the variable is
    // the one of DESCRIBE, since replies come in the order of the requests.
    auto describe = [&](RtspTestClient& client) {
        RtspTestClient::Reply reply;
        client.request("OPTIONS", url("a"));
        client.request("DESCRIBE", url("a"));
        return client.readReply(reply) && client.readReply(reply) && reply.status == 200;
    };
    const std::string udp = "Transport: RTP/AVP/UDP;unicast;client_port=5000-5001\r\n";

    {
        SCOPED_TRACE("repeated refusals end at the limit");
        LogCapture log;
        RtspTestClient client(loop);
        ASSERT_TRUE(client.connect(server.getPort()));
        ASSERT_TRUE(describe(client));
        RtspTestClient::Reply reply;
        // The refusal that reaches the limit is still answered with 461 and only then is the
        // connection closed. The check at the top of the loop shows that none of the earlier ones
        // closed it.
        for (int refused = 1; refused <= RtspServerConnection::maxRefusedSetups; ++refused) {
            EXPECT_FALSE(client.ended()) << "before refusal " << refused;
            client.request("SETUP", url("a") + "/trackID=1", udp);
            ASSERT_TRUE(client.readReply(reply));
            EXPECT_EQ(reply.status, 461);
        }
        EXPECT_TRUE(client.waitForEnd());
        EXPECT_TRUE(client.pending().empty()) << client.pending();
        // The refusals before the last are negotiation; the one that closes
        // the connection is a fault of the client's, and warns.
        const std::string refusal =
            "rtspServerConnection(127.0.0.1) - bad request: unsupported transport protocol (only TCP is allowed)";
        const std::string text = log.text();
        size_t warned = 0;
        for (size_t at = text.find("[ WARN  ] " + refusal); at != std::string::npos;
             at = text.find("[ WARN  ] " + refusal, at + 1))
            ++warned;
        // Exactly one: a warning for each refusal would flood the log with normal negotiation, and
        // none would hide why the client was dropped.
        EXPECT_EQ(warned, 1u) << text;
    }

    {
        SCOPED_TRACE("one refusal, then silence: the inactivity timeout");
        const timeval savedTimeout = RtspServerConnection::inactivityTimeout;
        RtspServerConnection::inactivityTimeout = {3, 0};
        // A scope guard: the pointer is null, but shared_ptr still runs its deleter when it is
        // destroyed. The timeout is static, and this restores it even if an ASSERT leaves the test
        // early.
        std::shared_ptr<void> restore(nullptr, [&](void*) { RtspServerConnection::inactivityTimeout = savedTimeout; });
        LogCapture log;
        RtspTestClient client(loop);
        ASSERT_TRUE(client.connect(server.getPort()));
        ASSERT_TRUE(describe(client));
        const auto described = std::chrono::steady_clock::now();
        // The refusal comes two seconds into the three: it must not restart them.
        ASSERT_TRUE(
            loop.runUntil([&] { return std::chrono::steady_clock::now() >= described + std::chrono::seconds(2); }));
        client.request("SETUP", url("a") + "/trackID=1", udp);
        RtspTestClient::Reply reply;
        ASSERT_TRUE(client.readReply(reply));
        EXPECT_EQ(reply.status, 461);
        ASSERT_TRUE(client.waitForEnd(std::chrono::seconds(30)));
        const double afterDescribe =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - described).count();
        // Three seconds after the last accepted request; a refusal that
        // restarted the time would make it five.
        EXPECT_GE(afterDescribe, 2.9);
        EXPECT_LT(afterDescribe, 4.5);
        EXPECT_TRUE(log.contains("rtspServerConnection(127.0.0.1) - connection timeout")) << log.text();
    }
    auto live = ServerContext::instance().liveConnections.at("cam");
    // Refused clients had already passed DESCRIBE, so this makes sure that closing them also takes
    // them off the stream.
    EXPECT_TRUE(loop.runUntil([&] { return live->getClientCount() == 0; }));
}

TEST_F(RtspServerConnectionTest, AliasNameIsDecodedAndConsumedUnlessPersistent) {
    addStream();
    // The third argument, false, makes the alias good for one use. The name contains a space,
    // which the URL carries as %20.
    ASSERT_TRUE(factory->addLiveAlias("my cam", 30, false, "cam", false, false));
    ASSERT_TRUE(factory->addSwitcherPushAudioAlias("audio once", 30, false, "output0"));

    RtspTestClient first(loop);
    ASSERT_TRUE(first.connect(server.getPort()));
    RtspTestClient::Reply reply;
    first.request("OPTIONS", url("my%20cam"));
    ASSERT_TRUE(first.readReply(reply));
    first.request("DESCRIBE", url("my%20cam"));
    ASSERT_TRUE(first.readReply(reply));
    EXPECT_EQ(reply.status, 200);
    // The alias is used up by the successful DESCRIBE already, before any SETUP or PLAY. The
    // second client with the same URL therefore gets a 404 while the first is still connected.
    EXPECT_TRUE(factory->getAliases().empty() || !factory->getAliases().count("my cam"));

    RtspTestClient second(loop);
    ASSERT_TRUE(second.connect(server.getPort()));
    second.request("OPTIONS", url("my%20cam"));
    ASSERT_TRUE(second.readReply(reply));
    second.request("DESCRIBE", url("my%20cam"));
    ASSERT_TRUE(second.readReply(reply));
    EXPECT_EQ(reply.status, 404);
    EXPECT_NE(reply.head.find("404 Alias Not Found"), std::string::npos);

    // Used up even though nothing could be played through it.
    RtspTestClient third(loop);
    ASSERT_TRUE(third.connect(server.getPort()));
    third.request("OPTIONS", url("audio%20once"));
    ASSERT_TRUE(third.readReply(reply));
    third.request("DESCRIBE", url("audio%20once"));
    ASSERT_TRUE(third.readReply(reply));
    EXPECT_NE(reply.head.find("404 Stream Not Found"), std::string::npos);
    EXPECT_FALSE(factory->getAliases().count("audio once"));
}

TEST_F(RtspServerConnectionTest, AliasKindDecidesWhatARequestMayDo) {
    // Pushing needs a push alias and playing a player alias; a refused
    // request does not use the alias up.
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("view", 30, false, "cam", false, false));
    ASSERT_TRUE(
        factory->addRecordingPushAlias("push", 30, false, "pushed", "rec", -1, {MipLevel{"/x.rtp", 1, 1, 0, 0}}, ""));
    struct Case {
        const char* method;
        const char* alias;
    };
    for (const Case& c : {Case{"ANNOUNCE", "view"}, Case{"DESCRIBE", "push"}}) {
        SCOPED_TRACE(c.method);
        LogCapture log;
        RtspTestClient client(loop);
        ASSERT_TRUE(client.connect(server.getPort()));
        RtspTestClient::Reply reply;
        client.request("OPTIONS", url(c.alias));
        ASSERT_TRUE(client.readReply(reply));
        // Both cases send the same header and body. For DESCRIBE they are not needed, and the
        // refusal depends on the kind of alias alone.
        client.request(c.method, url(c.alias), "Content-Type: application/sdp\r\n", avSdp);
        ASSERT_TRUE(client.readReply(reply));
        EXPECT_EQ(reply.head.rfind("RTSP/1.0 405 Method Not Allowed\r\n", 0), 0u) << reply.head;
        EXPECT_TRUE(client.waitForEnd());
        EXPECT_TRUE(factory->getAliases().count(c.alias));
    }
    // The viewers' stream keeps its description; no stream was pushed.
    EXPECT_EQ(ServerContext::instance().liveConnections.at("cam")->getSdp()->GetSdp()->GetText(), avSdp);
    EXPECT_FALSE(ServerContext::instance().liveConnections.count("pushed"));

    // RECORD after a player's SETUP.
    RtspTestClient player(loop);
    ASSERT_TRUE(player.connect(server.getPort()));
    RtspTestClient::Reply reply;
    // "view" can be used once and was refused to ANNOUNCE above. That this player can still use it
    // confirms that the refusal did not consume it.
    player.request("OPTIONS", url("view"));
    ASSERT_TRUE(player.readReply(reply));
    player.request("DESCRIBE", url("view"));
    ASSERT_TRUE(player.readReply(reply));
    player.request("SETUP", url("view") + "/trackID=1", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n");
    ASSERT_TRUE(player.readReply(reply));
    // The session is ready to play at this point, so RECORD is refused for its direction and not
    // for its order. That is why it gets a 405 reply where a request out of order would get none.
    player.request("RECORD", url("view"));
    ASSERT_TRUE(player.readReply(reply));
    EXPECT_EQ(reply.head.rfind("RTSP/1.0 405 Method Not Allowed\r\n", 0), 0u) << reply.head;
    EXPECT_TRUE(player.waitForEnd());
}

TEST_F(RtspServerConnectionTest, InterleavedDataBeforeTheSessionCloses) {
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    for (bool afterDescribe : {false, true}) {
        SCOPED_TRACE(afterDescribe);
        LogCapture log;
        RtspTestClient client(loop);
        ASSERT_TRUE(client.connect(server.getPort()));
        RtspTestClient::Reply reply;
        client.request("OPTIONS", url("a"));
        ASSERT_TRUE(client.readReply(reply));
        // The two rounds cover a connection that has no stream yet and one that has a stream but
        // no track. In both the report itself is well formed; its only fault is that it comes too
        // early.
        if (afterDescribe) {
            client.request("DESCRIBE", url("a"));
            ASSERT_TRUE(client.readReply(reply));
        }
        client.send(ServedPackets::receiverReport(1));
        EXPECT_TRUE(client.waitForEnd());
        EXPECT_TRUE(log.contains("interleaved data before the session is set up")) << log.text();
    }
    EXPECT_TRUE(loop.runUntil([&] { return serverConnections.empty(); }));
    // The second round had reached the stream through DESCRIBE, so its client must have been
    // removed again.
    EXPECT_EQ(ServerContext::instance().liveConnections.at("cam")->getClientCount(), 0u);
}

TEST_F(RtspServerConnectionTest, OverlongRequestTextIsLoggedShortAndCloses) {
    LogCapture log;
    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    // The first head is complete (so the transport hands over); the second never ends.
    client.send("OPTIONS rtsp://x/a RTSP/1.0\r\nCSeq: 1\r\n\r\nDESCRIBE rtsp://x/a RTSP/1.0\r\nX: " +
                std::string(12000, 'b'));
    RtspTestClient::Reply reply;
    // The complete first request is answered although the text behind it is unusable: requests are
    // taken one at a time from the front of the input.
    ASSERT_TRUE(client.readReply(reply));
    EXPECT_TRUE(client.waitForEnd());
    const std::string text = log.text();
    // The log keeps the first 256 characters of the bad text and adds three dots. The part before
    // the filler has 33 characters, counting CR and LF as one each, so 256 - 33 = 223 filler
    // characters remain. The line break is logged as visible escapes and so cannot split the log
    // line.
    const std::string expected = "rtspServerConnection(127.0.0.1) - invalid input data: message - DESCRIBE rtsp://x/a "
                                 "RTSP/1.0\\r\\nX: " +
                                 std::string(256 - 33, 'b') + "...";
    EXPECT_NE(text.find(expected), std::string::npos) << text.substr(0, 2000);
    // Looks through the whole log, so the long text must not have been written by another logger
    // either.
    EXPECT_EQ(text.find(std::string(300, 'b')), std::string::npos);
}

TEST_F(RtspServerConnectionTest, PlayerRtcpIsConsumedNotEchoed) {
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    RtspTestClient::Reply reply;
    ASSERT_TRUE(startPlay(client, "RTP/AVP/TCP;interleaved=0-1", "RTP/AVP/TCP;interleaved=2-3"));
    feedPicture(true);
    ASSERT_TRUE(client.readReply(reply));
    ASSERT_EQ(reply.status, 200);

    // Receiver reports in pieces and together with a keep-alive request.
    const std::string report = ServedPackets::receiverReport(1);
    // Three bytes are less than the four of an interleaved header, so the server has to wait
    // without knowing the length yet. The passes after it make sure that this piece is read on its
    // own.
    client.send(report.substr(0, 3));
    loop.runPasses(3);
    // The rest of the first report, a second report and a request follow closely. The reply shows
    // that the input was split at the right places.
    client.send(report.substr(3) + ServedPackets::receiverReport(3));
    client.request("GET_PARAMETER", url("a"));
    // The loop reads the requests; the pictures come from outside it and
    // reach the player at once, so the loop may not otherwise run.
    ASSERT_TRUE(loop.runUntil([&] {
        client.poll();
        return client.pending().find("RTSP/1.0 200") != std::string::npos;
    }));
    for (int i = 0; i < 5; ++i)
        feedPicture(false);

    int frames = 0;
    bool replied = false;
    RtspTestClient::Frame frame;
    // Frames and the reply share one stream and may come in either order, so the first byte tells
    // them apart: a dollar sign starts a frame, anything else a reply.
    while (!replied || frames < 10) {
        ASSERT_TRUE(loop.runUntil([&] {
            client.poll();
            return !client.pending().empty() || client.ended();
        }));
        ASSERT_FALSE(client.pending().empty());
        if (client.pending()[0] != '$') {
            ASSERT_TRUE(client.readReply(reply));
            replied = reply.status == 200;
            continue;
        }
        ASSERT_TRUE(client.readFrame(frame));
        EXPECT_NE(frame.rtcpType(), 201) << "a receiver report came back";
        ++frames;
        // Twelve frames were fed before this loop, enough for the ten wanted. If the reply is
        // still missing by then, more pictures keep the loop supplied, and the limit of 100 ends a
        // run in which it never comes.
        if (frames >= 10)
            feedPicture(false);
        ASSERT_LT(frames, 100);
    }
    EXPECT_TRUE(replied);
}

// ---------------------------------------------------------------------------
// Start of the playback

TEST_F(RtspServerConnectionTest, PlayStartsAtAKeyFrameWithRtpInfoOfTheFirstPackets) {
    auto live = addStream(avSdp, false);
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    RtspTestClient::Reply reply;
    client.request("OPTIONS", url("a"));
    ASSERT_TRUE(client.readReply(reply));
    client.request("DESCRIBE", url("a"));
    // Not ready yet: the DESCRIBE reply waits.
    loop.runPasses(20);
    client.poll();
    EXPECT_TRUE(client.pending().empty());
    feeder->ready();
    ASSERT_TRUE(client.readReply(reply));
    ASSERT_EQ(reply.status, 200);
    client.request("SETUP", url("a") + "/trackID=1", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n");
    ASSERT_TRUE(client.readReply(reply));
    client.request("SETUP", url("a") + "/trackID=2", "Transport: RTP/AVP/TCP;interleaved=2-3\r\n");
    ASSERT_TRUE(client.readReply(reply));
    client.request("PLAY", url("a"));
    // Waits until PLAY has been taken, so that the pictures that follow are judged by the start
    // logic and not missed because the player came too late.
    ASSERT_TRUE(loop.runUntil([&] { return connection(0)->getHandshakeState() == RtspMethodPlay; }));

    // Pictures before the first key frame and audio alone do not start it.
    feedPicture(false);
    feedPicture(false);
    // Two pictures have been fed, so 7200 ticks back is the first picture's time, 900000, and 1920
    // back is the second audio packet's, 481920. These reports are not passed on yet but give the
    // mapping used at the start.
    feeder->feed(ServedPackets::senderReport(1, packets.videoTime - 7200));
    feeder->feed(ServedPackets::senderReport(3, packets.audioTime - 1920));
    loop.runPasses(10);
    client.poll();
    EXPECT_TRUE(client.pending().empty());

    // One more than the counter, because the parameter sets take the number in between. After two
    // pictures the counter is 1002, so the key frame gets 1003 and the time 907200.
    const uint16_t keySequence = packets.videoSequence + 1;
    const uint32_t keyTime = packets.videoTime;
    feeder->feed(packets.parameterSets());
    feeder->feed(packets.video(true));
    loop.runPasses(10);
    client.poll();
    EXPECT_TRUE(client.pending().empty()) << "no audio since the key frame yet";
    const uint16_t audioSequence = packets.audioSequence;
    const uint32_t audioTime = packets.audioTime;
    feeder->feed(packets.audio());

    ASSERT_TRUE(client.readReply(reply));
    // Each entry must name the first packet the player will really get, as players use it to line
    // up the tracks. The parameter sets before the key frame are not counted, and the audio entry
    // is the packet fed after it, not an earlier one.
    EXPECT_EQ(reply.header("RTP-Info"),
              "url=trackID=1;seq=" + std::to_string(keySequence) + ";rtptime=" + std::to_string(keyTime) +
                  ", url=trackID=2;seq=" + std::to_string(audioSequence) + ";rtptime=" + std::to_string(audioTime));
    EXPECT_EQ(reply.header("Range"), "npt=now-");
    EXPECT_EQ(reply.header("Session"), "S3ss10n; timeout=60");

    // Rebuilt sender reports (video first), then the key frame and the audio.
    RtspTestClient::Frame frame;

    ASSERT_TRUE(client.readFrame(frame));
    EXPECT_EQ(frame.channel, 1);
    EXPECT_EQ(frame.rtcpType(), 200);
    ASSERT_TRUE(client.readFrame(frame));
    EXPECT_EQ(frame.channel, 3);
    EXPECT_EQ(frame.rtcpType(), 200);
    ASSERT_TRUE(client.readFrame(frame));
    EXPECT_EQ(frame.channel, 0);
    // The first media frame is the key picture itself, with the sequence number promised in
    // RTP-Info. The parameter-set packet is not sent ahead of it.
    EXPECT_EQ(frame.nalType(), 5);
    EXPECT_EQ(frame.sequence(), keySequence);
    EXPECT_EQ(frame.timestamp(), keyTime);
    ASSERT_TRUE(client.readFrame(frame));
    EXPECT_EQ(frame.channel, 2);
    EXPECT_EQ(frame.sequence(), audioSequence);
    // Then the live flow.
    feedPicture(false);
    ASSERT_TRUE(client.readFrame(frame));
    EXPECT_EQ(frame.channel, 0);
    EXPECT_EQ(frame.nalType(), 1);
    EXPECT_EQ(live->getClientCount(), 1u);
}

TEST_F(RtspServerConnectionTest, NoSenderReportIsMadeUpForACameraBeforeItsFirst) {
    // The camera's packets carry times anchored on their arrival but it sent
    // no report yet: its capture clock is unknown, so the player gets the
    // media without a report and maps its clock from the camera's first one.
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    ASSERT_TRUE(startPlay(client, "RTP/AVP/TCP;interleaved=0-1", "RTP/AVP/TCP;interleaved=2-3"));
    const uint64_t start = 1700000000000000ULL;
    feeder->feed(packets.video(true), start);
    feeder->feed(packets.video(false), start + 40000);
    feeder->feed(packets.audio(), start + 50000);
    RtspTestClient::Reply reply;
    ASSERT_TRUE(client.readReply(reply));
    ASSERT_EQ(reply.status, 200);

    RtspTestClient::Frame frame;
    // The first frame after the reply is media on channel 0. A report made from the arrival times
    // would have come before it on channel 1.
    ASSERT_TRUE(client.readFrame(frame));
    EXPECT_EQ(frame.channel, 0);
    EXPECT_EQ(frame.nalType(), 5);
    // The camera's first report then goes on as it came.
    const uint32_t videoReport = packets.videoTime;
    feeder->feed(ServedPackets::senderReport(1, videoReport));
    bool reported = false;
    while (!reported && client.readFrame(frame)) {
        if (frame.channel != 1)
            continue;
        reported = true;
        ASSERT_EQ(frame.rtcpType(), 200);
        EXPECT_EQ(rtpOf(frame), videoReport);
        // The report says 1691011200 s while the packets were stamped around 1700000000 s. Getting
        // the first value shows that the camera's own clock is passed on and not replaced by the
        // arrival times.
        EXPECT_EQ(ntpOf(frame), ServedPackets::kReportUnixUs);
    }
    EXPECT_TRUE(reported);
}

struct SilentCameraCase {
    const char* name;
    // How long before the player's start the camera's first packets came.
    int64_t mediaBeforeUs;
    // Whether the player is to receive reports built by the server ahead of the media.
    bool madeReport;
};

class SilentCameraTest : public RtspServerConnectionTest, public testing::WithParamInterface<SilentCameraCase> {};

TEST_P(SilentCameraTest, ACameraThatSendsNoReportGetsOneMadeOnceItsFirstIsOverdue) {
    // Its first report can still come within RTCP's interval; beyond that
    // the camera sends none, and its players get one made from the times
    // stamped on arrival rather than no audio/video sync at all.
    const SilentCameraCase& row = GetParam();
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    const uint64_t first = 1700000000000000ULL;
    // Fed before the player connects, so the stream learns when the camera was first heard. How
    // overdue the report is depends on this moment and not on when the player came.
    feeder->feed(packets.video(true), first);
    feeder->feed(packets.audio(), first);
    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    ASSERT_TRUE(startPlay(client, "RTP/AVP/TCP;interleaved=0-1", "RTP/AVP/TCP;interleaved=2-3"));
    const uint64_t start = first + static_cast<uint64_t>(row.mediaBeforeUs);
    feeder->feed(packets.video(true), start);
    // Read before the packet is made, so it is that packet's timestamp. The start waits for audio,
    // and by then this picture is held as well and is the newest.
    const uint32_t videoTime = packets.videoTime;
    feeder->feed(packets.video(false), start + 40000);
    const uint32_t audioTime = packets.audioTime;
    feeder->feed(packets.audio(), start + 50000);
    RtspTestClient::Reply reply;
    ASSERT_TRUE(client.readReply(reply));
    ASSERT_EQ(reply.status, 200);

    RtspTestClient::Frame frame;
    if (row.madeReport) {
        ASSERT_TRUE(client.readFrame(frame));
        EXPECT_EQ(frame.channel, 1);
        ASSERT_EQ(frame.rtcpType(), 200);
        EXPECT_EQ(rtpOf(frame), videoTime) << "the newest held picture";
        // The time is turned into a 32-bit NTP fraction and back, and that rounding may cost a
        // microsecond.
        EXPECT_NEAR(double(ntpOf(frame)), double(start + 40000), 1.0);
        ASSERT_TRUE(client.readFrame(frame));
        EXPECT_EQ(frame.channel, 3);
        ASSERT_EQ(frame.rtcpType(), 200);
        EXPECT_EQ(rtpOf(frame), audioTime);
        EXPECT_NEAR(double(ntpOf(frame)), double(start + 50000), 1.0);
    }
    // Applies to both rows: with or without the reports, the media begin with the key frame.
    ASSERT_TRUE(client.readFrame(frame));
    EXPECT_EQ(frame.channel, 0);
    EXPECT_EQ(frame.nalType(), 5);
}

// The two rows lie one second on either side of the limit and are derived from the constant, so
// they stay valid if it changes. The names become part of the test names and may hold only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, SilentCameraTest,
    testing::Values(SilentCameraCase{"firstReportStillDue", RtspServerConnection::firstReportWaitUs - 1000000, false},
                    SilentCameraCase{"firstReportOverdue", RtspServerConnection::firstReportWaitUs + 1000000, true}),
    [](const testing::TestParamInfo<SilentCameraCase>& info) { return std::string(info.param.name); });

struct StartReportCase {
    const char* name;
    bool streamBuffer; // a pulled stream's; a pushed one has none
    // Passed as the last argument of the alias; together with streamBuffer it decides whether the
    // player starts from held media or from the next key frame.
    bool bufferedPlayer;
    // A report serves as a mapping only if it comes from the source whose packets are being
    // played. One row uses another SSRC to show that such a report is ignored.
    uint32_t reportSsrc;
    // How far the source's reports lie ahead of its packets.
    int64_t reportAheadSeconds;
    bool sourceMapping; // else none is known and no report is made up
};

class StartReportTest : public RtspServerConnectionTest, public testing::WithParamInterface<StartReportCase> {};

TEST_P(StartReportTest, APlayerStartingBetweenReportsGetsTheSourcesOwnMapping) {
    // A camera that lags behind its own clock sends reports whose RTP time
    // lies seconds ahead of its packets, and the times stamped on arrival
    // disagree with them. A player that starts between two reports must get
    // the camera's mapping, or its timeline steps when the next one comes.
    const StartReportCase& row = GetParam();
    addStream(avSdp, true, row.streamBuffer);
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, row.bufferedPlayer));
    const uint64_t arrival = 1700000000000000ULL;
    uint64_t pictures = 0;
    auto feed = [&](bool key) {
        // A picture and its audio get the same arrival time, and each pair comes 40 ms after the
        // one before, in step with the RTP clocks.
        const uint64_t time = arrival + pictures++ * 40000;
        feeder->feed(packets.video(key), time);
        feeder->feed(packets.audio(), time);
    };
    feed(true);
    feed(false);
    // After two pictures the next video time is 907200, so three seconds ahead is 907200 + 270000
    // = 1177200. With -5 the cast wraps around 2^32, and the unsigned addition wraps back to
    // 907200 - 450000 = 457200.
    const uint32_t videoReport = packets.videoTime + static_cast<uint32_t>(row.reportAheadSeconds * 90000);
    const uint32_t audioReport = packets.audioTime + static_cast<uint32_t>(row.reportAheadSeconds * 48000);
    feeder->feed(ServedPackets::senderReport(1, videoReport, row.reportSsrc));
    feeder->feed(ServedPackets::senderReport(3, audioReport, row.reportSsrc));
    feed(false);

    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    ASSERT_TRUE(startPlay(client, "RTP/AVP/TCP;interleaved=0-1", "RTP/AVP/TCP;interleaved=2-3"));
    // No report is fed after the player has started. Any that it receives was therefore built by
    // the server from the earlier ones.
    feed(true);
    feed(false);
    RtspTestClient::Reply reply;
    ASSERT_TRUE(client.readReply(reply));
    ASSERT_EQ(reply.status, 200);

    RtspTestClient::Frame frame;
    if (!row.sourceMapping) {
        // The times stamped on arrival are no mapping of the source's.
        ASSERT_TRUE(client.readFrame(frame));
        EXPECT_EQ(frame.channel, 0);
        EXPECT_EQ(frame.nalType(), 5);
        return;
    }
    struct Medium {
        int channel;
        uint32_t clock;
        uint32_t report;
    };
    // The reports come in this order, video first, each on the channel next to its medium. Each
    // has its own clock rate and reference time.
    for (const Medium& medium : {Medium{1, 90000, videoReport}, Medium{3, 48000, audioReport}}) {
        SCOPED_TRACE(medium.channel);
        ASSERT_TRUE(client.readFrame(frame));
        EXPECT_EQ(frame.channel, medium.channel);
        ASSERT_EQ(frame.rtcpType(), 200);
        // Measures how far the rebuilt report lies from the source's, as a signed difference so
        // that an earlier time comes out negative. An RTP time of 910800 against a report at
        // 1177200 is -266400 ticks, or -2960000 microseconds, and the expected wall clock is
        // earlier by the same amount.
        const auto after =
            static_cast<int64_t>(static_cast<int32_t>(rtpOf(frame) - medium.report)) * 1000000 / medium.clock;
        EXPECT_NEAR(double(ntpOf(frame)), double(static_cast<int64_t>(ServedPackets::kReportUnixUs) + after), 2.0);
    }
    ASSERT_TRUE(client.readFrame(frame));
    EXPECT_EQ(frame.nalType(), 5);
}

// Lags of three and five seconds are accepted in both directions. A report 600 seconds away is
// taken to belong to an earlier timeline, and like the one with a different SSRC it must lead to
// no report at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartReportTest,
    testing::Values(StartReportCase{"unbufferedPlayer", true, false, 0x11223344, 3, true},
                    StartReportCase{"bufferedPlayer", true, true, 0x11223344, 3, true},
                    StartReportCase{"pushedStream", false, false, 0x11223344, 3, true},
                    StartReportCase{"reportsBehindThePackets", true, false, 0x11223344, -5, true},
                    StartReportCase{"reportOfAnotherSource", true, false, 0x99, 3, false},
                    StartReportCase{"reportOfAnEarlierTimeline", true, false, 0x11223344, 600, false}),
    [](const testing::TestParamInfo<StartReportCase>& info) { return std::string(info.param.name); });

TEST_F(RtspServerConnectionTest, BufferedClientStartsWithTheHeldKeyFrame) {
    addStream(avSdp, true, true);
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, true));
    feeder->feed(packets.parameterSets());
    // Read after the parameter sets were made, so it is the key frame's own number, 1001.
    const uint16_t keySequence = packets.videoSequence;
    feedPicture(true);
    for (int i = 0; i < 5; ++i)
        feedPicture(false);

    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    RtspTestClient::Reply reply;
    ASSERT_TRUE(startPlay(client, "RTP/AVP/TCP;interleaved=0-1", "RTP/AVP/TCP;interleaved=2-3"));
    // The buffer replays its video at once; the start waits for audio.
    client.poll();
    EXPECT_TRUE(client.pending().empty());
    // One live picture brings the audio packet that completes the start. It is not a key frame, so
    // the start can only be using the one held in the buffer.
    feedPicture(false);
    ASSERT_TRUE(client.readReply(reply));
    ASSERT_EQ(reply.status, 200);
    // The semicolon is part of the prefix, so a longer number that begins with the same digits
    // does not match.
    EXPECT_EQ(reply.header("RTP-Info").rfind("url=trackID=1;seq=" + std::to_string(keySequence) + ";", 0), 0u)
        << reply.header("RTP-Info");
    RtspTestClient::Frame frame;
    ASSERT_TRUE(client.readFrame(frame));
    EXPECT_EQ(frame.sequence(), keySequence);
    EXPECT_EQ(frame.nalType(), 5);
}

TEST_F(RtspServerConnectionTest, AudioOnlyPlayerStartsWithoutKeyFrameAndGetsNoVideo) {
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    RtspTestClient::Reply reply;
    ASSERT_TRUE(startPlay(client, "", "RTP/AVP/TCP;interleaved=0-1"));
    const uint16_t audioSequence = packets.audioSequence;
    // Not a key frame, yet enough to start: waiting for one would make no sense for a player
    // without video.
    feedPicture(false);
    ASSERT_TRUE(client.readReply(reply));
    ASSERT_EQ(reply.status, 200);
    // Feeding has already moved the audio clock on by one packet, so 1920 is taken off to get the
    // time of the one sent, 480000. There is no entry for the video track, which was not set up.
    EXPECT_EQ(reply.header("RTP-Info"), "url=trackID=2;seq=" + std::to_string(audioSequence) +
                                            ";rtptime=" + std::to_string(packets.audioTime - 1920));
    for (int i = 0; i < 3; ++i)
        feedPicture(i == 1);
    // Four pictures were fed, so four audio packets are due. One of the pictures was a key frame,
    // which must not reach this player either. Audio uses channel 0 here, so it is the payload
    // type that would give stray video away.
    for (int i = 0; i < 4; ++i) {
        RtspTestClient::Frame frame;
        ASSERT_TRUE(client.readFrame(frame));
        EXPECT_EQ(frame.channel, 0);
        EXPECT_EQ(frame.payloadType(), 97);
    }
}

TEST_F(RtspServerConnectionTest, AudioSetUpOnAStreamWithoutAudioNeverStartsAndIsClosedAtTheFrameLimit) {
    // The description names audio, the stream sends none.
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    LogCapture log;
    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    ASSERT_TRUE(startPlay(client, "RTP/AVP/TCP;interleaved=0-1", "RTP/AVP/TCP;interleaved=2-3"));
    feeder->feed(packets.video(true));
    // The key frame and maxStartFrames - 1 pictures make exactly the permitted number of held
    // frames, and the player must still be waiting. The one fed after the check goes over the
    // limit and closes the connection.
    for (uint32_t i = 0; i < RtspServerConnection::maxStartFrames - 1; ++i)
        feeder->feed(packets.video(false));
    loop.runPasses(5);
    client.poll();
    EXPECT_TRUE(client.pending().empty());
    EXPECT_FALSE(client.ended());
    feeder->feed(packets.video(false));
    EXPECT_TRUE(client.waitForEnd());
    EXPECT_TRUE(client.pending().empty()) << "neither a reply nor media";
    EXPECT_TRUE(log.contains("rtspServerConnection(127.0.0.1) - possible memory leak in message buffer: there is not "
                             "enough number of streams for client"))
        << log.text();
    EXPECT_EQ(ServerContext::instance().liveConnections.at("cam")->getClientCount(), 0u);
}

TEST_F(RtspServerConnectionTest, RangeHoldsTheStartAndEndsTheStream) {
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    LogCapture log;
    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    ASSERT_TRUE(
        startPlay(client, "RTP/AVP/TCP;interleaved=0-1", "RTP/AVP/TCP;interleaved=2-3", "Range: npt=10-20\r\n"));
    // A key frame every 2 s from 0.8 s on; the reply waits for the picture
    // at 10 s.
    int picture = 0;
    // Picture n lies n * 40 ms after the first, so number 250 is at 10 s. The break skips the
    // increment, leaving the number of the picture that released the reply. The bound of 300 only
    // ends a run in which no reply comes.
    for (; picture <= 300; ++picture) {
        feedPicture(picture % 50 == 20);
        loop.runPasses(2);
        client.poll();
        if (!client.pending().empty())
            break;
    }
    EXPECT_EQ(picture, 250);
    RtspTestClient::Reply reply;
    ASSERT_TRUE(client.readReply(reply));
    ASSERT_EQ(reply.status, 200);
    // It starts at the last key frame before 10 s.
    EXPECT_EQ(reply.header("Range"), "npt=8.800-20.000");
    EXPECT_TRUE(log.contains("rtspServerConnection(127.0.0.1) - received range request: 10.000-20.000")) << log.text();
    RtspTestClient::Frame frame;
    ASSERT_TRUE(client.readFrame(frame));
    EXPECT_EQ(frame.nalType(), 5);
    // Picture 220 on the video clock: 900000 + 792000 = 1692000.
    EXPECT_EQ(frame.timestamp(), 900000u + 220 * 3600);

    // The first message beyond 20 s ends the stream and the connection.
    for (++picture; picture <= 501; ++picture)
        feedPicture(picture % 50 == 20);
    EXPECT_TRUE(client.waitForEnd());
    uint32_t lastVideo = 0;
    // The connection has ended, but frames received before that can still be read. The last video
    // timestamp shows where the server really stopped.
    while (client.readFrame(frame, std::chrono::milliseconds(100)))
        if (frame.channel == 0)
            lastVideo = frame.timestamp();
    EXPECT_EQ(lastVideo, 900000u + 500 * 3600);
}

TEST_F(RtspServerConnectionTest, StreamWithoutClockRatesPlaysWithoutDividingByZero) {
    // The rtpmap names a codec without a rate. The lag of a player and the times in reports are
    // worked out by dividing by that rate, so both paths are tried here: a report comes first,
    // then stamped packets.
    const std::string sdp = "v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264\r\n"
                            "a=control:trackID=1\r\n";
    addStream(sdp);
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    ASSERT_TRUE(startPlay(client, "RTP/AVP/TCP;interleaved=0-1", ""));
    feeder->feed(ServedPackets::senderReport(1, packets.videoTime));
    feeder->feed(packets.video(true), 1700000000000000ULL);
    for (int i = 0; i < 60; ++i)
        feeder->feed(packets.video(false), 1700000000000000ULL + 40000 * (i + 1));
    RtspTestClient::Reply reply;
    ASSERT_TRUE(client.readReply(reply));
    EXPECT_EQ(reply.status, 200);
    int frames = 0;
    RtspTestClient::Frame frame;
    // Counts video only, as a report may come in between. One key frame and 60 further pictures
    // make 61.
    while (frames < 61 && client.readFrame(frame, std::chrono::seconds(5)))
        frames += frame.channel == 0 ? 1 : 0;
    EXPECT_EQ(frames, 61) << "nothing held back: without a rate there is no lag";
    EXPECT_EQ(connection(0)->getSlowQueueSize(), 0u);
}

TEST_F(RtspServerConnectionTest, InvalidRangeIsRefused) {
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    // The number has a valid form but is far too large for a position in a stream. startPlay()
    // still returns true, since a connection that was closed for a bad request counts as having
    // handled it.
    ASSERT_TRUE(startPlay(client, "RTP/AVP/TCP;interleaved=0-1", "", "Range: npt=1e300-\r\n"));
    RtspTestClient::Reply reply;
    ASSERT_TRUE(client.readReply(reply));
    EXPECT_EQ(reply.head.rfind("RTSP/1.0 457 Invalid Range\r\n", 0), 0u) << reply.head;
    EXPECT_TRUE(client.waitForEnd());
}

TEST_F(RtspServerConnectionTest, EndOfStreamReachesThePlayerAndClosesIt) {
    addStream(videoSdp);
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(server.getPort()));
    RtspTestClient::Reply reply;
    ASSERT_TRUE(startPlay(client, "RTP/AVP/TCP;interleaved=0-1", ""));
    feeder->feed(packets.video(true));
    feeder->feed(packets.video(false));
    feeder->end();
    // Fed after the end on purpose. The count of two at the bottom shows that the frames before
    // the end were delivered and this one was not.
    feeder->feed(packets.video(false));
    ASSERT_TRUE(client.readReply(reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(client.waitForEnd());
    RtspTestClient::Frame frame;
    int frames = 0;
    while (client.readFrame(frame, std::chrono::milliseconds(100)))
        ++frames;
    EXPECT_EQ(frames, 2);
}

// ---------------------------------------------------------------------------
// Slow players

TEST_F(RtspServerConnectionTest, SlowPlayerIsHeldBackAndResumesAtAKeyFrameWhileAnotherKeepsUp) {
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    LogCapture log;
    RtspTestClient slow(loop);
    RtspTestClient fast(loop);
    ASSERT_TRUE(slow.connect(server.getPort(), 4096));
    ASSERT_TRUE(fast.connect(server.getPort()));
    RtspTestClient::Reply reply;
    // The slow player is started first and is therefore connection 0, the fast one connection 1.
    // They use different channels, so a frame written with the wrong player's channels would be
    // noticed.
    ASSERT_TRUE(startPlay(slow, "RTP/AVP/TCP;interleaved=0-1", "RTP/AVP/TCP;interleaved=2-3"));
    ASSERT_TRUE(startPlay(fast, "RTP/AVP/TCP;interleaved=4-5", "RTP/AVP/TCP;interleaved=6-7"));
    feedPicture(true);
    ASSERT_TRUE(slow.readReply(reply));
    ASSERT_TRUE(fast.readReply(reply));

    std::shared_ptr<RtspServerConnection> slowConnection = connection(0);
    ASSERT_NE(slowConnection, nullptr);
    ASSERT_EQ(slowConnection->getChannel(0).channel, 0);

    // 12 s of stream with big pictures and a key frame every 2 s; the slow
    // player reads nothing, the fast one everything, in order.
    // The stream runs faster than real time here, so the fast player is
    // let drain its output after every picture.
    auto fastConnection = connection(1);
    ASSERT_NE(fastConnection, nullptr);
    // One picture has been fed and the fast player has not read it yet, so counting starts at that
    // number, 1000, and not at the next one.
    uint16_t expectedFast = static_cast<uint16_t>(packets.videoSequence - 1);
    size_t peakQueue = 0;
    for (int picture = 1; picture <= 300; ++picture) {
        // At 20000 bytes and more for each picture, 300 pictures are over 6 MB, far more than a
        // player that reads nothing can take in.
        feedPicture(picture % 50 == 0, 20000);
        ASSERT_TRUE(loop.runUntil([&] {
            fast.poll();
            RtspTestClient::Frame frame;
            // Reads only once at least the four bytes of a header are there, and with no waiting
            // time, so this never blocks the loop that the server needs to send on.
            while (fast.pending().size() >= 4 && fast.readFrame(frame, std::chrono::milliseconds(0))) {
                if (frame.channel == 4) {
                    EXPECT_EQ(frame.sequence(), expectedFast);
                    expectedFast = static_cast<uint16_t>(frame.sequence() + 1);
                }
            }
            // The next picture is fed only when the server has nothing left to send to the fast
            // player. Otherwise it could count as slow too, just because the test feeds faster
            // than real time.
            return fastConnection->getUnsentBytes() == 0;
        }));
        peakQueue = std::max(peakQueue, slowConnection->getSlowQueueSize());
    }
    EXPECT_TRUE(loop.runUntil([&] {
        fast.poll();
        RtspTestClient::Frame frame;
        while (fast.pending().size() >= 4 && fast.readFrame(frame, std::chrono::milliseconds(0))) {
            if (frame.channel == 4) {
                EXPECT_EQ(frame.sequence(), expectedFast);
                expectedFast = static_cast<uint16_t>(frame.sequence() + 1);
            }
        }
        // An empty output on the server side does not mean the client has read everything, so this
        // waits until the next expected number equals the next one to be made.
        return expectedFast == packets.videoSequence;
    })) << "the fast player got every picture";
    EXPECT_GT(peakQueue, 0u) << "video was held back";
    // 100 pictures are two key frame intervals. A queue that was never cut would hold far more by
    // the end of the 300.
    EXPECT_LT(peakQueue, 100u) << "and dropped at key frames";
    EXPECT_TRUE(log.contains("cam - connection too slow, packets dropped")) << log.text().substr(0, 3000);
    EXPECT_LE(slowConnection->getUnsentBytes(), RtspServerConnection::maxUnsentBytes);

    // Reading again: the held video follows, starting at a key frame after
    // the gap, on the slow player's own channels.
    const uint16_t lastSent = static_cast<uint16_t>(packets.videoSequence - 1);
    int videoAfterGap = -1;
    uint16_t previous = 0;
    bool first = true;
    RtspTestClient::Frame frame;
    while (slow.readFrame(frame, std::chrono::seconds(5))) {
        ASSERT_TRUE(frame.channel == 0 || frame.channel == 1 || frame.channel == 2) << int(frame.channel);
        if (frame.channel != 0)
            continue;
        // Looks for the first jump in the sequence numbers and notes the kind of picture after it.
        // The cast makes 65535 followed by 0 count as consecutive. Later jumps are ignored, as
        // videoAfterGap is set by then.
        if (!first && frame.sequence() != static_cast<uint16_t>(previous + 1) && videoAfterGap < 0)
            videoAfterGap = frame.nalType();
        first = false;
        previous = frame.sequence();
        if (previous == lastSent)
            break;
    }
    EXPECT_EQ(videoAfterGap, 5) << "after the dropped video the player resumes at a key frame";
    EXPECT_EQ(previous, lastSent);
}

TEST_F(RtspServerConnectionTest, PlayerThatStopsReadingIsDroppedAtTheOutputBound) {
    // A low bound, so that it is reached after a moderate amount of data. TearDown restores the
    // old value.
    RtspServerConnection::maxUnsentBytes = 512 * 1024;
    addStream();
    ASSERT_TRUE(factory->addLiveAlias("a", 0, true, "cam", false, false));
    LogCapture log;
    RtspTestClient stalled(loop);
    RtspTestClient other(loop);
    ASSERT_TRUE(stalled.connect(server.getPort(), 4096));
    ASSERT_TRUE(other.connect(server.getPort()));
    RtspTestClient::Reply reply;
    ASSERT_TRUE(startPlay(stalled, "RTP/AVP/TCP;interleaved=0-1", "RTP/AVP/TCP;interleaved=2-3"));
    ASSERT_TRUE(startPlay(other, "RTP/AVP/TCP;interleaved=0-1", "RTP/AVP/TCP;interleaved=2-3"));
    auto live = ServerContext::instance().liveConnections.at("cam");
    auto otherConnection = connection(1);
    ASSERT_NE(otherConnection, nullptr);
    // Stops as soon as one of the two clients has left the stream. The limit of 2000 pictures,
    // about 60 MB, only keeps a failing run from going on for good.
    for (int picture = 0; picture < 2000 && live->getClientCount() == 2; ++picture) {
        // Key frames too rarely to drop anything: only the bound helps.
        feedPicture(picture == 0, 30000);
        ASSERT_TRUE(loop.runUntil([&] {
            // The other player keeps emptying its input and never builds up output. It must
            // survive, which shows that the bound applies to each connection by itself and not to
            // the stream.
            other.discard();
            return otherConnection->getUnsentBytes() == 0;
        }));
    }
    EXPECT_EQ(live->getClientCount(), 1u);
    EXPECT_TRUE(log.contains("rtspServerConnection(127.0.0.1) - client does not read: ")) << log.text().substr(0, 3000);
    EXPECT_TRUE(stalled.waitForEnd());
    EXPECT_FALSE(other.ended());
}

} // namespace
