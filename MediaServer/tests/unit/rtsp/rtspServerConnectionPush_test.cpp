// A raw RTSP client pushes a stream (OPTIONS, ANNOUNCE, SETUP, RECORD and
// interleaved frames) through a "recording_push" alias; a raw player plays
// the pushed stream through a "live" alias.
#include "rtsp/rtspServerConnection.h"

#include "aliases/aliasFactory.h"
#include "communication/connectionLive.h"
#include "communication/protocolFactory.h"
#include "rtsp/sdp.h"
#include "tcp/serverConnections.h"
#include "tcp/tcpServer.h"
#include "testSupport/logCapture.h"
#include "testSupport/rtspTestClient.h"
#include "testSupport/tempDir.h"
#include "testSupport/testEventLoop.h"
#include "unit/rtp/rtpTestPackets.h"
#include "serverContext.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using rtptest::u16;

// The parameter replaces only the attribute lines of the video medium, and each of its lines must
// end in CRLF because the text is joined on directly. The two controls differ on purpose of form:
// video has an absolute URL and audio a bare name, so both ways of naming a track pass through
// ANNOUNCE.
std::string pushedSdp(const std::string& videoFormat = "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n") {
    return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=push\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\n" +
           videoFormat +
           "a=control:rtsp://127.0.0.1/upload/streamid=0\r\n"
           "m=audio 0 RTP/AVP 97\r\n"
           "a=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
           "a=control:streamid=1\r\n";
}

// The marker is set on every packet, so each one completes a picture by itself. Payload type 96 is
// the one pushedSdp describes; another value gives a well-formed packet that matches no described
// medium.
std::string videoFrame(uint8_t channel, uint16_t sequence, uint32_t timestamp, bool key, uint8_t payloadType = 96) {
    rtptest::Rtp rtp;
    rtp.channel = channel;
    rtp.marker = true;
    rtp.payloadType = payloadType;
    rtp.sequence = sequence;
    rtp.timestamp = timestamp;
    rtp.payload = key ? rtptest::kIdr : rtptest::kSlice;
    return rtp.frame();
}

std::string pushedAudioFrame(uint8_t channel, uint16_t sequence, uint32_t timestamp) {
    rtptest::Rtp rtp;
    rtp.channel = channel;
    rtp.marker = true;
    rtp.payloadType = 97;
    rtp.sequence = sequence;
    rtp.timestamp = timestamp;
    // One AAC access unit after its header section: a header length of 16 bits, then a 13-bit size
    // above a 3-bit index. A size of 4 with index 0 is 4 << 3 = 32, and it must agree with the
    // four data bytes that follow.
    rtp.payload = u16(16) + u16(4 << 3) + "aaaa";
    return rtp.frame();
}

// The server, the aliases and the pushed stream meet in the process-wide ServerContext, so
// whatever a test puts there has to be taken out again in TearDown. The loop is declared before
// the server and the temporary folder and is therefore destroyed after them.
class RtspServerConnectionPushTest : public testing::Test {
protected:
    void SetUp() override {
        ProtocolFactory::registerDefaults();
        // The context shares the fixture's factory, so aliases that a test adds or clears later
        // take effect in the running server.
        ServerContext::instance().aliasFactory = factory;
        ASSERT_TRUE(server.start());
        // Four names are kept apart here: "push" is the alias in the URL, "pushed" the live stream
        // it creates, "rec" the recorder on that stream and "user7" the stream's tag.
        ASSERT_TRUE(factory->addRecordingPushAlias("push", 30, true, "pushed", "rec", -1, {level()}, "user7"));
    }
    void TearDown() override {
        ServerContext::instance().clear();
        ServerContext::instance().aliasFactory.reset();
        ServerContext::instance().config.recordings_prefix = savedPrefix;
    }

    std::string url(const std::string& alias) const {
        return "rtsp://127.0.0.1:" + std::to_string(server.getPort()) + "/" + alias;
    }

    // OPTIONS and ANNOUNCE; the ANNOUNCE reply is returned.
    RtspTestClient::Reply announce(RtspTestClient& pusher, const std::string& sdp, const std::string& alias = "push") {
        RtspTestClient::Reply reply;
        // These checks are EXPECT and not ASSERT because a function that returns a value cannot
        // use the fatal kind. After a failure the function goes on, and the caller's check of the
        // status stops the test.
        EXPECT_TRUE(pusher.connect(server.getPort()));
        pusher.request("OPTIONS", url(alias));
        EXPECT_TRUE(pusher.readReply(reply));
        pusher.request("ANNOUNCE", url(alias), "Content-Type: application/sdp\r\n", sdp);
        EXPECT_TRUE(pusher.readReply(reply));
        return reply;
    }

