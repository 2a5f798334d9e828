// The RTSP client against a scripted RTSP server on a loopback socket, over
// the real TCP client transport: the exact requests it sends, how it reads
// replies and interleaved frames, and every report it makes.
#include "rtsp/rtspClient.h"

#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "tcp/tcpClient.h"
#include "testSupport/logCapture.h"
#include "testSupport/loopbackServer.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/transportProbe.h"
#include "unit/rtp/rtpTestPackets.h"
#include "utils/md5.h"
#include "utils/stringUtils.h"
#include "utils/timeUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace rtptest;

const std::string kSdpAv =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=camera\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "a=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42c01e;sprop-parameter-sets=Z0LAHtk=,aM4=\r\n"
    "a=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
    "indexdeltalength=3;config=1190\r\n"
    "a=control:stream=1\r\n";

std::string videoOnlySdp(const std::string& control = "stream=0", const std::string& fmtp = "packetization-mode=1") {
    return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=camera\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 " +
           fmtp + "\r\na=control:" + control + "\r\n";
}

const std::string kSdpAudioOnly = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=camera\r\nt=0 0\r\n"
                                  "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                                  "a=control:audio\r\n";

const std::string kPublic = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER\r\n";

Bytes videoKeyFrame(uint16_t sequence = 1, uint32_t timestamp = 9000) {
    Rtp rtp;
    rtp.channel = 0;
    rtp.payloadType = 96;
    rtp.marker = true;
    rtp.sequence = sequence;
    rtp.timestamp = timestamp;
    rtp.payload = kIdr;
    return rtp.frame();
}

Bytes videoSlice(uint16_t sequence, uint32_t timestamp) {
    Rtp rtp;
    rtp.channel = 0;
    rtp.payloadType = 96;
    rtp.marker = true;
    rtp.sequence = sequence;
    rtp.timestamp = timestamp;
    rtp.payload = kSlice;
    return rtp.frame();
}

Bytes audioFrame(uint16_t sequence = 1, uint32_t timestamp = 4800, uint8_t channel = 2, uint8_t payloadType = 97) {
    Rtp rtp;
    rtp.channel = channel;
    rtp.payloadType = payloadType;
    rtp.marker = true;
    rtp.sequence = sequence;
    rtp.timestamp = timestamp;
    // One access unit of four bytes (AU-headers-length 16 bits, size 4).
    rtp.payload = u16(16) + u16(4 << 3) + Bytes("\x21\x10\x04\x60", 4);
    return rtp.frame();
}

Bytes interleaved(uint8_t channel, const Bytes& packet) {
    return Bytes{'$', static_cast<char>(channel)} + u16(static_cast<uint32_t>(packet.size())) + packet;
}

Bytes senderReport(uint8_t channel, uint32_t rtpTimestamp) {
    // NTP time of 2020-01-01, far from now: fine without the clock check.
    Bytes packet = Bytes{static_cast<char>(0x80), static_cast<char>(200)} + u16(6) + u32(0x11223344) +
                   u32(3786825600u) + u32(0) + u32(rtpTimestamp) + u32(10) + u32(1000);
    return interleaved(channel, packet);
}

Bytes bye(uint8_t channel) {
    return interleaved(channel, Bytes{static_cast<char>(0x81), static_cast<char>(203)} + u16(1) + u32(0x11223344));
}

struct Request {
    std::string head;
    std::string body;
    std::string method;
    std::string url;

    // Value of the first header line of that name (case-insensitive).
    std::string header(const std::string& name) const {
        for (const auto& line : splitByString(head, "\r\n")) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string key = line.substr(0, colon);
            std::string wanted = name;
            if (toLower(key) == toLower(wanted)) {
                std::string value = line.substr(colon + 1);
                return trim(value);
            }
        }
        return "";
    }
    int cseq() const { return fromString<int>(header("CSeq")); }
    std::string text() const { return head + body; }
};

