#include "communication/clientConnectionBase.h"
#include "communication/connection.h"
#include "communication/serverConnectionBase.h"
#include "utils/logger.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// A stream connection that shows its clients and can carry a description.
class TestConnection : public Connection {
public:
    explicit TestConnection(std::string description = "")
        : Connection(ConnectionTypeLive, "cam1", "user-7"), description(std::move(description)) {}
    std::string getDescription() override { return description; }
    const std::map<Id, std::shared_ptr<CommunicatorBase>>& getClients() const { return clients; }

private:
    std::string description;
};

class TestServerConnection : public ServerConnectionBase {
public:
    explicit TestServerConnection(int type) : ServerConnectionBase(type, "10.0.0.9") {}
    void onEvent(const Id&, const unsigned&, const std::string&, const std::shared_ptr<EventMetadata>&) override {}
};

class TestClientConnection : public ClientConnectionBase {
public:
    TestClientConnection() : ClientConnectionBase(CommunicatorTypeTcpClient, "camera.local", 554) {}
    void moved(uint64_t in, uint64_t out) {
        bytesReceived += in;
        bytesSent += out;
    }
};

std::shared_ptr<EventMetadata> attachedBy(const std::shared_ptr<CommunicatorBase>& client) {
    return std::make_shared<EventMetadataCommunicator>(client);
}

TEST(Connection, BasicsAndDefaults) {
    TestConnection connection;
    EXPECT_EQ(connection.getType(), ConnectionTypeLive);
    EXPECT_EQ(connection.getName(), "cam1");
    EXPECT_TRUE(connection.isReady());
    EXPECT_NE(connection.getSdp(), nullptr);
    EXPECT_EQ(connection.getSdp(), connection.getSdp());
    EXPECT_TRUE(connection.getClients().empty());
}

// Only RTSP and RTP (WebSocket push) server connections are kept as clients;
// the kind is the communicator's Id type.
TEST(Connection, ClientAttachedKeepsOnlyStreamClients) {
    struct Case {
        int type;
        bool kept;
    } cases[] = {
        {CommunicatorTypeRtspServerConnection, true},
        {CommunicatorTypeRtpServerConnection, true},
        {CommunicatorTypeWsServerConnection, false},
        {CommunicatorTypeAudioPushServerConnection, false},
        {CommunicatorTypeTcpServerConnection, false},
        {CommunicatorTypeHttpServerConnection, false},
        {CommunicatorTypeNone, false},
    };
    for (const auto& c : cases) {
        TestConnection connection;
        auto client = std::make_shared<TestServerConnection>(c.type);
        connection.onEvent(client->getId(), ClientAttached, "", attachedBy(client));
        ASSERT_EQ(connection.getClients().size(), c.kept ? 1u : 0u) << "type " << c.type;
        if (c.kept) {
            EXPECT_EQ(connection.getClients().at(client->getId()), client);
        }
    }
}

TEST(Connection, ClientAttachedIgnoresOtherMetadataAndEvents) {
    TestConnection connection;
    auto client = std::make_shared<TestServerConnection>(CommunicatorTypeRtspServerConnection);
    Id source = client->getId();
    connection.onEvent(source, ClientAttached, "", nullptr);
    connection.onEvent(source, ClientAttached, "", std::make_shared<EventMetadataCommunicator>(nullptr));
    connection.onEvent(source, ClientAttached, "", std::make_shared<MetadataError>(nullptr));
    for (unsigned type : {ClientPlaying, Closed, StreamReady, Stopped, OutputDrained})
        connection.onEvent(source, type, "text", attachedBy(client));
    EXPECT_TRUE(connection.getClients().empty());
}

TEST(Connection, SameSourceIdReplacesTheClient) {
    TestConnection connection;
    auto first = std::make_shared<TestServerConnection>(CommunicatorTypeRtspServerConnection);
    auto second = std::make_shared<TestServerConnection>(CommunicatorTypeRtpServerConnection);
    Id source = first->getId();
    connection.onEvent(source, ClientAttached, "", attachedBy(first));
    connection.onEvent(source, ClientAttached, "", attachedBy(second));
    ASSERT_EQ(connection.getClients().size(), 1u);
    EXPECT_EQ(connection.getClients().at(source), second);
    connection.onEvent(second->getId(), ClientAttached, "", attachedBy(second));
    EXPECT_EQ(connection.getClients().size(), 2u);
}

