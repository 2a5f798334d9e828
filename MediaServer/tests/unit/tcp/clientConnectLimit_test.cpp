// The time limit of a connect, which the three outgoing transports share:
// an address that takes no connection ends the client soon with a reason
// its owner retries on, and a connection once made is never cut by it.
#include "http/httpClient.h"
#include "tcp/clientSocket.h"
#include "tcp/tcpClient.h"
#include "websocket/wsClient.h"
#include "websocket/wsFrame.h"

#include "testSupport/clientKind.h"
#include "testSupport/deafAddress.h"
#include "testSupport/loopbackServer.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/transportProbe.h"
#include "utils/base64.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using Kind = ClientKind;

const milliseconds limit{clientConnectTimeoutMs};

class ConnectLimitTest : public ::testing::TestWithParam<Kind> {
protected:
    void makeClient(int port) {
        client = makeClientOf(GetParam(), "127.0.0.1", port, "cam.example");
        http = std::dynamic_pointer_cast<HttpClient>(client);
        ws = std::dynamic_pointer_cast<WsClient>(client);
        client->addLink(sink, nullptr, true, true);
        client->addListener(events);
        producer->setDefaultLink(client, nullptr, true, true);
    }
    void send(const std::string& text) { producer->sendToDefaultLink(MessageContainer(text)); }

    std::string timedOut() const { return logNameOf(GetParam()) + " - connect timed out"; }

    // Connects through a first message and answers what the protocol asks,
    // until the client can carry data both ways.
    void open() {
        send("hello");
        ASSERT_TRUE(server.waitForConnections(1));
        switch (GetParam()) {
        case Kind::Tcp:
            ASSERT_TRUE(server.readUntilContains(0, "hello"));
            break;
        case Kind::Http:
            ASSERT_TRUE(server.readUntilContains(0, "\r\n\r\n"));
            ASSERT_TRUE(server.send(0, "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n"));
            ASSERT_TRUE(server.waitForConnections(2));
            ASSERT_TRUE(loop.runUntil([&] { return http->isConnected(); }));
            ASSERT_TRUE(server.readUntilContains(1, base64Encode("hello")));
            break;
        case Kind::Ws:
            ASSERT_TRUE(server.readUntilContains(0, "\r\n\r\n"));
            ASSERT_TRUE(server.send(0, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                       "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                           makeWebSocketAccept(ws->getKey()) +
                                           "\r\nSec-WebSocket-Protocol: rtsp\r\n\r\n"));
            ASSERT_TRUE(loop.runUntil([&] { return ws->isHandshakeDone(); }));
            break;
        }
    }
    // The connection the client writes on.
    size_t writePeer() const { return GetParam() == Kind::Http ? 1 : 0; }

    // The peer sends text as the protocol carries it; true once the client
    // passed it up.
    bool peerSends(const std::string& text) {
        std::string bytes = text;
        if (GetParam() == Kind::Ws) {
            WsFrame frame;
            frame.setFin(true);
            frame.setOpcode(uint8_t(WsFrame::OpcodeBinary));
            frame.setPayload(text);
            bytes.clear();
            frame.serialize(bytes);
        }
        const size_t before = sink->joined().size();
        return server.send(0, bytes) && loop.runUntil([&] { return sink->joined().size() >= before + text.size(); });
    }

    // Pumps the loop for longer than the limit; false when the client
    // reported anything meanwhile.
    bool quietPastTheLimit() {
        return !loop.runUntil([&] { return !events->events.empty(); }, limit + milliseconds(1500));
    }

    TestEventLoop loop;
    LoopbackServer server{loop};
    std::shared_ptr<ClientConnectionBase> client;
    std::shared_ptr<HttpClient> http;
    std::shared_ptr<WsClient> ws;
    std::shared_ptr<DataSink> sink = std::make_shared<DataSink>();
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    std::shared_ptr<DataSink> producer = std::make_shared<DataSink>();
};

// The kernel would retry the SYNs for a minute or more; the client gives up
// at the limit, once, as a Stopped its owner answers with a retry.
TEST_P(ConnectLimitTest, AnAddressThatTakesNoConnectionStopsTheClientAtTheLimit) {
    DeafAddress deaf;
    ASSERT_TRUE(deaf.open());
    makeClient(deaf.port());
    const auto start = Clock::now();
    send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }, limit + milliseconds(8000)))
        << "the connect still hangs";
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_GE(took, limit - milliseconds(100));
    EXPECT_LE(took, limit + milliseconds(3000));
    loop.runPasses(10);
    ASSERT_EQ(events->events.size(), 1u);
    EXPECT_EQ(events->events[0].type, Stopped);
    EXPECT_EQ(events->events[0].message, timedOut());
    EXPECT_FALSE(events->events[0].hasError);
}

// A connection that sits idle for longer than the limit, then carries data
// both ways.
TEST_P(ConnectLimitTest, AnIdleConnectionOutlivesTheLimit) {
    ASSERT_TRUE(server.listen());
    makeClient(server.port());
    open();
    ASSERT_TRUE(quietPastTheLimit()) << events->events[0].message;
    EXPECT_TRUE(peerSends("after the limit"));
    const size_t before = server.peer(writePeer()).data.size();
    send("more");
    EXPECT_TRUE(server.readUntil(writePeer(), [&](const std::string& data) { return data.size() > before; }));
    EXPECT_TRUE(events->events.empty());
}

// Writes that wait on a peer that does not read, longer than the limit:
// the limit of the connect must not become one of the writes.
TEST_P(ConnectLimitTest, AWriteHeldUpLongerThanTheLimitGoesOn) {
    ASSERT_TRUE(server.listen());
    makeClient(server.port());
    open();
    const size_t before = server.peer(writePeer()).data.size();
    // Far more than the socket buffers of both ends hold.
    const std::string bulk(24 * 1024 * 1024, 'v');
    send(bulk);
    ASSERT_TRUE(quietPastTheLimit()) << events->events[0].message;
    EXPECT_TRUE(
        server.readUntil(writePeer(), [&](const std::string& data) { return data.size() >= before + bulk.size(); }));
    EXPECT_TRUE(events->events.empty());
    EXPECT_TRUE(peerSends("still there"));
}

INSTANTIATE_TEST_SUITE_P(ClientSocket, ConnectLimitTest, ::testing::Values(Kind::Tcp, Kind::Http, Kind::Ws),
                         clientKindName);

} // namespace