std::string reply(int cseq, const std::string& headers = "", const std::string& body = "",
                  const std::string& status = "200 OK") {
    std::string text = "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
    if (!body.empty())
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// Keeps every frame it is given, with what the client stamped on it.
class FrameSink : public CommunicatorBase {
public:
    struct Frame {
        uint8_t channel = 0;
        uint32_t payloadType = 0;
        bool rtp = false;
        bool rtcp = false;
        bool keyFrame = false;
        uint64_t time = 0;
    };

    FrameSink() : CommunicatorBase(0) {}
    std::vector<Frame> frames;

protected:
    void onInterleavedMessage(const InterleavedMessageContainer& container, const std::shared_ptr<UserData>&) override {
        const auto& m = *container.message;
        frames.push_back(
            {m.GetChannel(), m.GetPayloadType(), m.IsRtp(), m.IsRtcp(), m.IsKeyFrame(), container.info.time});
    }
};

class RtspClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    std::string sourceUrl(const std::string& path = "/cam/main?profile=1", const std::string& credentials = "") {
        return "rtsp://" + credentials + "localhost:" + std::to_string(server.port()) + path;
    }

    // The pipeline an owner builds: transport and client linked both ways,
    // a consumer linked to the client, the test listening to both.
    void make(const std::string& url, const std::string& user = "", const std::string& password = "",
              const std::string& media = "av") {
        session = std::make_shared<RtspSessionInfo>();
        transport = std::make_shared<TcpClient>("127.0.0.1", unsigned(server.port()));
        client = std::make_shared<RtspClient>(url, 0, 0, user, password, media, false, session);
        wire();
    }

    void wire() {
        transport->addLink(client, nullptr, true, true);
        client->setDefaultLink(transport, nullptr, true, true);
        client->addLink(sink, nullptr, true, true);
        client->addListener(events);
        transport->addListener(events);
    }

    // The next request the server received, whole (head and body).
    Request nextRequest() {
        Request request;
        bool complete = server.waitForConnections(1) && server.readUntil(0, [&](const std::string& data) {
            const size_t end = data.find("\r\n\r\n", consumed);
            if (end == std::string::npos)
                return false;
            request.head = data.substr(consumed, end + 4 - consumed);
            const size_t length = fromString<unsigned>(request.header("Content-Length"));
            return data.size() >= end + 4 + length;
        });
        EXPECT_TRUE(complete) << "no whole request; received: "
                              << (server.connectionCount() ? server.peer(0).data : "");
        if (!complete)
            return request;
        const size_t length = fromString<unsigned>(request.header("Content-Length"));
        request.body = server.peer(0).data.substr(consumed + request.head.size(), length);
        consumed += request.head.size() + length;
        auto words = splitByChar(request.head, ' ', 3);
        if (words.size() >= 2) {
            request.method = words[0];
            request.url = words[1];
        }
        return request;
    }

    void send(const std::string& bytes) { ASSERT_TRUE(server.send(0, bytes)); }

    // Nothing more arrives for a few passes of the loop.
    bool serverQuiet() {
        loop.runPasses(20);
        server.poll();
        return server.connectionCount() == 0 || server.peer(0).data.size() == consumed;
    }

    bool waitForEvent(unsigned type) {
        return loop.runUntil([&] { return events->count(type) > 0; });
    }

    // OPTIONS, DESCRIBE and the SETUPs of `sdp`, answered with 200.
    void handshake(const std::string& sdp = kSdpAv, const std::string& describeHeaders = "") {
        Request options = nextRequest();
        ASSERT_EQ(options.method, "OPTIONS");
        send(reply(options.cseq(), kPublic));
        Request describe = nextRequest();
        ASSERT_EQ(describe.method, "DESCRIBE");
        send(reply(describe.cseq(), describeHeaders + "Content-Type: application/sdp\r\n", sdp));
        Request setup = nextRequest();
        ASSERT_EQ(setup.method, "SETUP");
        send(reply(setup.cseq(), "Session: 12345678;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;"
                                 "ssrc=AABBCCDD;mode=\"PLAY\"\r\n"));
        if (sdp.find("m=video") != std::string::npos && sdp.find("m=audio") != std::string::npos) {
            Request audio = nextRequest();
            ASSERT_EQ(audio.method, "SETUP");
            send(reply(audio.cseq(), "Session: 12345678\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"));
        }
        ASSERT_TRUE(waitForEvent(StreamReady));
    }

    void handshakeAndPlay(const std::string& sdp = kSdpAv) {
        handshake(sdp);
        Request play = nextRequest();
        ASSERT_EQ(play.method, "PLAY");
        send(reply(play.cseq(), "Session: 12345678\r\nRange: npt=0.000-\r\n"));
    }

    TestEventLoop loop;
    LoopbackServer server{loop};
    size_t consumed = 0;
    std::shared_ptr<RtspSessionInfo> session;
    std::shared_ptr<TcpClient> transport;
    std::shared_ptr<RtspClient> client;
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    std::shared_ptr<FrameSink> sink = std::make_shared<FrameSink>();
};

TEST_F(RtspClientTest, HandshakeRequestsArePreciselyFormed) {
    make(sourceUrl());
    client->play();

    Request options = nextRequest();
    EXPECT_EQ(options.text(), "OPTIONS rtsp://127.0.0.1/cam/main?profile=1 RTSP/1.0\r\n"
                              "CSeq: 1\r\n"
                              "User-Agent: Tarnvik Media Server\r\n\r\n");
    send(reply(1, kPublic));

    Request describe = nextRequest();
    EXPECT_EQ(describe.text(), "DESCRIBE rtsp://127.0.0.1/cam/main?profile=1 RTSP/1.0\r\n"
                               "Accept: application/sdp\r\n"
                               "CSeq: 2\r\n"
                               "User-Agent: Tarnvik Media Server\r\n"
                               "Blocksize: 65535\r\n\r\n");
    send(reply(2, "Content-Base: rtsp://127.0.0.1/cam/main/\r\n", kSdpAv));

    Request video = nextRequest();
    EXPECT_EQ(video.text(), "SETUP rtsp://127.0.0.1/cam/main/stream=0 RTSP/1.0\r\n"
                            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
                            "CSeq: 3\r\n"
                            "User-Agent: Tarnvik Media Server\r\n"
                            "Blocksize: 65535\r\n\r\n");
    send(reply(3, "Session:  Ab12Cd;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1A2B3C4D\r\n"));

    Request audio = nextRequest();
    EXPECT_EQ(audio.text(), "SETUP rtsp://127.0.0.1/cam/main/stream=1 RTSP/1.0\r\n"
                            "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"
                            "CSeq: 4\r\n"
                            "User-Agent: Tarnvik Media Server\r\n"
                            "Session: Ab12Cd\r\n"
                            "Blocksize: 65535\r\n\r\n");
    EXPECT_EQ(events->count(StreamReady), 0u);
    send(reply(4, "Session: Ab12Cd\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=5E6F7A8B\r\n"));

    Request play = nextRequest();
    // On the session's aggregate control URL: the base, "a=control:*".
    EXPECT_EQ(play.text(), "PLAY rtsp://127.0.0.1/cam/main/ RTSP/1.0\r\n"
                           "Range: npt=0.000-\r\n"
                           "CSeq: 5\r\n"
                           "User-Agent: Tarnvik Media Server\r\n"
                           "Session: Ab12Cd\r\n"
                           "Blocksize: 65535\r\n\r\n");
    ASSERT_EQ(events->count(StreamReady), 1u);
    EXPECT_EQ(events->events.size(), 1u);
    EXPECT_EQ(session->GetSession(), "Ab12Cd");
    EXPECT_EQ(session->GetVideoSsrc(), "1a2b3c4d");
    EXPECT_EQ(session->GetAudioSsrc(), "5e6f7a8b");
    // The kept description names each medium by its control path.
    ASSERT_TRUE(session->GetSdp());
    EXPECT_EQ(session->GetSdp()->GetControl(MediaTypeVideo), "stream=0");

    send(reply(5, "Session: Ab12Cd\r\nRange: npt=12.5-\r\n"));
    client->renewStream();
    Request renew = nextRequest();
    EXPECT_EQ(renew.text(), "SET_PARAMETER rtsp://127.0.0.1/cam/main/ RTSP/1.0\r\n"
                            "CSeq: 6\r\n"
                            "User-Agent: Tarnvik Media Server\r\n"
                            "Session: Ab12Cd\r\n"
                            "Content-Type: text/parameters\r\n"
                            "Content-Length: 19\r\n\r\n"
                            "Renew-Stream: yes\r\n");
    EXPECT_EQ(client->getRangeStart(), 12500000u);
    EXPECT_EQ(client->getRangeEnd(), 0u);
}

