// The RTSP client pulling H.264 + AAC from the GStreamer test camera over
// each transport of the media server (plain TCP, RTSP tunnelled in HTTP, a
// WebSocket through a relay) with Basic and Digest authorization, and its
// key-frame request answered by the camera.
#include "rtsp/rtspClient.h"

#include "communication/clientConnectionBase.h"
#include "communication/messageContainer.h"
#include "tcp/streamTransport.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "testSupport/logCapture.h"
#include "testSupport/peerProcess.h"
#include "testSupport/pythonPeer.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/transportProbe.h"
#include "utils/timeUtils.h"
#include "utils/url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

class MediaCounter : public CommunicatorBase {
public:
    MediaCounter() : CommunicatorBase(0) {}
    size_t keyFrames = 0;
    size_t video = 0;
    size_t audio = 0;
    uint64_t lastTime = 0;

protected:
    void onInterleavedMessage(const InterleavedMessageContainer& container, const std::shared_ptr<UserData>&) override {
        const auto& m = *container.message;
        keyFrames += m.IsKeyFrame() ? 1 : 0;
        video += m.IsVideo() ? 1 : 0;
        audio += m.IsAudio() ? 1 : 0;
        if (m.IsRtp())
            lastTime = container.info.time;
    }
};

struct TransportCase {
    const char* name;
    const char* protocol;
    const char* auth;
};

class RtspClientCameraTest : public testing::TestWithParam<TransportCase> {
protected:
    TestEventLoop loop;
};

TEST_P(RtspClientCameraTest, PullsVideoAndAudioAndGetsAKeyFrameOnRequest) {
    const TransportCase& c = GetParam();
    LogCapture log;
    TestCameraOptions options;
    options.auth = c.auth;
    options.user = "viewer";
    options.password = "Pa55:word";
    // Key frames come only at the start and when asked for.
    options.gop = 1000;
    options.verbose = true;
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();

    // WebSocket: the media server's own WebSocket client reaches the camera
    // through a relay, given as the proxy; the URL keeps naming the camera.
    PythonPeer relay(loop);
    std::string proxyAddress;
    int proxyPort = 80;
    if (std::string(c.protocol) == "ws") {
        ASSERT_TRUE(relay.start("wsRtspRelay.py", {"--target-port", std::to_string(camera.port())}));
        proxyAddress = "127.0.0.1";
        proxyPort = relay.port();
    }

    // With a query, as the application asks cameras for their format: the
    // server finds the session by its aggregate control URL, not by it.
    const std::string url = camera.url(true) + "?resolution=320x240&audio=1";
    const Url parsed(url);
    std::string error;
    std::shared_ptr<ClientConnectionBase> transport =
        makeStreamTransport(parsed, c.protocol, proxyAddress, proxyPort, error);
    ASSERT_TRUE(transport) << error;
    auto session = std::make_shared<RtspSessionInfo>();
    auto client = std::make_shared<RtspClient>(url, 0, 0, parsed.authorization.user, parsed.authorization.password,
                                               "av", true, session);
    auto counter = std::make_shared<MediaCounter>();
    auto events = std::make_shared<EventRecorder>();
    transport->addLink(client, nullptr, true, true);
    client->setDefaultLink(transport, nullptr, true, true);
    client->addLink(counter, nullptr, true, true);
    client->addListener(events);
    transport->addListener(events);
    client->play();

    ASSERT_TRUE(loop.runUntil([&] { return events->count(StreamReady) == 1 || !events->events.empty(); }));
    ASSERT_EQ(events->count(StreamReady), 1u) << events->events[0].message;
    ASSERT_TRUE(session->GetSdp());
    EXPECT_TRUE(session->GetSdp()->HasChannel(MediaTypeVideo));
    EXPECT_TRUE(session->GetSdp()->HasChannel(MediaTypeAudio));

    ASSERT_TRUE(loop.runUntil([&] { return counter->keyFrames >= 1 && counter->audio >= 5 && counter->video >= 5; }))
        << "key frames " << counter->keyFrames << ", video " << counter->video << ", audio " << counter->audio;
    EXPECT_EQ(counter->keyFrames, 1u);
    const StreamStatistics before = client->getStatistics();
    EXPECT_EQ(before.keyframeCount, counter->keyFrames);
    EXPECT_GT(before.videoPacketCount, 0u);
    EXPECT_GT(before.audioPacketCount, 0u);
    // Stamped on the wall clock (the camera runs on this machine).
    EXPECT_LT(std::llabs(static_cast<long long>(counter->lastTime) - static_cast<long long>(currentTimeUs())),
              5000000LL);

    client->renewStream();
    ASSERT_TRUE(loop.runUntil([&] { return counter->keyFrames >= 2; })) << camera.output();
    EXPECT_NE(camera.output().find("REQUEST PLAY rtsp://127.0.0.1/axis-media/media.amp/\n"), std::string::npos)
        << camera.output();
    EXPECT_NE(camera.output().find("REQUEST SET_PARAMETER"), std::string::npos);
    EXPECT_NE(camera.output().find("RENEW-STREAM"), std::string::npos);
    EXPECT_EQ(events->count(Stopped) + events->count(Error) + events->count(Warning), 0u);

    EXPECT_FALSE(log.contains("Pa55")) << "the camera password was logged";
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspClientCameraTest,
                         testing::Values(TransportCase{"RtspBasic", "rtsp", "basic"},
                                         TransportCase{"RtspDigest", "rtsp", "digest"},
                                         TransportCase{"HttpTunnelBasic", "http", "basic"},
                                         TransportCase{"HttpTunnelDigest", "http", "digest"},
                                         TransportCase{"WebSocketBasic", "ws", "basic"},
                                         TransportCase{"WebSocketDigest", "ws", "digest"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
