// A live stream of the test camera in the test's own loop: the key-frame
// request of the switcher reaches the camera, and a key frame follows.
#include "communication/connectionLive.h"

#include "streams/liveStreams.h"
#include "rtsp/rtspClient.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "serverContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

TEST(ConnectionLiveCamera, KeyFrameRequestBringsAKeyFrame) {
    TestEventLoop loop;
    TestCameraOptions options;
    // Left alone, the camera sends no second key frame within the test.
    options.gop = 2500;
    options.audio = false;
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();

    ASSERT_EQ(addLiveStream(camera.url(), "cam1", "rtsp", "", 80, false, true, "video", "").status, 200);
    auto connection = ServerContext::instance().liveConnections.at("cam1");
    auto client = std::dynamic_pointer_cast<RtspClient>(connection->getSource());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(loop.runUntil([&] { return client->getStatistics().videoPacketCount > 50; }));
    const uint64_t keyframes = client->getStatistics().keyframeCount;
    EXPECT_GE(keyframes, 1u);

    connection->sendEvent(Id(CommunicatorTypeConnectionSwitcher), KeyFrameRequest, "", nullptr);
    EXPECT_TRUE(loop.runUntil([&] { return camera.waitForOutput("RENEW-STREAM", 1, std::chrono::milliseconds(1)); }))
        << camera.output();
    EXPECT_TRUE(loop.runUntil([&] { return client->getStatistics().keyframeCount > keyframes; }));
    EXPECT_TRUE(connection->isReady());
    EXPECT_FALSE(connection->isClosed());

    ServerContext::instance().liveConnections.clear();
    loop.runPasses(3);
}

} // namespace