TEST_F(RtspClientTest, FramesAreStampedCountedAndPassedOn) {
    make(sourceUrl());
    client->play();
    handshakeAndPlay();

    // A reply and frames in one chunk, a frame split across two chunks.
    const Bytes key = videoKeyFrame(1, 9000);
    send(reply(6) + key + senderReport(1, 9000) + audioFrame(1, 4800) + key.substr(0, 7));
    send(key.substr(7) + videoSlice(2, 12000) + senderReport(3, 4800) + audioFrame(2, 5824));
    ASSERT_TRUE(loop.runUntil([&] { return sink->frames.size() == 7; }));

    const auto& f = sink->frames;
    EXPECT_TRUE(f[0].rtp && f[0].keyFrame && f[0].channel == 0);
    EXPECT_TRUE(f[1].rtcp && f[1].channel == 1);
    EXPECT_TRUE(f[2].rtp && f[2].channel == 2 && f[2].payloadType == 97);
    EXPECT_TRUE(f[3].keyFrame);
    EXPECT_FALSE(f[4].keyFrame);
    // Media get their wall-clock time from the RTP clock; RTCP none.
    EXPECT_GT(f[0].time, 0u);
    EXPECT_EQ(f[1].time, 0u);
    EXPECT_EQ(f[4].time - f[3].time, 3000u * 1000000u / 90000u);

    const StreamStatistics stats = client->getStatistics();
    EXPECT_EQ(stats.keyframeCount, 2u);
    EXPECT_EQ(stats.videoPacketCount, 3u);
    EXPECT_EQ(stats.audioPacketCount, 2u);
    EXPECT_EQ(stats.videoRtcpCount, 1u);
    EXPECT_EQ(stats.audioRtcpCount, 1u);
    EXPECT_EQ(stats.restartCount, 0u);
    EXPECT_EQ(events->events.size(), 1u); // StreamReady only
}

TEST_F(RtspClientTest, DigestChallengeIsAnsweredOnceAndKeptForLaterRequests) {
    make(sourceUrl("/cam/main?profile=1", "ignored:ignored@"), "admin", "se:cret");
    client->play();

    // No credentials before the server asks for them.
    Request first = nextRequest();
    EXPECT_EQ(first.cseq(), 1);
    EXPECT_EQ(first.header("Authorization"), "");
    // Basic offered first, Digest second: the client answers Digest.
    send(reply(1,
               "WWW-Authenticate: Basic realm=\"cam\"\r\n"
               "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc123\"\r\n",
               "", "401 Unauthorized"));

    Request second = nextRequest();
    EXPECT_EQ(second.method, "OPTIONS");
    EXPECT_EQ(second.cseq(), 2);
    const std::string ha1 = md5Hex("admin:cam:se:cret");
    const std::string expected = md5Hex(ha1 + ":abc123:" + md5Hex("OPTIONS:/cam/main?profile=1"));
    EXPECT_EQ(second.header("Authorization"), "Digest username=\"admin\",realm=\"cam\",nonce=\"abc123\","
                                              "uri=\"/cam/main?profile=1\",response=\"" +
                                                  expected + "\"");
    send(reply(2, kPublic));

    Request describe = nextRequest();
    EXPECT_EQ(describe.cseq(), 3);
    EXPECT_NE(describe.header("Authorization").find("Digest username=\"admin\""), std::string::npos);
    EXPECT_EQ(describe.text().find("ignored"), std::string::npos);
}

TEST_F(RtspClientTest, BasicChallengeIsAnsweredWithTheCredentials) {
    make(sourceUrl(), "user", "pass");
    client->play();
    nextRequest();
    send(reply(1, "WWW-Authenticate: Basic realm=\"cam\"\r\n", "", "401 Unauthorized"));
    Request again = nextRequest();
    EXPECT_EQ(again.header("Authorization"), "Basic dXNlcjpwYXNz");
}

// Replies that end the session, with the code the report carries.
struct StopCase {
    const char* name;
    int failingStep; // 0 OPTIONS, 1 DESCRIBE
    const char* status;
    int code;
    bool secondChallenge;
};