    // The rest of the push handshake, with ffmpeg's SETUP transports.
    void record(RtspTestClient& pusher) {
        // A fatal failure in here leaves only this function, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE. It relies on an earlier announce() on the same client.
        RtspTestClient::Reply reply;
        pusher.request("SETUP", url("push") + "/streamid=0",
                       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n");
        ASSERT_TRUE(pusher.readReply(reply));
        ASSERT_EQ(reply.status, 200) << reply.head;
        // The reply names mode "PLAY" although the request asked for record, and the ssrc is
        // empty. The whole line is compared, so a change to either shows up here.
        EXPECT_EQ(reply.header("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=;mode=\"PLAY\"");
        pusher.request("SETUP", url("push") + "/streamid=1",
                       "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=record\r\n");
        ASSERT_TRUE(pusher.readReply(reply));
        ASSERT_EQ(reply.status, 200) << reply.head;
        pusher.request("RECORD", url("push"), "Range: npt=0.000-\r\n");
        ASSERT_TRUE(pusher.readReply(reply));
        ASSERT_EQ(reply.status, 200) << reply.head;
        EXPECT_NE(reply.header("Session"), "");
    }

    // A level that records into the test's folder.
    MipLevel level(int segmentDuration = 10) const {
        // Both durations get the same value. Ten seconds makes a usable level; zero is passed on
        // purpose to get one that the recorder refuses.
        MipLevel level;
        level.recordingFilePath = recordings.file("push.rtp");
        level.segmentDuration = segmentDuration;
        level.firstSegmentDuration = segmentDuration;
        return level;
    }

    // Looks up with find so that asking for an absent stream adds no empty entry. The result is a
    // strong reference: a test that waits for the stream to be destroyed has to let go of it
    // first.
    std::shared_ptr<ConnectionLive> pushed() {
        auto& registry = ServerContext::instance().liveConnections;
        auto it = registry.find("pushed");
        return it == registry.end() ? nullptr : it->second;
    }

    TestEventLoop loop;
    TempDir recordings{"rtspPush"};
    // Port 0 lets the system choose a free port, so url() gives a usable address only after
    // start().
    TcpServer server{"127.0.0.1", 0};
    std::shared_ptr<AliasFactory> factory = std::make_shared<AliasFactory>();
    // Read while the fixture is constructed, before any test body can change the setting, and
    // written back in TearDown.
    std::string savedPrefix = ServerContext::instance().config.recordings_prefix;
};

TEST_F(RtspServerConnectionPushTest, PushedFramesReachPlayersAndNotThePusher) {
    RtspTestClient pusher(loop);
    RtspTestClient::Reply reply = announce(pusher, pushedSdp());
    ASSERT_EQ(reply.status, 200) << reply.head;
    // No session is announced yet; record() finds the Session header in the reply to RECORD. The
    // stream is likewise registered by ANNOUNCE but not ready until RECORD.
    EXPECT_EQ(reply.head.find("Session:"), std::string::npos);
    auto stream = pushed();
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(stream->isReady());
    EXPECT_EQ(stream->getProtocol(), "push");
    EXPECT_EQ(stream->getTag(), "user7");
    // Controls are cut to their last segment.
    const auto& sdp = stream->getSdp()->GetSdp();
    ASSERT_NE(sdp, nullptr);
    EXPECT_EQ(sdp->GetControl(MediaTypeVideo), "streamid=0");
    EXPECT_EQ(sdp->GetControl(MediaTypeAudio), "streamid=1");

    ASSERT_NO_FATAL_FAILURE(record(pusher));
    EXPECT_TRUE(stream->isReady());
    EXPECT_NE(stream->findRecorder("rec"), nullptr) << "the push is recorded";

    ASSERT_TRUE(factory->addLiveAlias("view", 30, true, "pushed", false, true));
    RtspTestClient player(loop);
    ASSERT_TRUE(player.connect(server.getPort()));
    ASSERT_TRUE(player.play(url("view"), "RTP/AVP/TCP;interleaved=6-7", "RTP/AVP/TCP;interleaved=8-9"));
    // The player must be attached before any frame is sent, or the single key frame of this test
    // could pass before it listens.
    ASSERT_TRUE(loop.runUntil([&] { return stream->getClientCount() == 1; }));
    loop.runPasses(5);

    // A frame whose payload type the description does not name is taken
    // off the input and dropped; the next one is parsed as usual.
    pusher.send(videoFrame(0, 10, 9000, true) + pushedAudioFrame(2, 20, 4800) + videoFrame(0, 11, 12600, false, 33) +
                videoFrame(0, 12, 16200, false) + pushedAudioFrame(2, 21, 5760));
    // The PLAY reply is read only after the media were sent, because the server holds it back
    // until it has a key frame and audio to start with.
    ASSERT_TRUE(player.readReply(reply));
    ASSERT_EQ(reply.status, 200) << reply.head;
    std::vector<int> videoSequences;
    RtspTestClient::Frame frame;
    while (videoSequences.size() < 2 && player.readFrame(frame, std::chrono::seconds(5))) {
        if (frame.channel == 6)
            videoSequences.push_back(frame.sequence());
        else if (frame.channel == 7 || frame.channel == 9)
            EXPECT_EQ(frame.rtcpType(), 200) << "sender reports from the stamped push";
        else
            EXPECT_EQ(frame.channel, 8);
    }
    EXPECT_EQ(videoSequences, (std::vector<int>{10, 12}));

    pusher.poll();
    EXPECT_TRUE(pusher.pending().empty()) << "nothing comes back to the pusher";
    // The source of a pushed stream is the pusher's own server connection, so its input counters
    // can be read from there. Two video packets and not three shows that the dropped frame is not
    // counted.
    auto source = std::dynamic_pointer_cast<RtspServerConnection>(stream->getSource());
    ASSERT_NE(source, nullptr);
    const StreamStatistics statistics = source->getStatistics();
    EXPECT_EQ(statistics.videoPacketCount, 2u);
    EXPECT_EQ(statistics.audioPacketCount, 2u);
    EXPECT_EQ(statistics.keyframeCount, 1u);

    // The stream ends with its pusher; the player goes with it.
    std::weak_ptr<ConnectionLive> watched = stream;
    // Both local strong references have to go before the wait, or the weak pointer could never
    // expire.
    stream.reset();
    source.reset();
    pusher.close();
    EXPECT_TRUE(loop.runUntil([&] { return watched.expired() && !pushed(); }));
    EXPECT_TRUE(player.waitForEnd());
}

TEST_F(RtspServerConnectionPushTest, RefusedPushesEndTheirStream) {
    struct Case {
        const char* label;
        std::string sdp;
        std::vector<MipLevel> levels;
        const char* statusLine;
        // Begins with the closing bracket because the check below puts the logger name and the
        // client's address, without that bracket, in front of it.
        const char* logged;
    };
    MipLevel outside = level();
    // The parent step leads out of the recordings prefix, which is set to the temporary folder on
    // the next line.
    outside.recordingFilePath = "../outside/push.rtp";
    ServerContext::instance().config.recordings_prefix = recordings.path();
    const Case cases[] = {
        {"packetization mode 2",
         pushedSdp("a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=2\r\n"),
         {level()},
         "RTSP/1.0 400 Unsupported packetization mode\r\n",
         ") - unsupported packetization mode"},
        {"no mip levels",
         pushedSdp(),
         {},
         "RTSP/1.0 400 Invalid alias found\r\n",
         ") - invalid alias found. Mip levels have to be specified!"},
        {"level without segments",
         pushedSdp(),
         {level(0)},
         "RTSP/1.0 400 Cannot record stream\r\n",
         ") - cannot record stream: Invalid mip level "},
        {"level outside the recordings",
         pushedSdp(),
         {outside},
         "RTSP/1.0 400 Cannot record stream\r\n",
         ") - cannot record stream: Invalid path: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The alias from SetUp or from the previous case has the same name, so it is removed
        // before the one with this case's levels is added.
        factory->clear();
        ASSERT_TRUE(factory->addRecordingPushAlias("push", 30, true, "pushed", "rec", -1, c.levels, ""));
        LogCapture log;
        RtspTestClient pusher(loop);
        const RtspTestClient::Reply reply = announce(pusher, c.sdp);
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // status lines include their CRLF, so a longer reason phrase would not pass.
        EXPECT_EQ(reply.head.rfind(c.statusLine, 0), 0u) << reply.head;
        EXPECT_TRUE(pusher.waitForEnd());
        EXPECT_TRUE(log.contains(std::string("rtspServerConnection(127.0.0.1") + c.logged)) << log.text();
        // The next case uses the same alias and stream names, so both the stream and its
        // connection must be gone before it starts.
        EXPECT_TRUE(loop.runUntil([&] { return !pushed() && serverConnections.empty(); }));
    }
}

TEST_F(RtspServerConnectionPushTest, PlayOnAPushIsRefused) {
    RtspTestClient pusher(loop);
    ASSERT_EQ(announce(pusher, pushedSdp()).status, 200);
    RtspTestClient::Reply reply;
    pusher.request("SETUP", url("push") + "/streamid=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    ASSERT_TRUE(pusher.readReply(reply));
    // After ANNOUNCE the session belongs to a push. SETUP is still answered, and the conflict
    // comes out at PLAY, which gets a 405 before the connection and its stream end.
    pusher.request("PLAY", url("push"));
    ASSERT_TRUE(pusher.readReply(reply));
    EXPECT_EQ(reply.head.rfind("RTSP/1.0 405 Method Not Allowed\r\n", 0), 0u) << reply.head;
    EXPECT_TRUE(pusher.waitForEnd());
    EXPECT_TRUE(loop.runUntil([&] { return !pushed(); }));
}

// A bad channel is treated more strictly than a bad payload type: the latter costs one frame, the
// former ends the push. record() named channels 0 to 3.
TEST_F(RtspServerConnectionPushTest, InvalidFrameEndsThePush) {
    LogCapture log;
    RtspTestClient pusher(loop);
    ASSERT_EQ(announce(pusher, pushedSdp()).status, 200);
    ASSERT_NO_FATAL_FAILURE(record(pusher));
    // A channel that no SETUP named.
    pusher.send(videoFrame(7, 1, 100, true));
    EXPECT_TRUE(pusher.waitForEnd());
    EXPECT_TRUE(log.contains("rtspServerConnection(127.0.0.1) - invalid input data: ")) << log.text();
    EXPECT_TRUE(loop.runUntil([&] { return !pushed(); }));
}

TEST_F(RtspServerConnectionPushTest, DescriptionWithoutClockRatesKeepsNoMedium) {
    // Media without a clock rate are not kept: nothing of them is set up,
    // received or timed.
    const std::string sdp = "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264\r\na=control:streamid=0\r\n"
                            "m=audio 0 RTP/AVP 97\r\na=control:streamid=1\r\n";
    LogCapture log;
    RtspTestClient pusher(loop);
    // The description itself is accepted and its stream registered. The failure comes at SETUP,
    // whose control matches no medium that was kept.
    ASSERT_EQ(announce(pusher, sdp).status, 200);
    auto stream = pushed();
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(stream->getSdp()->GetSdp()->HasChannel(MediaTypeVideo));
    EXPECT_FALSE(stream->getSdp()->GetSdp()->HasChannel(MediaTypeAudio));
    pusher.request("SETUP", url("push") + "/streamid=0", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n");
    EXPECT_TRUE(pusher.waitForEnd());
    EXPECT_TRUE(log.contains("invalid rtsp handshake: invalid setup message")) << log.text();
    stream.reset();
    EXPECT_TRUE(loop.runUntil([&] { return !pushed(); }));
}

TEST_F(RtspServerConnectionPushTest, PushUnderAnExistingNameClosesTheOldStreamFirst) {
    // A pulled stream of that name with a player attached.
    auto old = std::make_shared<ConnectionLive>("pushed", false, true, "rtsp://camera/x", "rtsp", "", 80, "");
    auto producer = std::make_shared<CommunicatorBase>(CommunicatorTypeNone);
    old->setPipeline(nullptr, producer, nullptr);
    // The description is put in place before StreamReady is sent, since a ready stream may be
    // described to a player at once.
    old->getSdp()->SetSdp(std::make_unique<Sdp>(pushedSdp()));
    ServerContext::instance().liveConnections["pushed"] = old;
    producer->notifyListeners(StreamReady, "", nullptr);
    ASSERT_TRUE(factory->addLiveAlias("view", 30, true, "pushed", false, false));
    RtspTestClient player(loop);
    ASSERT_TRUE(player.connect(server.getPort()));
    ASSERT_TRUE(player.play(url("view"), "RTP/AVP/TCP;interleaved=0-1", ""));
    ASSERT_TRUE(loop.runUntil([&] { return old->getClientCount() == 1; }));

    std::weak_ptr<ConnectionLive> watched = old;
    // Drops the test's own reference, so that closing the old stream can really release it. The
    // weak pointer is checked right after the ANNOUNCE reply with no further wait: the replacement
    // must be finished by then.
    old.reset();
    RtspTestClient pusher(loop);
    ASSERT_EQ(announce(pusher, pushedSdp()).status, 200);
    EXPECT_TRUE(watched.expired()) << "the old stream was closed and released";
    auto stream = pushed();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->getProtocol(), "push");
    EXPECT_TRUE(player.waitForEnd()) << "the old stream's player went with it";
}

} // namespace
