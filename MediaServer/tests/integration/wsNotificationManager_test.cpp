/*
 * Checks the text of a notification and then the life of the connection that carries it. The
 * manager creates a client when a notification needs one, reuses it for later ones, and drops it
 * when the connection fails or ends. A null getClient() is how the tests see that drop, which
 * happens only while the event loop runs. The next notification then starts a new client, and what
 * was lost with the old one is not sent again.
 */
#include "websocket/wsNotificationManager.h"

#include "testSupport/childProcess.h"
#include "testSupport/freePort.h"
#include "testSupport/pythonPeer.h"
#include "testSupport/tempDir.h"
#include "testSupport/testEventLoop.h"
#include "websocket/wsClient.h"
#include "testSupport/notificationFrames.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <string>

// Notifications go to a Python websockets server that speaks the
// "notifications" sub-protocol, as the main application's server does.
namespace {

class NotificationTest : public ::testing::Test {
protected:
    std::shared_ptr<WsNotificationManager> makeManager(int port) {
        return std::make_shared<WsNotificationManager>(
            Url("127.0.0.1:" + std::to_string(port) + "/ms_notification.cgi"));
    }

    TestEventLoop loop;
};

// The data argument goes in as it stands, as a JSON value without quotes around it, so callers
// must pass valid JSON. The time is written as a bare number.
TEST_F(NotificationTest, EnvelopeIsExact) {
    EXPECT_EQ(WsNotificationManager::buildMessage("ServerStarted", 1700000000123456, "{\"version\":\"2.24.3\"}"),
              "{\"type\": \"ServerStarted\",\"time\": 1700000000123456,\"data\": {\"version\":\"2.24.3\"}}");
    EXPECT_EQ(WsNotificationManager::buildMessage("PlaylistSwitch", 5, "{}"),
              "{\"type\": \"PlaylistSwitch\",\"time\": 5,\"data\": {}}");
}

TEST_F(NotificationTest, SendsEachNotificationAsOneTextFrame) {
    PythonPeer peer{loop};
    ASSERT_TRUE(peer.start("wsTestServer.py", {"--subprotocol", "notifications"}));
    auto manager = makeManager(peer.port());
    manager->notify("InStreamStart", "{\"name\":\"cam1\"}");
    manager->notify("InStreamStop", "{}");
    // Waiting for the second notification is enough for both, since they travel in order on one
    // connection.
    ASSERT_TRUE(peer.waitFor("InStreamStop")) << peer.output();
    EXPECT_NE(peer.output().find("CONNECT path=/ms_notification.cgi protocol=notifications"), std::string::npos);

    std::smatch match;
    // A local copy, because the match results point into the searched string and must stay valid
    // while they are read below.
    std::string out = peer.output();
    ASSERT_TRUE(std::regex_search(out, match, notificationFrameLine())) << out;
    EXPECT_EQ(match[1], "InStreamStart");
    // The server prints the frame as a quoted string, so each quote of the JSON shows up with a
    // backslash in front of it.
    EXPECT_EQ(match[3], "{\\\"name\\\":\\\"cam1\\\"}");
    EXPECT_GT(std::stoll(match[2]), 1600000000000000LL); // microseconds since the epoch
    EXPECT_EQ(peer.count("CONNECT "), 1u);
}

TEST_F(NotificationTest, NothingIsSentWithoutUrlOrWhileDisabled) {
    auto empty = std::make_shared<WsNotificationManager>(Url(""));
    empty->notify("ServerStarted", "{}");
    EXPECT_EQ(empty->getClient(), nullptr);

    PythonPeer peer{loop};
    ASSERT_TRUE(peer.start("wsTestServer.py", {"--subprotocol", "notifications"}));
    auto manager = makeManager(peer.port());
    manager->setEnabled(false);
    manager->notify("Hidden", "{}");
    // A notification made while disabled creates no client and is not queued either, which is why
    // "Hidden" is still absent after "Shown" has arrived.
    EXPECT_EQ(manager->getClient(), nullptr);
    manager->setEnabled(true);
    manager->notify("Shown", "{}");
    ASSERT_TRUE(peer.waitFor("Shown"));
    EXPECT_EQ(peer.output().find("Hidden"), std::string::npos);
}

TEST_F(NotificationTest, ReconnectsAfterTheServerRestarts) {
    int port = 0;
    {
        PythonPeer first{loop};
        ASSERT_TRUE(first.start("wsTestServer.py", {"--subprotocol", "notifications"}));
        port = first.port();
        auto manager = makeManager(port);
        manager->notify("Before", "{}");
        ASSERT_TRUE(first.waitFor("Before"));
        first.stop();
        // The peer's end reaches the client, which is dropped.
        ASSERT_TRUE(loop.runUntil([&] { return manager->getClient() == nullptr; }));

        PythonPeer second{loop};
        // The manager's URL is fixed, so the second server has to take over the port of the first;
        // it can do so only after that one has stopped.
        ASSERT_TRUE(second.start("wsTestServer.py", {"--subprotocol", "notifications", "--port",
                                                     std::to_string(port)}));
        manager->notify("After", "{\"n\":2}");
        ASSERT_TRUE(second.waitFor("After")) << second.output();
        EXPECT_EQ(second.count("CONNECT "), 1u);
    }
}

TEST_F(NotificationTest, FailedConnectionIsDroppedAndRetriedByTheNextNotification) {
    // Nothing listens on this port yet, so the first connection fails. The server started further
    // down takes the same port, and the same manager can reach it without a new URL.
    int port = findFreeTcpPort();
    ASSERT_GT(port, 0);
    auto manager = makeManager(port);
    manager->notify("Lost", "{}");
    ASSERT_TRUE(loop.runUntil([&] { return manager->getClient() == nullptr; }));

    PythonPeer peer{loop};
    ASSERT_TRUE(peer.start("wsTestServer.py", {"--subprotocol", "notifications", "--port", std::to_string(port)}));
    manager->notify("Delivered", "{}");
    ASSERT_TRUE(peer.waitFor("Delivered"));
    EXPECT_EQ(peer.output().find("Lost"), std::string::npos);
}

// A server that refuses the sub-protocol does not leave a dead client
// behind that would swallow every later notification.
TEST_F(NotificationTest, RefusedHandshakeDropsTheClient) {
    PythonPeer wrong{loop};
    ASSERT_TRUE(wrong.start("wsTestServer.py", {"--subprotocol", "rtp"}));
    auto manager = makeManager(wrong.port());
    manager->notify("First", "{}");
    ASSERT_TRUE(loop.runUntil([&] { return manager->getClient() == nullptr; }));
    EXPECT_EQ(wrong.output().find("First"), std::string::npos);
    manager->notify("Second", "{}");
    // Checked before the loop runs again, so notify() itself must have created the client. The
    // server prints one AUTH row per handshake request, and the count of 2 below is one for each
    // client.
    EXPECT_NE(manager->getClient(), nullptr);
    // The new client really goes out again.
    ASSERT_TRUE(loop.runUntil([&] { return wrong.count("AUTH ") == 2; }));
}

} // namespace