class ConnectionLogTest : public testing::Test {
protected:
    void SetUp() override {
        ServerLogger::setTimestamps(false);
        ServerLogger::setLevel(5);
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        output();
        ServerLogger::setLevel(3);
        ServerLogger::setTimestamps(true);
    }
    std::string output() {
        if (!capturing)
            return {};
        capturing = false;
        return testing::internal::GetCapturedStdout();
    }
    bool capturing = true;
};

TEST_F(ConnectionLogTest, WarningWithErrorUsesTheThrowersLocation) {
    TestConnection connection;
    RuntimeError error("X", "/src/rtsp/rtspClient.cpp", 42);
    connection.onEvent(Id(), Warning, "M", std::make_shared<MetadataError>(&error, 404));
    EXPECT_EQ(output(), "\x1b[33m[ WARN  ] M, streamName: cam1: X (rtspClient.cpp:42)\x1b[39m\n");
}

TEST_F(ConnectionLogTest, ErrorWithoutMetadataEndsWithTheDescription) {
    TestConnection connection("source rtsp://cam");
    connection.onEvent(Id(), Error, "failed", nullptr);
    std::string out = output();
    EXPECT_EQ(out.rfind("\x1b[31m[ ERROR ] failed, streamName: cam1, source rtsp://cam (connection.cpp:", 0), 0u)
        << out;
}

TEST_F(ConnectionLogTest, ErrorWithAPathlessFileName) {
    TestConnection connection;
    RuntimeError error("bad", "recorder.cpp", 7);
    connection.log(1, "write", std::make_shared<MetadataError>(&error));
    EXPECT_EQ(output(), "\x1b[31m[ ERROR ] write, streamName: cam1: bad (recorder.cpp:7)\x1b[39m\n");
}

TEST_F(ConnectionLogTest, OtherLevelsGoToDebugAndEmptyMessagesNowhere) {
    TestConnection connection;
    RuntimeError error("ignored", "x.cpp", 1);
    connection.log(3, "info text", std::make_shared<MetadataError>(&error));
    connection.log(1, "", nullptr);
    connection.onEvent(Id(), Warning, "", nullptr);
    std::string out = output();
    EXPECT_EQ(out.rfind("\x1b[36m[ DEBUG ] info text, streamName: cam1 (connection.cpp:", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(ConnectionLogTest, FilteredByTheLoggerLevel) {
    ServerLogger::setLevel(1);
    TestConnection connection;
    RuntimeError error("X", "a.cpp", 3);
    connection.log(2, "warning", std::make_shared<MetadataError>(&error));
    connection.log(3, "debug", nullptr);
    connection.log(1, "error", nullptr);
    EXPECT_EQ(output(), "\x1b[31m[ ERROR ] error, streamName: cam1\x1b[39m\n");
}

TEST(ConnectionBases, ServerAndClientBases) {
    TestServerConnection server(CommunicatorTypeRtspServerConnection);
    EXPECT_EQ(server.getId().type, CommunicatorTypeRtspServerConnection);
    EXPECT_EQ(server.getName(), "10.0.0.9");
    EXPECT_FALSE(server.isStarted());
    EXPECT_EQ(server.getAlias(), nullptr);
    server.setStarted(true);
    EXPECT_TRUE(server.isStarted());
    server.onStreamReady();

    TestClientConnection client;
    EXPECT_EQ(client.getId().type, CommunicatorTypeTcpClient);
    EXPECT_EQ(client.getHost(), "camera.local");
    EXPECT_EQ(client.getPort(), 554u);
    EXPECT_EQ(client.getBytesReceived(), 0u);
    client.moved(3000000000u, 1);
    client.moved(3000000000u, 2);
    EXPECT_EQ(client.getBytesReceived(), 6000000000u);
    EXPECT_EQ(client.getBytesSent(), 3u);
}

} // namespace