class RtspClientStopTest : public RtspClientTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RtspClientStopTest, RefusedRequestStopsWithTheReplyStatus) {
    const StopCase& c = GetParam();
    make(sourceUrl(), "user", "wrong");
    client->play();
    Request request = nextRequest();
    if (c.failingStep == 1) {
        send(reply(request.cseq(), kPublic));
        request = nextRequest();
    }
    if (c.secondChallenge) {
        send(reply(request.cseq(), "WWW-Authenticate: Basic realm=\"x\"\r\n", "", "401 Unauthorized"));
        request = nextRequest();
        EXPECT_FALSE(request.header("Authorization").empty());
    }
    const std::string failing = reply(request.cseq(), "WWW-Authenticate: Basic realm=\"x\"\r\n", "", c.status);
    send(failing);
    ASSERT_TRUE(waitForEvent(Stopped));
    const RecordedEvent* stopped = events->first(Stopped);
    EXPECT_EQ(stopped->message, "rtspClient - communication error:\n" + failing);
    EXPECT_TRUE(stopped->hasError);
    EXPECT_EQ(stopped->code, c.code);
    EXPECT_TRUE(client->isStopped());
    EXPECT_TRUE(serverQuiet());
}

INSTANTIATE_TEST_SUITE_P(Replies, RtspClientStopTest,
                         ::testing::Values(StopCase{"SecondUnauthorized", 0, "401 Unauthorized", 401, true},
                                           StopCase{"DescribeNotFound", 1, "404 Not Found", 404, false},
                                           StopCase{"OptionsServerError", 0, "503 Service Unavailable", 503, false},
                                           StopCase{"StatusNotANumber", 1, "OK", 500, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the server says it starts: the range of its PLAY reply, none when
// the header is missing, in another form or does not parse.
struct RangeCase {
    const char* name;
    std::string header; // the Range line, "" for none
    uint64_t start;
    uint64_t end;
};

class RtspClientRangeTest : public RtspClientTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RtspClientRangeTest, PlayReplyRangeIsKeptWhenItParses) {
    const RangeCase& c = GetParam();
    make(sourceUrl());
    client->play();
    handshake();
    Request play = nextRequest();
    ASSERT_EQ(play.method, "PLAY");
    // A frame right behind the reply: once it is through, so is the reply.
    send(reply(play.cseq(), "Session: 12345678\r\n" + c.header) + videoKeyFrame(1, 9000));
    ASSERT_TRUE(loop.runUntil([&] { return sink->frames.size() == 1; }));
    EXPECT_EQ(client->getRangeStart(), c.start);
    EXPECT_EQ(client->getRangeEnd(), c.end);
    EXPECT_FALSE(client->isStopped());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RtspClientRangeTest,
    ::testing::Values(RangeCase{"StartAndEnd", "Range: npt=1.195-2.500\r\n", 1195000, 2500000},
                      RangeCase{"StartOnly", "range:npt=12.5-;time=19970123T143720Z\r\n", 12500000, 0},
                      RangeCase{"Now", "Range: npt=now-\r\n", 0, 0}, RangeCase{"None", "", 0, 0},
                      RangeCase{"ClockForm", "Range: clock=19961108T142300Z-19961108T143520Z\r\n", 0, 0},
                      RangeCase{"EndBeyondAnyTime", "Range: npt=3-1e400\r\n", 0, 0},
                      RangeCase{"NotANumber", "Range: npt=nan-inf\r\n", 0, 0},
                      RangeCase{"EndOnly", "Range: npt=-5\r\n", 0, 5000000},
                      RangeCase{"LongDigitRun", "Range: npt=" + std::string(400, '9') + "-\r\n", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Which SETUPs the client sends for the media asked for and described.
struct MediaCase {
    const char* name;
    const char* media;
    std::string sdp;
    std::vector<std::string> transports; // one per SETUP, in order
    const char* error;                   // Error instead of StreamReady
};

class RtspClientMediaTest : public RtspClientTest, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(RtspClientMediaTest, SetsUpTheMediaAskedForThatTheSourceHas) {
    const MediaCase& c = GetParam();
    make(sourceUrl(), "", "", c.media);
    client->play();
    Request options = nextRequest();
    send(reply(options.cseq(), kPublic));
    Request describe = nextRequest();
    send(reply(describe.cseq(), "", c.sdp));
    for (const auto& transport : c.transports) {
        Request setup = nextRequest();
        ASSERT_EQ(setup.method, "SETUP");
        EXPECT_EQ(setup.header("Transport"), transport);
        send(reply(setup.cseq(), "Session: 1\r\n"));
    }
    if (c.error) {
        ASSERT_TRUE(waitForEvent(Error));
        EXPECT_EQ(events->first(Error)->message, c.error);
        EXPECT_TRUE(serverQuiet());
        EXPECT_EQ(events->count(StreamReady), 0u);
    } else {
        ASSERT_TRUE(waitForEvent(StreamReady));
        EXPECT_EQ(nextRequest().method, "PLAY");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Media, RtspClientMediaTest,
    ::testing::Values(
        MediaCase{"BothOfBoth",
                  "av",
                  kSdpAv,
                  {"RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3"},
                  nullptr},
        MediaCase{"AudioOfBoth", "audio", kSdpAv, {"RTP/AVP/TCP;unicast;interleaved=2-3"}, nullptr},
        MediaCase{"VideoOfBoth", "video", kSdpAv, {"RTP/AVP/TCP;unicast;interleaved=0-1"}, nullptr},
        MediaCase{"BothOfVideoOnly", "av", videoOnlySdp(), {"RTP/AVP/TCP;unicast;interleaved=0-1"}, nullptr},
        MediaCase{"BothOfAudioOnly", "av", kSdpAudioOnly, {"RTP/AVP/TCP;unicast;interleaved=2-3"}, nullptr},
        MediaCase{"NoPacketizationMode",
                  "av",
                  videoOnlySdp("stream=0", "profile-level-id=42c01e"),
                  {"RTP/AVP/TCP;unicast;interleaved=0-1"},
                  nullptr},
        MediaCase{"PacketizationModeTwo",
                  "av",
                  videoOnlySdp("stream=0", "packetization-mode=2"),
                  {},
                  "rtspClient - unsupported packetization mode"},
        MediaCase{"VideoOfAudioOnly", "video", kSdpAudioOnly, {}, "rtspClient - no stream found, allowed types: video"},
        MediaCase{"UnknownMedia", "both", kSdpAv, {}, "rtspClient - no stream found, allowed types: "},
        MediaCase{"EmptyDescription", "av", "", {}, "rtspClient - sdp not received"}),
    [](const auto& info) { return std::string(info.param.name); });

// The URL of the video SETUP for a control and the DESCRIBE reply's base.
struct ControlCase {
    const char* name;
    const char* contentBase; // "" = no Content-Base header
    const char* control;
    const char* setupUrl; // {port} stands for the server's port
};

class RtspClientControlTest : public RtspClientTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(RtspClientControlTest, ControlIsResolvedAgainstTheBase) {
    const ControlCase& c = GetParam();
    make(sourceUrl("/cam/main?profile=1", "user:pw@"), "user", "pw", "video");
    client->play();
    send(reply(nextRequest().cseq(), kPublic));
    const std::string base = *c.contentBase ? std::string("Content-Base: ") + c.contentBase + "\r\n" : "";
    send(reply(nextRequest().cseq(), base, videoOnlySdp(c.control)));
    Request setup = nextRequest();
    EXPECT_EQ(setup.url, replaceAll(c.setupUrl, "{port}", std::to_string(server.port())));
}

INSTANTIATE_TEST_SUITE_P(
    Controls, RtspClientControlTest,
    ::testing::Values(
        ControlCase{"RelativeUnderBaseWithSlash", "rtsp://127.0.0.1/cam/main/", "trackID=1",
                    "rtsp://127.0.0.1/cam/main/trackID=1"},
        ControlCase{"RelativeUnderBaseWithoutSlash", "rtsp://127.0.0.1/cam/main", "trackID=1",
                    "rtsp://127.0.0.1/cam/main/trackID=1"},
        ControlCase{"RelativeWithoutBase", "", "stream=0", "rtsp://localhost:{port}/cam/main/stream=0"},
        ControlCase{"DotSegments", "rtsp://127.0.0.1/cam/main/", "../other/./v", "rtsp://127.0.0.1/cam/other/v"},
        ControlCase{"AbsolutePath", "rtsp://127.0.0.1/cam/main/", "/video/1", "rtsp://127.0.0.1/video/1"},
        ControlCase{"AbsoluteUrlLosesCredentials", "", "rtsp://u:p@10.0.0.5:8554/cam/track1?x=1",
                    "rtsp://10.0.0.5:8554/cam/track1?x=1"},
        ControlCase{"Aggregate", "rtsp://127.0.0.1/cam/main/", "*", "rtsp://127.0.0.1/cam/main/"},
        ControlCase{"BaseCredentialsDropped", "rtsp://a:b@127.0.0.1/cam/", "v", "rtsp://127.0.0.1/cam/v"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where PLAY, the keep-alive and the key-frame request go for a DESCRIBE
// reply: its base headers and the description's session-level control.
struct AggregateCase {
    const char* name;
    const char* headers;        // extra header lines of the DESCRIBE reply
    const char* sessionControl; // "" = no session-level a=control
    const char* sessionUrl;     // {port} stands for the server's port
};

class RtspClientAggregateTest : public RtspClientTest, public ::testing::WithParamInterface<AggregateCase> {};

TEST_P(RtspClientAggregateTest, SessionRequestsGoToTheAggregateControlUrl) {
    const AggregateCase& c = GetParam();
    make(sourceUrl("/cam/main?profile=1&audio=1", "user:pw@"), "", "", "video");
    client->setKeepAliveIntervalMs(100);
    client->play();
    std::string sdp = videoOnlySdp();
    if (*c.sessionControl)
        sdp.insert(sdp.find("m=video"), std::string("a=control:") + c.sessionControl + "\r\n");
    const std::string expected = replaceAll(c.sessionUrl, "{port}", std::to_string(server.port()));
    Request options = nextRequest();
    EXPECT_EQ(options.url, "rtsp://127.0.0.1/cam/main?profile=1&audio=1");
    send(reply(options.cseq(), kPublic));
    Request describe = nextRequest();
    EXPECT_EQ(describe.url, "rtsp://127.0.0.1/cam/main?profile=1&audio=1");
    send(reply(describe.cseq(), replaceAll(c.headers, "{port}", std::to_string(server.port())), sdp));
    Request setup = nextRequest();
    send(reply(setup.cseq(), "Session: 1\r\n"));
    Request play = nextRequest();
    EXPECT_EQ(play.method, "PLAY");
    EXPECT_EQ(play.url, expected);
    send(reply(play.cseq(), "Session: 1\r\n"));
    client->renewStream();
    Request renew = nextRequest();
    EXPECT_EQ(renew.method, "SET_PARAMETER");
    EXPECT_EQ(renew.url, expected);
    send(reply(renew.cseq(), "Session: 1\r\n"));
    uint16_t sequence = 1;
    ASSERT_TRUE(server.readUntil(0, [&](const std::string& data) {
        send(videoSlice(sequence, 3000u * sequence));
        ++sequence;
        return data.find("GET_PARAMETER", consumed) != std::string::npos;
    }));
    Request keepAlive = nextRequest();
    EXPECT_EQ(keepAlive.method, "GET_PARAMETER");
    EXPECT_EQ(keepAlive.url, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RtspClientAggregateTest,
    ::testing::Values(
        AggregateCase{"NoBaseKeepsTheRequestUrl", "", "", "rtsp://127.0.0.1/cam/main?profile=1&audio=1"},
        AggregateCase{"NoBaseWithStar", "", "*", "rtsp://127.0.0.1/cam/main?profile=1&audio=1"},
        AggregateCase{"BaseWithSlash", "Content-Base: rtsp://127.0.0.1:{port}/cam/main/\r\n", "*",
                      "rtsp://127.0.0.1:{port}/cam/main/"},
        AggregateCase{"BaseWithoutSlash", "Content-Base: rtsp://127.0.0.1:{port}/cam/main\r\n", "",
                      "rtsp://127.0.0.1:{port}/cam/main"},
        AggregateCase{"BaseWithQuery", "Content-Base: rtsp://127.0.0.1/cam/main?profile=1&audio=1\r\n", "*",
                      "rtsp://127.0.0.1/cam/main?profile=1&audio=1"},
        AggregateCase{"ContentLocation", "Content-Location: rtsp://127.0.0.1/cam/loc/\r\n", "*",
                      "rtsp://127.0.0.1/cam/loc/"},
        AggregateCase{"AbsoluteSessionControl", "Content-Base: rtsp://127.0.0.1/cam/main/\r\n",
                      "rtsp://10.0.0.5:8554/session/aggregate", "rtsp://10.0.0.5:8554/session/aggregate"},
        AggregateCase{"RelativeSessionControl", "Content-Base: rtsp://127.0.0.1/cam/main/\r\n", "all",
                      "rtsp://127.0.0.1/cam/main/"},
        AggregateCase{"CredentialsDropped", "Content-Base: rtsp://user:pw@127.0.0.1/cam/main/\r\n", "*",
                      "rtsp://127.0.0.1/cam/main/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RtspClientTest, KeptDescriptionNamesAbsoluteControlsByTheirPath) {
    make(sourceUrl(), "", "", "video");
    client->play();
    send(reply(nextRequest().cseq(), kPublic));
    send(reply(nextRequest().cseq(), "", videoOnlySdp("rtsp://10.0.0.5:8554/cam/track1?x=1")));
    nextRequest();
    ASSERT_TRUE(session->GetSdp());
    EXPECT_EQ(session->GetSdp()->GetControl(MediaTypeVideo), "/cam/track1?x=1");
    EXPECT_NE(session->GetSdp()->GetText().find("a=control:/cam/track1?x=1\r\n"), std::string::npos);
}

TEST_F(RtspClientTest, OptionsWithoutPublicListRefusesNothing) {
    make(sourceUrl());
    client->play();
    send(reply(nextRequest().cseq()));
    EXPECT_EQ(nextRequest().method, "DESCRIBE");
}

TEST_F(RtspClientTest, MethodsMissingFromThePublicListAreNotSent) {
    make(sourceUrl());
    // Long enough that a loaded machine gets the first media to the client
    // within one interval of the set-up.
    constexpr int kIntervalMs = 300;
    client->setKeepAliveIntervalMs(kIntervalMs);
    client->play();
    send(reply(nextRequest().cseq(), "Public: OPTIONS, DESCRIBE, SETUP, PLAY\r\n"));
    send(reply(nextRequest().cseq(), "", videoOnlySdp()));
    send(reply(nextRequest().cseq(), "Session: 1\r\n"));
    send(reply(nextRequest().cseq()));
    // Media keep the session alive without GET_PARAMETER over several
    // intervals, and no timeout is reported while they flow; SET_PARAMETER
    // is not offered either.
    uint16_t sequence = 1;
    send(videoSlice(sequence, 3000u * sequence));
    client->renewStream();
    const auto flowUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * kIntervalMs);
    ASSERT_TRUE(loop.runUntil([&] {
        ++sequence;
        send(videoSlice(sequence, 3000u * sequence));
        return sink->frames.size() > 200 && std::chrono::steady_clock::now() > flowUntil;
    }));
    EXPECT_TRUE(serverQuiet());
    EXPECT_EQ(events->count(Warning), 0u);
}

TEST_F(RtspClientTest, KeepAliveAsksWhileMediaFlowAndWarnsWhenTheyStop) {
    make(sourceUrl());
    client->setKeepAliveIntervalMs(100);
    client->play();
    handshakeAndPlay(videoOnlySdp());

    uint16_t sequence = 1;
    Request keepAlive;
    ASSERT_TRUE(server.readUntil(0, [&](const std::string& data) {
        send(videoSlice(sequence, 3000u * sequence));
        ++sequence;
        return data.find("GET_PARAMETER", consumed) != std::string::npos;
    }));
    keepAlive = nextRequest();
    EXPECT_EQ(keepAlive.text(), "GET_PARAMETER rtsp://127.0.0.1/cam/main?profile=1 RTSP/1.0\r\n"
                                "CSeq: " +
                                    std::to_string(keepAlive.cseq()) +
                                    "\r\n"
                                    "Session: 12345678\r\n"
                                    "User-Agent: Tarnvik Media Server\r\n\r\n");
    send(reply(keepAlive.cseq()));
    EXPECT_EQ(events->count(Warning), 0u);

    // No media for a whole interval: the next tick reports it, and again.
    ASSERT_TRUE(loop.runUntil([&] { return events->count(Warning) >= 2; }));
    EXPECT_EQ(events->first(Warning)->message, "rtspClient - connection timeout");
    EXPECT_EQ(events->first(Warning)->code, 500);
}

TEST_F(RtspClientTest, ConnectOnlyRunsTheHandshakeWithoutPlay) {
    make(sourceUrl());
    client->connect();
    handshake();
    EXPECT_TRUE(serverQuiet());
    client->play();
    Request play = nextRequest();
    EXPECT_EQ(play.method, "PLAY");
    EXPECT_EQ(play.cseq(), 5);
}

TEST_F(RtspClientTest, KeyFrameRequestDuringTheHandshakeWaitsForItsEnd) {
    make(sourceUrl());
    client->play();
    Request options = nextRequest();
    client->renewStream();
    send(reply(options.cseq(), kPublic));
    Request describe = nextRequest();
    client->renewStream();
    send(reply(describe.cseq(), "", videoOnlySdp()));
    send(reply(nextRequest().cseq(), "Session: 1\r\n"));
    Request play = nextRequest();
    ASSERT_EQ(play.method, "PLAY");
    client->renewStream();
    EXPECT_TRUE(serverQuiet());
    send(reply(play.cseq()));
    Request renew = nextRequest();
    EXPECT_EQ(renew.method, "SET_PARAMETER");
    EXPECT_TRUE(serverQuiet());
}

// A server that does not know "Renew-Stream" answers with an error: the
// session goes on, and no key frame is asked of it again.
class RtspClientRefusedRenew : public RtspClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RtspClientRefusedRenew, IsRememberedAndTheStreamGoesOn) {
    make(sourceUrl());
    client->play();
    handshakeAndPlay(videoOnlySdp());
    client->renewStream();
    Request renew = nextRequest();
    ASSERT_EQ(renew.method, "SET_PARAMETER");
    send(reply(renew.cseq(), "", "", GetParam()) + videoKeyFrame(1, 9000));
    ASSERT_TRUE(loop.runUntil([&] { return sink->frames.size() == 1; }));
    EXPECT_TRUE(client->isRenewRefused());
    EXPECT_FALSE(client->isStopped());
    client->renewStream();
    send(videoSlice(2, 12600));
    ASSERT_TRUE(loop.runUntil([&] { return sink->frames.size() == 2; }));
    EXPECT_TRUE(serverQuiet());
    EXPECT_EQ(events->count(Stopped) + events->count(Error) + events->count(Warning), 0u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, RtspClientRefusedRenew,
                         ::testing::Values("451 Parameter Not Understood", "405 Method Not Allowed",
                                           "501 Not Implemented"));

TEST_F(RtspClientTest, ByeOfEveryMediumEndsTheStream) {
    make(sourceUrl());
    client->play();
    handshakeAndPlay();
    send(videoKeyFrame() + bye(1));
    loop.runPasses(20);
    EXPECT_EQ(events->count(Stopped), 0u);
    send(bye(3) + videoKeyFrame(2, 9000));
    ASSERT_TRUE(waitForEvent(Stopped));
    const RecordedEvent* stopped = events->first(Stopped);
    EXPECT_EQ(stopped->message, "rtspClient - stream end notification received");
    EXPECT_FALSE(stopped->hasError);
    // The BYE frames were passed on; nothing after the last one.
    ASSERT_EQ(sink->frames.size(), 3u);
    EXPECT_TRUE(sink->frames[2].rtcp);
}

TEST_F(RtspClientTest, OneByeEndsASingleMediumStream) {
    make(sourceUrl());
    client->play();
    handshakeAndPlay(videoOnlySdp());
    send(bye(1));
    ASSERT_TRUE(waitForEvent(Stopped));
}

TEST_F(RtspClientTest, FrameBeforeTheDescriptionIsAnError) {
    make(sourceUrl());
    client->play();
    nextRequest();
    send(videoKeyFrame());
    ASSERT_TRUE(waitForEvent(Error));
    EXPECT_EQ(events->first(Error)->message, "rtspClient - invalid input data: no sdp found");
    send(reply(1, kPublic));
    EXPECT_TRUE(serverQuiet());
    EXPECT_EQ(events->events.size(), 1u);
}

TEST_F(RtspClientTest, FrameOfAnUndescribedMedium) {
    make(sourceUrl());
    client->play();
    handshakeAndPlay(videoOnlySdp());
    // An RTCP sender report on the audio RTP channel reads as payload type 72
    // and is skipped; any other payload type there is an error.
    send(interleaved(2, senderReport(3, 1).substr(4)) + videoKeyFrame());
    ASSERT_TRUE(loop.runUntil([&] { return sink->frames.size() == 1; }));
    EXPECT_EQ(events->count(Error), 0u);
    send(audioFrame(1, 4800, 2, 97) + videoKeyFrame(2, 9000));
    ASSERT_TRUE(waitForEvent(Error));
    EXPECT_EQ(events->first(Error)->message, "rtspClient - invalid input data: invalid channel or pt");
    EXPECT_EQ(sink->frames.size(), 1u);
}

TEST_F(RtspClientTest, WrongPayloadTypeIsAnError) {
    make(sourceUrl());
    client->play();
    handshakeAndPlay(videoOnlySdp());
    Rtp rtp;
    rtp.payloadType = 100;
    rtp.payload = kIdr;
    send(rtp.frame());
    ASSERT_TRUE(waitForEvent(Error));
    EXPECT_EQ(events->first(Error)->message, "rtspClient - invalid input data: invalid channel or pt");
}

// B-frames: a timestamp behind the previous one is delivered with its
// earlier time and the stream goes on.
TEST_F(RtspClientTest, ReorderedTimestampsAreDeliveredWithTheirTimes) {
    make(sourceUrl());
    client->play();
    handshakeAndPlay(videoOnlySdp());
    send(videoKeyFrame(1, 90000) + videoSlice(2, 97200) + videoSlice(3, 93600));
    ASSERT_TRUE(loop.runUntil([&] { return sink->frames.size() == 3; }));
    EXPECT_EQ(events->count(Error), 0u);
    EXPECT_FALSE(client->isStopped());
    const auto& frames = sink->frames;
    EXPECT_EQ(static_cast<int64_t>(frames[1].time - frames[0].time), 80000);
    EXPECT_EQ(static_cast<int64_t>(frames[2].time - frames[0].time), 40000);
}

// Hostile servers: the client reports once, stops reading and never grows.
struct HostileCase {
    const char* name;
    std::vector<std::string> chunks;
    unsigned type;
    const char* message;
};

class RtspClientHostileTest : public RtspClientTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(RtspClientHostileTest, ReportsOnceAndStopsReading) {
    const HostileCase& c = GetParam();
    make(sourceUrl());
    client->play();
    nextRequest();
    for (const auto& chunk : c.chunks)
        send(chunk);
    ASSERT_TRUE(waitForEvent(c.type));
    EXPECT_EQ(events->first(c.type)->message, c.message);
    EXPECT_TRUE(client->isStopped());
    // More of the same is ignored.
    for (int i = 0; i < 3; ++i)
        send(std::string(4000, 'R'));
    loop.runPasses(20);
    EXPECT_EQ(events->events.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RtspClientHostileTest,
    ::testing::Values(HostileCase{"HugeContentLength",
                                  {"RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 2000000000\r\n\r\n",
                                   std::string(6000, 'x'), std::string(6000, 'y')},
                                  Error,
                                  "rtspClient - invalid input data"},
                      HostileCase{"EndlessHead",
                                  {"RTSP/1.0 200 OK\r\n", std::string(12000, 'h')},
                                  Error,
                                  "rtspClient - invalid input data"},
                      HostileCase{"BinaryGarbage",
                                  {std::string("\x00\xff\x13\x37garbage", 11)},
                                  Warning,
                                  "rtspClient - unknown message type: message - [binary]"},
                      HostileCase{"TextThatIsNoReply",
                                  {"HTTP/1.1 200 OK\r\n\r\n"},
                                  Warning,
                                  "rtspClient - unknown message type: message - HTTP/1.1 200 OK\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RtspClientTest, RepliesWithoutCSeqAreTakenInOrder) {
    make(sourceUrl());
    client->play();
    nextRequest();
    send("RTSP/1.0 200 OK\r\n" + kPublic + "\r\n");
    Request describe = nextRequest();
    EXPECT_EQ(describe.method, "DESCRIBE");
    send("RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(kSdpAv.size()) + "\r\n\r\n" + kSdpAv);
    EXPECT_EQ(nextRequest().method, "SETUP");
    EXPECT_EQ(events->events.size(), 0u);
}

TEST_F(RtspClientTest, SilentServerEndsTheHandshakeWithATimeout) {
    make(sourceUrl());
    client->setHandshakeTimeoutMs(100);
    client->play();
    Request options = nextRequest();
    send(reply(options.cseq(), kPublic));
    nextRequest();
    ASSERT_TRUE(waitForEvent(Warning));
    const RecordedEvent* warning = events->first(Warning);
    EXPECT_EQ(warning->message, "rtspClient - connection timeout");
    EXPECT_EQ(warning->code, 500);
    EXPECT_TRUE(client->isStopped());
}

TEST_F(RtspClientTest, ReconnectionCopyStartsAfreshWithTheChallengeAndCounters) {
    make(sourceUrl(), "admin", "pw");
    client->play();
    nextRequest();
    send(reply(1, "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\"\r\n", "", "401 Unauthorized"));
    nextRequest();
    send(reply(2, kPublic));
    nextRequest();

    const uint64_t firstStart = client->getStatistics().lastRestartTime;
    auto nextSession = std::make_shared<RtspSessionInfo>();
    auto copy = std::make_shared<RtspClient>(*client, nextSession);
    EXPECT_EQ(copy->getStatistics().restartCount, 1u);
    EXPECT_GE(copy->getStatistics().lastRestartTime, firstStart);

    // The old pipeline goes; the copy talks over a new connection.
    client.reset();
    transport.reset();
    transport = std::make_shared<TcpClient>("127.0.0.1", unsigned(server.port()));
    client = copy;
    session = nextSession;
    wire();
    client->play();
    ASSERT_TRUE(server.waitForConnections(2));
    ASSERT_TRUE(server.readUntilContains(1, "\r\n\r\n"));
    const std::string& text = server.peer(1).data;
    EXPECT_EQ(text.rfind("OPTIONS ", 0), 0u);
    EXPECT_NE(text.find("CSeq: 1\r\n"), std::string::npos);
    EXPECT_NE(text.find("Authorization: Digest username=\"admin\",realm=\"cam\",nonce=\"n1\""), std::string::npos);
}

TEST_F(RtspClientTest, CredentialsNeverReachTheLog) {
    LogCapture log;
    make(sourceUrl("/cam/main", "admin:topsecret@"), "admin", "topsecret");
    client->play();
    nextRequest();
    send(reply(1, "WWW-Authenticate: Basic realm=\"cam\"\r\n", "", "401 Unauthorized"));
    nextRequest();
    send(reply(2, kPublic));
    send(reply(nextRequest().cseq(), "", videoOnlySdp("rtsp://admin:topsecret@127.0.0.1/cam/main/v")));
    Request setup = nextRequest();
    EXPECT_EQ(setup.url, "rtsp://127.0.0.1/cam/main/v");
    send(reply(setup.cseq(), "", "", "404 Not Found"));
    ASSERT_TRUE(waitForEvent(Stopped));
    EXPECT_FALSE(log.contains("topsecret"));
    EXPECT_FALSE(log.contains("YWRtaW46dG9wc2VjcmV0")); // base64 of the pair
}

TEST(StreamStatisticsTest, NewRecordStartsAtZeroNow) {
    const uint64_t before = static_cast<uint64_t>(currentTimeUs());
    StreamStatistics stats;
    EXPECT_EQ(stats.keyframeCount + stats.videoPacketCount + stats.audioPacketCount, 0u);
    EXPECT_EQ(stats.videoRtcpCount + stats.audioRtcpCount + stats.restartCount, 0u);
    EXPECT_GE(stats.lastRestartTime, before);
}

} // namespace
