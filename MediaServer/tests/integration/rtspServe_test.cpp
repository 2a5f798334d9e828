// Real RTSP players (ffmpeg, GStreamer, a WebSocket bridge) open a stream of
// the test camera through aliases of the media server's RTSP port, on
// loopback; ffmpeg also pushes a stream in. The server runs in the test's
// own loop, so its objects can be looked at while the players run.
#include "aliases/aliasFactory.h"
#include "communication/communicatorBase.h"
#include "communication/connectionLive.h"
#include "communication/protocolFactory.h"
#include "http/apiResponse.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/rtspClient.h"
#include "rtsp/rtspServerConnection.h"
#include "rtsp/sdp.h"
#include "streams/liveStreams.h"
#include "tcp/serverConnections.h"
#include "tcp/tcpServer.h"
#include "tcp/tcpServerConnection.h"
#include "testSupport/childProcess.h"
#include "testSupport/logCapture.h"
#include "testSupport/loopbackServer.h"
#include "testSupport/peerProcess.h"
#include "testSupport/pythonPeer.h"
#include "testSupport/rtspTestClient.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "utils/stringUtils.h"
#include "utils/timeUtils.h"
#include "serverContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The camera's video as the server receives it: media time in 90 kHz ticks
// since its first packet.
class ReceivedVideoClock : public CommunicatorBase {
public:
    ReceivedVideoClock() : CommunicatorBase(0) {}
    int64_t ticks = 0;

protected:
    void onInterleavedMessage(const InterleavedMessageContainer& container, const std::shared_ptr<UserData>&) override {
        const InterleavedMessage& message = *container.message;
        if (!message.IsVideo() || !message.IsRtp())
            return;
        if (started)
            ticks += static_cast<int32_t>(message.GetTimestamp() - last);
        last = message.GetTimestamp();
        started = true;
    }

private:
    uint32_t last = 0;
    bool started = false;
};

