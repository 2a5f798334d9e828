// Real RTSP players on loopback are identified as RTSP by the TCP server and
// handed to the RTSP protocol object (here a double that refuses with 404).
#include "tcp/serverConnections.h"
#include "tcp/tcpServer.h"
#include "testSupport/peerProcess.h"
#include "testSupport/recordingProtocol.h"
#include "testSupport/testEventLoop.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Runs one external player per parameter against a server on loopback and inspects the bytes it
// sent. Each case builds its command from the URL, because the port is known only once the fixture
// has started the server. The responder gathers what arrives into a transcript and answers it, and
// the test body reads that transcript after the player has exited.
struct PlayerCase {
    const char* label;
    std::function<std::vector<std::string>(const std::string& url)> command;
};

class RtspPlayerDetection : public testing::TestWithParam<PlayerCase> {
protected:
    void SetUp() override {
        // Set before the server starts, so that no message can arrive without an answer. Appending
        // joins a request that comes in several pieces.
        protocols.responder = [this](RecordingProtocol& self, const RecordingProtocol::Received& message) {
            transcript += message.data;
            rtspStatusResponder("404 Not Found")(self, message);
        };
        ASSERT_TRUE(server.start());
    }

    TestEventLoop loop;
    RecordingProtocols protocols;
    // Port 0 lets the system pick a free port; the test asks getPort() for the real one.
    TcpServer server{"127.0.0.1", 0};
    std::string transcript;
};

TEST_P(RtspPlayerDetection, PlayerReachesTheRtspObject) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.getPort()) + "/cam";
    const auto result = runPeerProcess(loop, GetParam().command(url));
    ASSERT_TRUE(result.started);
    // The exit status is not checked, since a player refused with 404 may report failure.
    ASSERT_TRUE(result.finished) << result.standardError;
    ASSERT_GE(protocols.count(), 1u);
    // curl asks "OPTIONS *", the others name the URL.
    EXPECT_EQ(transcript.rfind("OPTIONS ", 0), 0u) << transcript;
    // Holds only if CSeq is the first header, directly after the request line.
    EXPECT_NE(transcript.find(" RTSP/1.0\r\nCSeq: "), std::string::npos) << transcript;
    EXPECT_TRUE(loop.runUntil([&] { return serverConnections.empty(); }));
}

// The label becomes the end of the test's name, as in ".../Curl", so labels must be unique and
// hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Players, RtspPlayerDetection,
    testing::Values(PlayerCase{"Curl",
                               [](const std::string& url) {
                                   return std::vector<std::string>{"/usr/bin/curl", "-s", "--max-time", "20", url};
                               }},
                    PlayerCase{"Ffprobe",
                               [](const std::string& url) {
                                   return std::vector<std::string>{"/usr/bin/ffprobe", "-v",  "error",
                                                                   "-rtsp_transport",  "tcp", url};
                               }},
                    PlayerCase{"GStreamer",
                               [](const std::string& url) {
                                   return std::vector<std::string>{
                                       "/usr/bin/gst-launch-1.0", "-q", "rtspsrc", "location=" + url,
                                       "protocols=tcp",           "!",  "fakesink"};
                               }}),
    [](const testing::TestParamInfo<PlayerCase>& info) { return std::string(info.param.label); });

} // namespace
