/*
 * Takes an HttpClient through one session with a camera process: OPTIONS, DESCRIBE, then the loss
 * of the peer. A producer passes RTSP text to the client over its default link, the client's
 * output collects in a sink and its events in a recorder. Each step sends or stops something and
 * then runs the event loop until the expected text or event appears. The recorder has to stay
 * empty until the camera is stopped.
 */
#include "http/httpClient.h"

#include "testSupport/pythonPeer.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/transportProbe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// RTSP through the HTTP tunnel to GStreamer's RTSP server, which accepts
// the GET/POST pair on its RTSP port as cameras do.
namespace {

TEST(HttpClientCameraTest, OptionsAndDescribeThroughTheTunnel) {
    TestEventLoop loop;
    PythonPeer camera{loop};
    ASSERT_TRUE(camera.start("rtspTunnelCamera.py", {})) << camera.output();
    const std::string authority = "127.0.0.1:" + std::to_string(camera.port());
    const std::string url = "rtsp://" + authority + "/test";

    auto client = std::make_shared<HttpClient>("127.0.0.1", unsigned(camera.port()), "/test", "", "", authority);
    auto sink = std::make_shared<DataSink>();
    auto events = std::make_shared<EventRecorder>();
    auto producer = std::make_shared<DataSink>();
    client->addLink(sink, nullptr, true, true);
    client->addListener(events);
    producer->setDefaultLink(client, nullptr, true, true);

    // Sent before the tunnel exists: held, then delivered on the POST.
    producer->sendToDefaultLink(MessageContainer("OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    ASSERT_TRUE(loop.runUntil([&] { return sink->joined().find("\r\n\r\n") != std::string::npos; }))
        << "events: " << events->events.size();
    std::string options = sink->joined();
    EXPECT_EQ(options.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << options;
    EXPECT_NE(options.find("CSeq: 1\r\n"), std::string::npos) << options;
    EXPECT_NE(options.find("DESCRIBE"), std::string::npos) << options;
    EXPECT_TRUE(client->isConnected());

    // Otherwise the OPTIONS reply would stay in front and satisfy the status check meant for
    // DESCRIBE.
    sink->messages.clear();
    producer->sendToDefaultLink(
        MessageContainer("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n"));
    ASSERT_TRUE(loop.runUntil([&] {
        const std::string all = sink->joined();
        // The body may arrive after the headers, so the wait ends only when the rtpmap line is
        // found beyond the blank line.
        size_t head = all.find("\r\n\r\n");
        return head != std::string::npos && all.find("a=rtpmap:96 H264/90000", head) != std::string::npos;
    })) << sink->joined();
    std::string describe = sink->joined();
    EXPECT_EQ(describe.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << describe;
    EXPECT_NE(describe.find("CSeq: 2\r\n"), std::string::npos);
    EXPECT_NE(describe.find("Content-Type: application/sdp"), std::string::npos);
    EXPECT_NE(describe.find("m=video"), std::string::npos);
    EXPECT_TRUE(events->events.empty());
    EXPECT_GT(client->getBytesReceived(), describe.size());

    // The camera going away ends the tunnel.
    camera.stop();
    ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
    // No event had come before the stop, so the first one recorded belongs to it.
    EXPECT_EQ(events->events[0].type, Stopped);
}

} // namespace
