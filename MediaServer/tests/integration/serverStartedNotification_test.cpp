/*
 * Starts the server with a configuration whose notification URL points at a local Python peer, and
 * reads the peer's printed output to see what the server sent. The peer has to be started first,
 * because its port goes into the configuration file that the server reads.
 */
#include "testSupport/childProcess.h"
#include "testSupport/freePort.h"
#include "testSupport/pythonPeer.h"
#include "testSupport/tempDir.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/notificationFrames.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

// The media server's own start-up notification, received by a Python
// websockets server in place of the main application.
namespace {

TEST(ServerStartedNotificationTest, MediaServerAnnouncesItsStart) {
    TestEventLoop loop;
    PythonPeer peer{loop};
    ASSERT_TRUE(peer.start("wsTestServer.py", {"--subprotocol", "notifications"}));
    TempDir dir;
    int rtspPort = findFreeTcpPort();
    ASSERT_GT(rtspPort, 0);
    std::string config = dir.writeFile(
        "config.json", "{\"RTSP_address\": \"127.0.0.1\", \"RTSP_port\": " + std::to_string(rtspPort) +
                           ", \"notification_url\": \"ws://127.0.0.1:" + std::to_string(peer.port()) +
                           "/ms_notification.cgi\", \"io_read_thread_count\": 0, \"log_level\": \"debug\"}");
    ChildProcess server;
    ASSERT_TRUE(server.start({KESTROVA_MS_BINARY, dir.file("ms.pid"), config}));
    ASSERT_TRUE(peer.waitFor("ServerStarted")) << server.standardOutput() << peer.output();
    std::smatch match;
    // The match results point into the searched string, so the output is kept in a variable that
    // outlives them.
    std::string out = peer.output();
    ASSERT_TRUE(std::regex_search(out, match, notificationFrameLine())) << out;
    EXPECT_EQ(match[1], "ServerStarted");
    // The expected text holds a backslash before each quote, as the payload appears escaped in the
    // peer's printed line.
    EXPECT_EQ(match[3], "{\\\"version\\\":\\\"2.24.3\\\"}");
    EXPECT_NE(out.find("CONNECT path=/ms_notification.cgi protocol=notifications"), std::string::npos);
    server.sendSignal(SIGTERM);
    EXPECT_TRUE(server.waitForExit());
}

} // namespace
