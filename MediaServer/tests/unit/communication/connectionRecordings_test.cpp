// The recordings connection between a recording publisher and its client:
// the events of both sides as they send them, and the notifications they
// become at a Python notification receiver.
#include "communication/connectionRecordings.h"

#include "aliases/alias.h"
#include "communication/serverConnectionBase.h"
#include "recording/recordingPublisher.h"
#include "rtsp/sdp.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/testEventLoop.h"
#include "serverContext.h"
#include "utils/url.h"
#include "websocket/wsNotificationManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The client side as the RTSP server connection presents itself.
class Client : public ServerConnectionBase {
public:
    Client(const std::string& address, const std::string& aliasName, const std::string& userData)
        : ServerConnectionBase(CommunicatorTypeRtspServerConnection, address) {
        alias = std::make_shared<Alias>(AliasTypeRecording);
        alias->name = aliasName;
        alias->userData = userData;
    }
    void onStreamReady() override { ++readyCalls; }
    void dropAlias() { alias.reset(); }
    void onEvent(const Id&, const unsigned&, const std::string&, const std::shared_ptr<EventMetadata>&) override {}
    int readyCalls = 0;
};

class ConnectionRecordingsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(receiver.start());
        ServerContext::instance().notificationManager = std::make_shared<WsNotificationManager>(Url(receiver.url()));
    }
    void TearDown() override {
        ServerContext::instance().recordingConnections.clear();
        ServerContext::instance().notificationManager.reset();
        loop.runPasses(3);
    }

    // Made as the RTSP server connection makes it, publisher not started.
    std::shared_ptr<ConnectionRecordings> make(const std::string& aliasName, bool sendNotification) {
        auto connection = std::make_shared<ConnectionRecordings>("rec_1", aliasName, sendNotification);
        RecordingItem item;
        item.path = "none.rtp";
        auto publisher = std::make_shared<RecordingPublisher>(std::vector<RecordingItem>{item}, connection->getSdp(),
                                                              PlaybackSpeed{}, 0, 1.0, sendNotification);
        connection->setPublisher(publisher);
        publisher->addListener(connection);
        ServerContext::instance().recordingConnections["rec_1"] = connection;
        return connection;
    }

    static void attach(ConnectionRecordings& connection, const std::shared_ptr<Client>& client) {
        connection.onEvent(client->getId(), ClientAttached, "", std::make_shared<EventMetadataCommunicator>(client));
    }

    std::vector<std::string> types() {
        std::vector<std::string> result;
        for (const auto& notification : receiver.all())
            result.push_back(notification.type);
        return result;
    }

    TestEventLoop loop;
    NotificationReceiver receiver{loop};
};

} // namespace

// A client that plays before the publisher is ready is reported when it
// becomes ready, once; the stop reports it again and leaves the registry.
TEST_F(ConnectionRecordingsTest, AccessReportedOnceWhenReadyAndAtTheEnd) {
    auto connection = make("clip\"1", true);
    auto client = std::make_shared<Client>("127.0.0.1:5000", "clip\"1", "user \\ data");
    attach(*connection, client);
    EXPECT_FALSE(connection->isReady());

    connection->onEvent(client->getId(), ClientPlaying, "", nullptr);
    EXPECT_EQ(connection->getPublisher()->liveLinkCount(), 1u);
    loop.runPasses(20);
    EXPECT_TRUE(receiver.ofType("RecordingAccessStart").empty());

    connection->onEvent(connection->getPublisher()->getId(), StreamReady, "", nullptr);
    EXPECT_TRUE(connection->isReady());
    EXPECT_EQ(client->readyCalls, 1);
    connection->onEvent(client->getId(), ClientPlaying, "", nullptr);
    ASSERT_TRUE(receiver.waitFor("RecordingAccessStart"));

    auto sent = std::make_shared<MetadataRecordingSent>();
    sent->frameTimestamps = {40000, 80000};
    connection->onEvent(connection->getPublisher()->getId(), RecordingSent, "", sent);
    connection->onEvent(client->getId(), Closed, "closed", nullptr);
    EXPECT_FALSE(connection->getPublisher());
    EXPECT_EQ(ServerContext::instance().recordingConnections.count("rec_1"), 0u);
    // A second end report changes nothing.
    connection->onEvent(client->getId(), Stopped, "", nullptr);
    ASSERT_TRUE(receiver.waitFor("RecordingAccessStop"));
    loop.runPasses(20);

    EXPECT_EQ(types(), (std::vector<std::string>{"RecordingAccessStart", "RecordingSent", "RecordingAccessStop"}));
    const std::string access =
        "{\"alias_name\":\"clip\\\"1\",\"user_data\":\"user \\\\ data\",\"ip\":\"127.0.0.1:5000\"}";
    EXPECT_EQ(receiver.ofType("RecordingAccessStart")[0].rawData, access);
    EXPECT_EQ(receiver.ofType("RecordingAccessStop")[0].rawData, access);
    EXPECT_EQ(receiver.ofType("RecordingSent")[0].rawData,
              "{\"alias_name\":\"clip\\\"1\",\"video_frame_count\":2,\"frame_timestamps\":[40000,80000]}");
}

// Without notifications asked for, the connection still serves and ends, and
// reports the access but not the frames sent.
TEST_F(ConnectionRecordingsTest, OnlyAccessWithoutNotificationsAndEndsOnPublisherError) {
    auto connection = make("quiet", false);
    auto client = std::make_shared<Client>("127.0.0.1:5001", "quiet", "");
    attach(*connection, client);
    connection->onEvent(connection->getPublisher()->getId(), StreamReady, "", nullptr);
    connection->onEvent(client->getId(), ClientPlaying, "", nullptr);
    connection->onEvent(connection->getPublisher()->getId(), RecordingSent, "",
                        std::make_shared<MetadataRecordingSent>());
    connection->onEvent(connection->getPublisher()->getId(), Error, "read error", nullptr);
    EXPECT_EQ(ServerContext::instance().recordingConnections.count("rec_1"), 0u);
    ASSERT_TRUE(receiver.waitFor("RecordingAccessStop"));
    loop.runPasses(30);
    EXPECT_EQ(types(), (std::vector<std::string>{"RecordingAccessStart", "RecordingAccessStop"}));
    EXPECT_EQ(receiver.ofType("RecordingAccessStop")[0].rawData,
              "{\"alias_name\":\"quiet\",\"user_data\":\"\",\"ip\":\"127.0.0.1:5001\"}");
    EXPECT_EQ(client->readyCalls, 1);
}

// A client that came without an alias is never linked.
TEST_F(ConnectionRecordingsTest, ClientWithoutAliasIsNotLinked) {
    auto connection = make("a", true);
    auto client = std::make_shared<Client>("127.0.0.1:5002", "a", "");
    client->dropAlias();
    attach(*connection, client);
    connection->onEvent(client->getId(), ClientPlaying, "", nullptr);
    EXPECT_EQ(connection->getPublisher()->liveLinkCount(), 0u);
}