class RtspServeTest : public testing::Test {
protected:
    void SetUp() override {
        ProtocolFactory::set(
            ServerProtocol::Rtsp,
            [this](const std::string& name) -> std::shared_ptr<ServerConnectionBase> {
                auto connection = std::make_shared<RtspServerConnection>(name);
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
        ProtocolFactory::registerDefaults();
    }

    std::string url(const std::string& alias, const std::string& scheme = "rtsp") const {
        return scheme + "://127.0.0.1:" + std::to_string(server.getPort()) + "/" + alias;
    }

    // The camera pulled as a live stream, once it sends.
    std::shared_ptr<ConnectionLive> pull(const std::string& cameraUrl, const std::string& name = "cam") {
        const ApiResponse response = addLiveStream(cameraUrl, name, "", "", 80, false, true, "av", "");
        EXPECT_EQ(response.status, 200) << response.message;
        auto& registry = ServerContext::instance().liveConnections;
        if (!registry.count(name))
            return nullptr;
        auto live = registry.at(name);
        // Players are let in once the camera's sender reports have set the
        // stream's clock (until then it runs on arrival times); any other
        // RTCP packet of the camera's does not.
        EXPECT_TRUE(
            loop.runUntil([&] { return live->isReady() && live->getSenderReport(0) && live->getSenderReport(1); }));
        return live;
    }

    ProcessResult run(const std::vector<std::string>& argv) {
        return runPeerProcess(loop, argv, std::chrono::seconds(60));
    }

    std::shared_ptr<RtspServerConnection> connection(size_t index) {
        return index < made.size() ? made[index].lock() : nullptr;
    }

    TestEventLoop loop;
    TcpServer server{"127.0.0.1", 0};
    std::shared_ptr<AliasFactory> factory = std::make_shared<AliasFactory>();
    std::vector<std::weak_ptr<RtspServerConnection>> made;
};

std::vector<std::string> ffmpegPlay(const std::string& url, const std::string& transport,
                                    const std::string& seconds = "3") {
    return {"/usr/bin/ffmpeg",
            "-nostdin",
            "-v",
            "error",
            "-timeout",
            "15000000",
            "-rtsp_transport",
            transport,
            "-i",
            url,
            "-t",
            seconds,
            "-f",
            "null",
            "-"};
}

// The first pictures as ffprobe decodes them: "key_frame,pict_type" lines.
std::vector<std::string> ffprobeFirstFrames(const std::string& url, const std::string& transport) {
    return {"/usr/bin/ffprobe",
            "-v",
            "error",
            "-timeout",
            "15000000",
            "-rtsp_transport",
            transport,
            "-select_streams",
            "v:0",
            "-show_entries",
            "frame=key_frame,pict_type",
            "-of",
            "csv=p=0",
            "-read_intervals",
            "%+#5",
            url};
}

std::vector<std::string> gstreamerPlay(const std::string& location) {
    return {"/usr/bin/gst-launch-1.0",
            "-q",
            "rtspsrc",
            "location=" + location,
            "protocols=tcp",
            "!",
            "rtph264depay",
            "!",
            "h264parse",
            "!",
            "avdec_h264",
            "!",
            "fakesink",
            "num-buffers=60"};
}

// The media type of each frame ffprobe decodes, one line each, on the
// player's default transport.
std::vector<std::string> ffprobeMediaTypes(const std::string& url) {
    return {"/usr/bin/ffprobe", "-v",  "error",   "-timeout",        "15000000", "-show_entries",
            "frame=media_type", "-of", "csv=p=0", "-read_intervals", "%+#150",   url};
}

// Video and audio decoded, on rtspsrc's default protocols: the player links
// each pad by its media as rtspsrc adds it, and prints "VIDEO 50" and
// "AUDIO 50" once each branch has decoded 50 buffers.
std::vector<std::string> gstreamerPlayBoth(const std::string& location) {
    return {"/usr/bin/python3", std::string(KESTROVA_TEST_TOOLS_DIR) + "/gstPlayBoth.py", location, "50"};
}

// ---------------------------------------------------------------------------
// Players

// rtspsrc, as it tears down, now and then disconnects a signal handler of
// its own twice, and GLib warns about it: on any of its transports.
const std::vector<std::string> kRtspsrcHandlerNoise = {"has no handler with id"};

// The lines of a player's error output that none of `noise` is found in.
std::string playerErrors(const std::string& standardError, const std::vector<std::string>& noise) {
    std::string errors;
    for (const std::string& line : splitByChar(standardError, '\n')) {
        if (!line.empty() && std::none_of(noise.begin(), noise.end(), [&](const std::string& known) {
                return line.find(known) != std::string::npos;
            }))
            errors += line + "\n";
    }
    return errors;
}

struct ServePlayerCase {
    const char* label;
    // Command line of the player for the alias URL (rtsp:// and rtsph://).
    std::function<std::vector<std::string>(const std::string& rtsp, const std::string& rtsph)> command;
    // Lines of the player's error output that are the player's own noise.
    std::vector<std::string> noise = {};
};

class RtspServePlayers : public RtspServeTest, public testing::WithParamInterface<ServePlayerCase> {};

TEST_P(RtspServePlayers, DecodeTheCameraStreamThroughAnAlias) {
    TestCamera camera;
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    auto live = pull(camera.url());
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(factory->addLiveAlias("view", 30, true, "cam", false, true));

    const ProcessResult result = run(GetParam().command(url("view"), url("view", "rtsph")));
    ASSERT_TRUE(result.finished);
    EXPECT_TRUE(result.exitedNormally && result.exitStatus == 0) << result.standardError;
    EXPECT_EQ(playerErrors(result.standardError, GetParam().noise), "");
    if (std::string(GetParam().label).find("Ffprobe") == 0) {
        ASSERT_GE(result.standardOutput.size(), 4u);
        EXPECT_EQ(result.standardOutput.substr(0, 4), "1,I\n") << "the first picture is a key frame";
    }
    // The player has gone; the stream stays for others.
    EXPECT_TRUE(loop.runUntil([&] { return live->getClientCount() == 0; }));
    EXPECT_TRUE(ServerContext::instance().liveConnections.count("cam"));
}

INSTANTIATE_TEST_SUITE_P(
    Players, RtspServePlayers,
    testing::Values(
        ServePlayerCase{"FfmpegTcp", [](const std::string& rtsp, const std::string&) { return ffmpegPlay(rtsp, "tcp"); }},
        ServePlayerCase{"FfmpegHttpTunnel",
                   [](const std::string& rtsp, const std::string&) { return ffmpegPlay(rtsp, "http"); }},
        ServePlayerCase{"FfprobeTcp",
                   [](const std::string& rtsp, const std::string&) { return ffprobeFirstFrames(rtsp, "tcp"); }},
        ServePlayerCase{"FfprobeHttpTunnel",
                   [](const std::string& rtsp, const std::string&) { return ffprobeFirstFrames(rtsp, "http"); }},
        ServePlayerCase{"GStreamerTcp", [](const std::string& rtsp, const std::string&) { return gstreamerPlay(rtsp); },
                        kRtspsrcHandlerNoise},
        ServePlayerCase{"GStreamerHttpTunnel",
                   [](const std::string&, const std::string& rtsph) { return gstreamerPlay(rtsph); },
                   kRtspsrcHandlerNoise}),
    [](const testing::TestParamInfo<ServePlayerCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Players on their default transport offer RTP over UDP first; refused with
// 461, they set up the interleaved transport on the same connection.

struct DefaultTransportCase {
    const char* label;
    std::function<std::vector<std::string>(const std::string& url)> command;
    // Each must appear in the player's output: proof that it read both media.
    std::vector<std::string> expected;
    // Lines of the player's error output that come with the retry itself.
    std::vector<std::string> retryNoise;
};

class RtspServeDefaultTransport : public RtspServeTest, public testing::WithParamInterface<DefaultTransportCase> {};

TEST_P(RtspServeDefaultTransport, PlayerRetriesOverTcpAndReadsVideoAndAudio) {
    TestCamera camera;
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    auto live = pull(camera.url());
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(factory->addLiveAlias("view", 30, true, "cam", false, true));
    LogCapture log;

    const ProcessResult result = run(GetParam().command(url("view")));
    ASSERT_TRUE(result.finished);
    EXPECT_TRUE(result.exitedNormally && result.exitStatus == 0) << result.standardError;
    // The player may report the retry it recovers from; nothing else.
    EXPECT_EQ(playerErrors(result.standardError, GetParam().retryNoise), "");
    for (const std::string& line : GetParam().expected)
        EXPECT_NE(result.standardOutput.find(line), std::string::npos) << line << " in:\n"
                                                                       << result.standardOutput.substr(0, 4000);
    // UDP was offered and refused, and the player stayed on its connection.
    EXPECT_TRUE(log.contains("rtspServerConnection(127.0.0.1) - bad request: unsupported transport protocol (only "
                             "TCP is allowed)"))
        << log.text().substr(0, 4000);
    EXPECT_EQ(made.size(), 1u);
    EXPECT_TRUE(loop.runUntil([&] { return live->getClientCount() == 0; }));
    EXPECT_TRUE(ServerContext::instance().liveConnections.count("cam"));
}

INSTANTIATE_TEST_SUITE_P(
    Players, RtspServeDefaultTransport,
    testing::Values(
        // What "ffprobe rtsp://..." and ffplay do: no transport option.
        DefaultTransportCase{"Ffprobe",
                             ffprobeMediaTypes,
                             {"video\n", "audio\n"},
                             {"method SETUP failed: 461 Unsupported Transport"}},
        // rtspsrc with its default protocols.
        DefaultTransportCase{"GStreamer", gstreamerPlayBoth, {"VIDEO 50\n", "AUDIO 50\n"}, kRtspsrcHandlerNoise}),
    [](const testing::TestParamInfo<DefaultTransportCase>& info) { return std::string(info.param.label); });

TEST_F(RtspServeTest, WebSocketPlayerSpeaksRtspWithTheSubProtocol) {
    TestCamera camera;
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    ASSERT_NE(pull(camera.url()), nullptr);
    ASSERT_TRUE(factory->addLiveAlias("view", 30, true, "cam", false, true));
    PythonPeer bridge(loop);
    ASSERT_TRUE(bridge.start("wsRtspBridge.py", {"--port", std::to_string(server.getPort())}));

    const std::string bridged = "rtsp://127.0.0.1:" + std::to_string(bridge.port()) + "/view";
    const ProcessResult played = run(ffmpegPlay(bridged, "tcp"));
    EXPECT_TRUE(played.exitedNormally && played.exitStatus == 0) << played.standardError;
    EXPECT_EQ(played.standardError, "");
    const ProcessResult probed = run(ffprobeFirstFrames(bridged, "tcp"));
    EXPECT_EQ(probed.standardOutput.substr(0, 4), "1,I\n") << probed.standardError;
    // Every reply travelled as a text message of the WebSocket.
    EXPECT_GE(bridge.count("REPLY RTSP/1.0 200 OK"), 10u) << bridge.output();
    EXPECT_TRUE(bridge.waitFor("CLOSED"));
}

// ---------------------------------------------------------------------------
// The start of the playback against the packets of the camera

TEST_F(RtspServeTest, RtpInfoNamesTheFirstPacketsSent) {
    TestCamera camera;
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    ASSERT_NE(pull(camera.url()), nullptr);
    for (bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "buffered" : "from the source");
        const std::string alias = buffered ? "buffered" : "direct";
        ASSERT_TRUE(factory->addLiveAlias(alias, 30, false, "cam", false, buffered));
        RtspTestClient player(loop);
        ASSERT_TRUE(player.connect(server.getPort()));
        ASSERT_TRUE(
            player.play(url(alias), "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3"));
        RtspTestClient::Reply reply;
        ASSERT_TRUE(player.readReply(reply));
        ASSERT_EQ(reply.status, 200) << reply.head;
        EXPECT_EQ(reply.header("Range"), "npt=now-");
        const std::string rtpInfo = reply.header("RTP-Info");

        bool video = false;
        bool audio = false;
        RtspTestClient::Frame frame;
        while (!(video && audio) && player.readFrame(frame)) {
            if (frame.channel == 0 && !video) {
                video = true;
                // The key frame's access unit may lead with its delimiter,
                // parameter sets or SEI, all at the key frame's timestamp.
                const int nal = frame.nalType();
                EXPECT_TRUE(nal == 5 || nal == 9 || nal == 7 || nal == 8 || nal == 6)
                    << "starts with a key frame's access unit, NAL type " << nal;
                EXPECT_NE(rtpInfo.find("url=stream=0;seq=" + std::to_string(frame.sequence()) +
                                       ";rtptime=" + std::to_string(frame.timestamp())),
                          std::string::npos)
                    << rtpInfo;
            } else if (frame.channel == 2 && !audio) {
                audio = true;
                EXPECT_NE(rtpInfo.find("url=stream=1;seq=" + std::to_string(frame.sequence()) +
                                       ";rtptime=" + std::to_string(frame.timestamp())),
                          std::string::npos)
                    << rtpInfo;
            }
        }
        EXPECT_TRUE(video && audio);
        // Used up by this player.
        EXPECT_FALSE(factory->getAliases().count(alias));
    }
}

// A camera of the test's own on loopback, H.264 video over interleaved
// RTSP: its pictures carry the RTP times of its capture clock, and its sender
// reports map them to the wall-clock time of their capture.
class CaptureClockCamera {
public:
    explicit CaptureClockCamera(TestEventLoop& loop) : server(loop) {}

    bool listen() { return server.listen(); }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live"; }

    // Answers requests up to PLAY.
    bool handshake() {
        if (!server.waitForConnections(1))
            return false;
        while (true) {
            size_t end = std::string::npos;
            if (!server.readUntil(0, [&](const std::string& data) {
                    end = data.find("\r\n\r\n", offset);
                    return end != std::string::npos;
                }))
                return false;
            const std::string head = server.peer(0).data.substr(offset, end + 4 - offset);
            offset = end + 4;
            const size_t at = head.find("CSeq: ");
            const std::string cseq =
                at == std::string::npos ? "0" : head.substr(at + 6, head.find("\r\n", at) - at - 6);
            std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
            const std::string method = head.substr(0, head.find(' '));
            if (method == "DESCRIBE") {
                const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=camera\r\nt=0 0\r\n"
                                        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                        "a=fmtp:96 packetization-mode=1;profile-level-id=42c01e\r\n"
                                        "a=control:stream=0\r\n";
                reply += "Content-Base: " + url() +
                         "/\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
                         "\r\n\r\n" + sdp;
            } else if (method == "SETUP") {
                reply += "Session: 5A3C9F;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
            } else if (method == "PLAY") {
                return server.send(0, reply + "Session: 5A3C9F\r\nRange: npt=0.000-\r\n\r\n");
            } else {
                reply += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n";
            }
            if (!server.send(0, reply))
                return false;
        }
    }

    // The next picture, one packet; the first is a key frame.
    bool picture(bool key) {
        const uint32_t timestamp = rtpTime(pictures++);
        std::string rtp = std::string("\x80\xe0", 2) + u16(sequence++) + u32(timestamp) + u32(kSsrc);
        rtp += key ? std::string("\x65\x88\x84\x00\x33\xff", 6) : std::string("\x41\x9a\x02\x04\x11\xee", 6);
        return server.send(0, std::string{'$', 0} + u16(static_cast<uint32_t>(rtp.size())) + rtp);
    }

    // A sender report for the RTP time of the next picture.
    bool senderReport() {
        const uint32_t timestamp = rtpTime(pictures);
        const uint64_t unixUs = capturedUs(pictures);
        const uint64_t seconds = unixUs / 1000000 + 2208988800ULL;
        const uint64_t fraction = ((unixUs % 1000000) << 32) / 1000000;
        const std::string rtcp = std::string("\x80\xc8", 2) + u16(6) + u32(kSsrc) +
                                 u32(static_cast<uint32_t>(seconds)) + u32(static_cast<uint32_t>(fraction)) +
                                 u32(timestamp) + u32(pictures) + u32(pictures * 6);
        return server.send(0, std::string{'$', 1} + u16(static_cast<uint32_t>(rtcp.size())) + rtcp);
    }

    uint32_t rtpTime(uint32_t picture) const { return kBase + picture * 3600; }
    // When picture n was taken, 25 a second.
    uint64_t capturedUs(uint32_t picture) const { return firstCapturedUs + uint64_t(picture) * 40000; }

    uint64_t firstCapturedUs = 0;

private:
    static std::string u16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
    static std::string u32(uint32_t v) { return u16(v >> 16) + u16(v & 0xffff); }

    static constexpr uint32_t kSsrc = 0x5eed0001;
    static constexpr uint32_t kBase = 0x7ffff000;
    LoopbackServer server;
    size_t offset = 0;
    uint16_t sequence = 100;
    uint32_t pictures = 0;
};

TEST_F(RtspServeTest, APlayerStartingBeforeTheCamerasFirstReportKeepsItsTimeline) {
    // A camera whose first pictures reach the server well over a frame after
    // their capture, as at a start under load: the server's times for them
    // run behind its clock until its first sender report. A player that
    // starts before that report must not get a mapping the camera's reports
    // then contradict: its decode times would step back.
    CaptureClockCamera camera(loop);
    ASSERT_TRUE(camera.listen());
    ASSERT_EQ(addLiveStream(camera.url(), "cam", "", "", 80, false, true, "av", "").status, 200);
    ASSERT_TRUE(camera.handshake());
    constexpr uint64_t kFirstDelayUs = 300000;
    camera.firstCapturedUs = static_cast<uint64_t>(currentTimeUs()) - kFirstDelayUs;
    ASSERT_TRUE(camera.picture(true));
    ASSERT_TRUE(camera.picture(false));
    auto live = ServerContext::instance().liveConnections.at("cam");
    ASSERT_TRUE(loop.runUntil([&] { return live->isReady() && live->getLastVideoArrivalUs() != 0; }));

    // The player starts from the stream's held pictures.
    ASSERT_TRUE(factory->addLiveAlias("view", 30, true, "cam", false, true));
    RtspTestClient player(loop);
    ASSERT_TRUE(player.connect(server.getPort()));
    ASSERT_TRUE(player.play(url("view"), "RTP/AVP/TCP;unicast;interleaved=0-1", ""));
    RtspTestClient::Reply reply;
    ASSERT_TRUE(player.readReply(reply));
    ASSERT_EQ(reply.status, 200) << reply.head;
    // Then the camera's reports, with pictures between them.
    for (int report = 0; report < 2; ++report) {
        ASSERT_TRUE(camera.senderReport());
        ASSERT_TRUE(camera.picture(false));
        ASSERT_TRUE(camera.picture(false));
    }

    // Each report the player gets, as the wall-clock time it gives the RTP
    // time of the first picture the player got.
    const auto word = [](const std::string& packet, size_t at) {
        return (uint32_t(uint8_t(packet[at])) << 24) | (uint32_t(uint8_t(packet[at + 1])) << 16) |
               (uint32_t(uint8_t(packet[at + 2])) << 8) | uint32_t(uint8_t(packet[at + 3]));
    };
    bool pictureSeen = false;
    uint32_t firstPicture = 0;
    std::vector<std::pair<uint64_t, uint32_t>> reports;
    RtspTestClient::Frame frame;
    while (reports.size() < 2 && player.readFrame(frame)) {
        if (frame.channel == 0 && !pictureSeen) {
            pictureSeen = true;
            firstPicture = frame.timestamp();
        } else if (frame.channel == 1 && frame.rtcpType() == 200 && frame.packet.size() >= 20) {
            const uint64_t unixUs = (uint64_t(word(frame.packet, 8)) - 2208988800ULL) * 1000000 +
                                    ((uint64_t(word(frame.packet, 12)) * 1000000) >> 32);
            reports.emplace_back(unixUs, word(frame.packet, 16));
        }
    }
    ASSERT_TRUE(pictureSeen);
    ASSERT_GE(reports.size(), 2u) << "the camera's reports reach the player";
    std::vector<double> mappings;
    for (const auto& [unixUs, rtpTime] : reports)
        mappings.push_back(double(unixUs) - double(static_cast<int32_t>(rtpTime - firstPicture)) * 1e6 / 90000);
    // A tenth of a frame: the camera's own reports agree to the microsecond.
    for (size_t index = 1; index < mappings.size(); ++index)
        EXPECT_NEAR(mappings[index], mappings[0], 4000.0) << "report " << index << " of " << mappings.size();
}

// ---------------------------------------------------------------------------
// Aliases

TEST_F(RtspServeTest, NonPersistentAliasPlaysOnce) {
    TestCamera camera;
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    ASSERT_NE(pull(camera.url()), nullptr);
    ASSERT_TRUE(factory->addLiveAlias("once", 30, false, "cam", false, true));
    const ProcessResult first = run(ffmpegPlay(url("once"), "tcp", "1"));
    EXPECT_EQ(first.exitStatus, 0) << first.standardError;
    const ProcessResult second = run(ffmpegPlay(url("once"), "tcp", "1"));
    EXPECT_NE(second.exitStatus, 0);
    EXPECT_NE(second.standardError.find("404"), std::string::npos) << second.standardError;
}

TEST_F(RtspServeTest, LiveRtspAliasPullsForItsPlayerAndClosesWithIt) {
    TestCamera camera;
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    ASSERT_TRUE(factory->addLiveRtspAlias("pull", 30, true, "live_77", camera.url(), "rtsp", "", 80, "av", "u"));
    auto& registry = ServerContext::instance().liveConnections;

    RtspTestClient first(loop);
    ASSERT_TRUE(first.connect(server.getPort()));
    RtspTestClient::Reply reply;
    first.request("OPTIONS", url("pull"));
    ASSERT_TRUE(first.readReply(reply));
    first.request("DESCRIBE", url("pull"));
    ASSERT_TRUE(first.readReply(reply));
    ASSERT_EQ(reply.status, 200);
    // Answered once the camera's stream was ready, with its description.
    ASSERT_TRUE(registry.count("live_77"));
    auto live = registry.at("live_77");
    EXPECT_TRUE(live->isReady());
    EXPECT_FALSE(live->isListed());
    EXPECT_NE(reply.body.find("m=video"), std::string::npos);
    EXPECT_NE(reply.body.find("m=audio"), std::string::npos);

    // A second player of the persistent alias while the first is there.
    RtspTestClient second(loop);
    ASSERT_TRUE(second.connect(server.getPort()));
    second.request("OPTIONS", url("pull"));
    ASSERT_TRUE(second.readReply(reply));
    second.request("DESCRIBE", url("pull"));
    ASSERT_TRUE(second.readReply(reply));
    EXPECT_EQ(reply.head.rfind("RTSP/1.0 400 Cannot create stream\r\n", 0), 0u) << reply.head;
    EXPECT_TRUE(second.waitForEnd());

    // The stream goes with its player.
    std::weak_ptr<ConnectionLive> watched = live;
    live.reset();
    first.close();
    EXPECT_TRUE(loop.runUntil([&] { return !registry.count("live_77") && watched.expired(); }));
}

// ---------------------------------------------------------------------------
// A player that stops reading

TEST_F(RtspServeTest, SlowReaderIsHeldBackWhileAnotherPlayerDecodes) {
    // Noise at 8 Mbit/s, a key frame every second: the socket of a player
    // that reads nothing fills within seconds.
    ChildProcess camera;
    ASSERT_TRUE(
        camera.start({"/usr/bin/python3", std::string(KESTROVA_TEST_TOOLS_DIR) + "/testCamera.py", "--port", "0",
                      "--width", "640", "--height", "480", "--pattern", "snow", "--bitrate", "8000", "--gop", "25"}));
    ASSERT_TRUE(camera.waitForOutput("PORT "));
    const std::string& out = camera.standardOutput();
    const int cameraPort = std::stoi(out.substr(out.find("PORT ") + 5));
    auto live = pull("rtsp://127.0.0.1:" + std::to_string(cameraPort) + "/axis-media/media.amp");
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(factory->addLiveAlias("view", 30, true, "cam", false, false));
    LogCapture log;

    RtspTestClient slow(loop);
    ASSERT_TRUE(slow.connect(server.getPort(), 4096));
    ASSERT_TRUE(slow.play(url("view"), "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3"));
    RtspTestClient::Reply reply;
    ASSERT_TRUE(slow.readReply(reply));
    auto slowConnection = connection(0);
    ASSERT_NE(slowConnection, nullptr);

    // The slow player reads nothing from now on; ffmpeg plays 8 seconds.
    ChildProcess player;
    ASSERT_TRUE(player.start(ffmpegPlay(url("view"), "tcp", "8")));
    size_t peakUnsent = 0;
    size_t peakQueue = 0;
    while (!player.waitForExit(std::chrono::milliseconds(0))) {
        loop.runOnce();
        peakUnsent = std::max(peakUnsent, slowConnection->getUnsentBytes());
        peakQueue = std::max(peakQueue, slowConnection->getSlowQueueSize());
    }
    EXPECT_TRUE(player.exitedNormally() && player.exitStatus() == 0) << player.standardError();
    EXPECT_EQ(player.standardError(), "");
    EXPECT_GT(peakQueue, 0u);
    EXPECT_LE(peakUnsent, RtspServerConnection::maxUnsentBytes);
    EXPECT_TRUE(log.contains("cam - connection too slow, packets dropped")) << log.text().substr(0, 4000);

    // Reading again, the slow player goes on from a key frame after the gap
    // (its delimiter and parameter sets may come first).
    RtspTestClient::Frame frame;
    int previous = -1;
    bool gap = false;
    int firstSlice = -1;
    for (int frames = 0; frames < 20000 && firstSlice < 0 && slow.readFrame(frame); ++frames) {
        if (frame.channel != 0)
            continue;
        if (previous >= 0 && frame.sequence() != static_cast<uint16_t>(previous + 1))
            gap = true;
        previous = frame.sequence();
        if (gap && (frame.nalType() == 1 || frame.nalType() == 5))
            firstSlice = frame.nalType();
    }
    EXPECT_TRUE(gap);
    EXPECT_EQ(firstSlice, 5);
    camera.sendSignal(SIGTERM);
}

TEST_F(RtspServeTest, StalledPlayersAreDroppedWhileOthersKeepRealTime) {
    // The stall limit is lowered so that the drop comes within the test.
    const auto savedStall = TcpServerConnection::stallTimeout;
    TcpServerConnection::stallTimeout = std::chrono::seconds(2);
    std::shared_ptr<void> restore(nullptr, [&](void*) { TcpServerConnection::stallTimeout = savedStall; });

    ChildProcess camera;
    ASSERT_TRUE(
        camera.start({"/usr/bin/python3", std::string(KESTROVA_TEST_TOOLS_DIR) + "/testCamera.py", "--port", "0",
                      "--width", "640", "--height", "480", "--pattern", "snow", "--bitrate", "4000", "--gop", "25"}));
    ASSERT_TRUE(camera.waitForOutput("PORT "));
    const std::string& out = camera.standardOutput();
    const int cameraPort = std::stoi(out.substr(out.find("PORT ") + 5));
    auto live = pull("rtsp://127.0.0.1:" + std::to_string(cameraPort) + "/axis-media/media.amp");
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(factory->addLiveAlias("view", 30, true, "cam", false, false));
    LogCapture log;

    // Players that stop reading after the PLAY reply.
    constexpr size_t stalledCount = 5;
    std::vector<std::unique_ptr<RtspTestClient>> stalled;
    std::vector<std::weak_ptr<RtspServerConnection>> stalledConnections;
    RtspTestClient::Reply reply;
    for (size_t index = 0; index < stalledCount; ++index) {
        stalled.push_back(std::make_unique<RtspTestClient>(loop));
        ASSERT_TRUE(stalled.back()->connect(server.getPort(), 4096));
        ASSERT_TRUE(stalled.back()->play(url("view"), "RTP/AVP/TCP;unicast;interleaved=0-1",
                                         "RTP/AVP/TCP;unicast;interleaved=2-3"));
        ASSERT_TRUE(stalled.back()->readReply(reply));
        stalledConnections.push_back(connection(index));
        ASSERT_FALSE(stalledConnections.back().expired());
    }

    // A player that reads everything, and ffmpeg decoding 10 seconds.
    RtspTestClient reader(loop);
    ASSERT_TRUE(reader.connect(server.getPort()));
    ASSERT_TRUE(reader.play(url("view"), "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3"));
    ASSERT_TRUE(reader.readReply(reply));
    ChildProcess player;
    ASSERT_TRUE(player.start(ffmpegPlay(url("view"), "tcp", "10")));

    // The reader's video keeps pace with the camera's: the reader's media
    // time minus the media time the server has received from the camera
    // stays within a band (the reader begins with the buffered group of
    // pictures, so the band is taken from the second second on). Measured
    // against the camera rather than the wall clock: a camera that encodes
    // this snow slower than real time on a busy machine slows the reader
    // too, and that is no fault of the server.
    auto cameraClock = std::make_shared<ReceivedVideoClock>();
    auto cameraSource = live->getSource();
    ASSERT_NE(cameraSource, nullptr);
    cameraSource->addLink(cameraClock, nullptr, true, true);
    std::shared_ptr<void> unlink(nullptr, [&](void*) { cameraSource->removeLink(cameraClock); });
    const auto started = std::chrono::steady_clock::now();
    int64_t mediaTicks = 0;
    uint32_t lastTimestamp = 0;
    bool haveTimestamp = false;
    double minLead = 1e9;
    double maxLead = -1e9;
    size_t peakUnsent = 0;
    auto readAll = [&] {
        reader.poll();
        RtspTestClient::Frame frame;
        while (reader.pending().size() >= 4 && reader.pending()[0] == '$' &&
               reader.readFrame(frame, std::chrono::milliseconds(0))) {
            if (frame.channel != 0 || frame.packet.size() < 12)
                continue;
            if (haveTimestamp)
                mediaTicks += static_cast<int32_t>(frame.timestamp() - lastTimestamp);
            lastTimestamp = frame.timestamp();
            haveTimestamp = true;
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (wall < 1.0)
                continue;
            const double lead = static_cast<double>(mediaTicks - cameraClock->ticks) / 90000.0;
            minLead = std::min(minLead, lead);
            maxLead = std::max(maxLead, lead);
        }
    };
    while (!player.waitForExit(std::chrono::milliseconds(0))) {
        loop.runOnce();
        readAll();
        for (const auto& weak : stalledConnections) {
            if (auto stalledConnection = weak.lock())
                peakUnsent = std::max(peakUnsent, stalledConnection->getUnsentBytes());
        }
    }
    EXPECT_TRUE(player.exitedNormally() && player.exitStatus() == 0) << player.standardError();
    EXPECT_EQ(player.standardError(), "");

    // Every stalled player is gone, and what it held with it.
    EXPECT_TRUE(loop.runUntil(
        [&] {
            readAll();
            return std::all_of(stalledConnections.begin(), stalledConnections.end(),
                               [](const auto& weak) { return weak.expired(); });
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(log.contains("client does not read")) << log.text().substr(0, 4000);
    EXPECT_LE(peakUnsent, RtspServerConnection::maxUnsentBytes);
    for (auto& client : stalled)
        EXPECT_TRUE(client->waitForEnd(std::chrono::seconds(30)));

    EXPECT_FALSE(reader.ended());
    // The reader reads on the server's own loop, so it gets each frame in
    // the turn the camera's arrives (a band of 0 on an idle machine and on a
    // busy one); a player starved while the others stall would fall behind
    // by most of the run.
    EXPECT_LT(maxLead - minLead, 1.0) << "the reading player fell behind the camera";
    EXPECT_TRUE(loop.runUntil([&] {
        readAll();
        return live->getClientCount() == 1u;
    }));
    camera.sendSignal(SIGTERM);
}

// ---------------------------------------------------------------------------
// Pushing a stream in

TEST_F(RtspServeTest, PushedStreamIsPlayedAsALiveStream) {
    TempDir recordings("rtspServePush");
    MipLevel level;
    level.recordingFilePath = recordings.file("pushed.rtp");
    level.segmentDuration = 60;
    level.firstSegmentDuration = 60;
    ASSERT_TRUE(factory->addRecordingPushAlias("push", 30, false, "pushed", "rec", -1, {level}, "u1"));
    ASSERT_TRUE(factory->addLiveAlias("view", 30, true, "pushed", false, true));
    ChildProcess pusher;
    ASSERT_TRUE(pusher.start({"/usr/bin/ffmpeg",
                              "-nostdin",
                              "-v",
                              "error",
                              "-re",
                              "-f",
                              "lavfi",
                              "-i",
                              "testsrc=size=320x240:rate=25",
                              "-f",
                              "lavfi",
                              "-i",
                              "sine=frequency=440:sample_rate=48000",
                              // Ended by the test once played; the limit only
                              // bounds a test that fails before.
                              "-t",
                              "120",
                              "-c:v",
                              "libx264",
                              "-preset",
                              "ultrafast",
                              "-tune",
                              "zerolatency",
                              "-g",
                              "25",
                              "-bf",
                              "0",
                              "-c:a",
                              "aac",
                              "-f",
                              "rtsp",
                              "-rtsp_transport",
                              "tcp",
                              url("push")}));
    auto& registry = ServerContext::instance().liveConnections;
    ASSERT_TRUE(loop.runUntil([&] { return registry.count("pushed") && registry.at("pushed")->isReady(); }))
        << pusher.standardError();
    auto pushed = registry.at("pushed");
    EXPECT_EQ(pushed->getProtocol(), "push");
    EXPECT_EQ(pushed->getRtspUrl(), url("push"));
    const auto& sdp = pushed->getSdp()->GetSdp();
    ASSERT_NE(sdp, nullptr);
    EXPECT_TRUE(sdp->HasChannel(MediaTypeVideo) && sdp->HasChannel(MediaTypeAudio)) << sdp->GetText();

    const ProcessResult played = run(ffmpegPlay(url("view"), "tcp", "2"));
    EXPECT_EQ(played.exitStatus, 0) << played.standardError;
    EXPECT_EQ(played.standardError, "");

    auto source = std::dynamic_pointer_cast<RtspServerConnection>(pushed->getSource());
    ASSERT_NE(source, nullptr);
    const StreamStatistics statistics = source->getStatistics();
    EXPECT_GT(statistics.keyframeCount, 0u);
    EXPECT_GT(statistics.videoPacketCount, 0u);
    EXPECT_GT(statistics.audioPacketCount, 0u);

    // The stream ends with the push: ffmpeg ends its session when interrupted.
    std::weak_ptr<ConnectionLive> watched = pushed;
    pushed.reset();
    source.reset();
    EXPECT_TRUE(loop.runUntil([&] { return readWholeFile(level.recordingFilePath).size() > 100000u; },
                              std::chrono::seconds(60)));
    EXPECT_TRUE(pusher.sendSignal(SIGINT));
    EXPECT_TRUE(
        loop.runUntil([&] { return pusher.waitForExit(std::chrono::milliseconds(0)); }, std::chrono::seconds(30)));
    EXPECT_TRUE(loop.runUntil([&] { return watched.expired(); }));
    EXPECT_FALSE(registry.count("pushed"));
    // And it was recorded.
    EXPECT_GT(readWholeFile(level.recordingFilePath).size(), 100000u);
}

} // namespace
