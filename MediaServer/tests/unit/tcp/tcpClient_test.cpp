/*
 * Runs a TcpClient against a loopback server on one event loop and checks what the peer reads,
 * what the sink gets and which events the listener records. Text goes from the producer through
 * the client to the socket, and replies go from the socket through the client to the sink. A test
 * queues its sends first, then drives the loop: runUntil waits for a state, and runPasses gives an
 * unwanted second event time to show up before the count is checked.
 */
#include "tcp/tcpClient.h"

#include "testSupport/loopbackServer.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/testResolver.h"
#include "testSupport/transportProbe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// The client as a live stream wires it: the producer above sends through
// the default link, the consumer is a link, the owner listens.
struct TcpClientHarness {
    // Wiring opens no connection; that starts with the first message. The listener is attached
    // before anything can be sent, so no event is missed.
    explicit TcpClientHarness(const std::string& host, unsigned port)
        : client(std::make_shared<TcpClient>(host, port)), sink(std::make_shared<DataSink>()),
          events(std::make_shared<EventRecorder>()), producer(std::make_shared<DataSink>()) {
        client->addLink(sink, nullptr, true, true);
        client->addListener(events);
        producer->setDefaultLink(client, nullptr, true, true);
    }
    void send(const std::string& text) { producer->sendToDefaultLink(MessageContainer(text)); }

    // The release tests reset this member and then expect the client to be gone, so neither the
    // producer's link nor the sink and listener may keep it alive.
    std::shared_ptr<TcpClient> client;
    std::shared_ptr<DataSink> sink;
    std::shared_ptr<EventRecorder> events;
    std::shared_ptr<DataSink> producer;
};

class TcpClientTest : public ::testing::Test {
protected:
    // Declared before the server, which is built from it; members are destroyed in reverse order,
    // so the loop outlives the server.
    TestEventLoop loop;
    LoopbackServer server{loop};
    // A fatal failure here keeps the test body from running, so the tests can read server.port()
    // without checking it.
    void SetUp() override { ASSERT_TRUE(server.listen()); }
};

TEST_F(TcpClientTest, FirstMessageConnectsAndQueuedMessagesLeaveInOrder) {
    TcpClientHarness h("127.0.0.1", unsigned(server.port()));
    EXPECT_FALSE(h.client->isConnecting());
    h.send("OPTIONS ");
    h.send("rtsp://x ");
    h.send("RTSP/1.0\r\n\r\n");
    EXPECT_TRUE(h.client->isConnecting());
    // Counted as soon as queued, before the connection exists.
    EXPECT_EQ(h.client->getBytesSent(), 29u);

    ASSERT_TRUE(server.waitForConnections(1));
    ASSERT_TRUE(server.readUntilContains(0, "\r\n\r\n"));
    EXPECT_EQ(server.peer(0).data, "OPTIONS rtsp://x RTSP/1.0\r\n\r\n");
    // Sends made while a connection is under way join its queue instead of opening another.
    EXPECT_EQ(server.connectionCount(), 1u);

    ASSERT_TRUE(server.send(0, "RTSP/1.0 200 OK\r\n"));
    // Waiting for the first 17 bytes before the server sends the other 11 makes the client read
    // twice, which shows that data is passed on as it comes and not held until the reply is
    // complete.
    ASSERT_TRUE(loop.runUntil([&] { return h.sink->joined().size() == 17; }));
    ASSERT_TRUE(server.send(0, "CSeq: 1\r\n\r\n"));
    ASSERT_TRUE(loop.runUntil([&] { return h.sink->joined().size() == 28; }));
    EXPECT_EQ(h.sink->joined(), "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(h.client->getBytesReceived(), 28u);
    // Connecting and exchanging data raise no event; the listener hears only of trouble or the
    // end.
    EXPECT_TRUE(h.events->events.empty());
}

TEST_F(TcpClientTest, PeerClosingGivesOneStoppedWithEof) {
    TcpClientHarness h("127.0.0.1", unsigned(server.port()));
    h.send("hello");
    ASSERT_TRUE(server.waitForConnections(1));
    ASSERT_TRUE(server.readUntilContains(0, "hello"));
    server.close(0);
    ASSERT_TRUE(loop.runUntil([&] { return h.events->count(Stopped) > 0; }));
    // Extra passes, so that a second Stopped for the same close would be recorded before the
    // count.
    loop.runPasses(5);
    ASSERT_EQ(h.events->events.size(), 1u);
    EXPECT_EQ(h.events->events[0].message, "tcpClient - EOF");
    // An orderly close by the peer ends the client but carries no error details.
    EXPECT_FALSE(h.events->events[0].hasError);

    // A stopped client never reconnects by itself; its owner replaces it.
    h.send("late");
    loop.runPasses(5);
    // The passes and this poll give a second connection the chance to be counted before the check.
    server.poll();
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_TRUE(h.client->isStopped());
}

TEST_F(TcpClientTest, RefusedConnectionIsStoppedWithTheSocketError) {
    // The port is read while the server still listens; once the listener is closed, connecting to
    // that number is refused.
    int port = server.port();
    server.stopListening();
    TcpClientHarness h("127.0.0.1", unsigned(port));
    h.send("x");
    ASSERT_TRUE(loop.runUntil([&] { return !h.events->events.empty(); }));
    EXPECT_EQ(h.events->events[0].type, Stopped);
    EXPECT_EQ(h.events->events[0].message, "tcpClient - communication error: Connection refused");
}

// Messages sent while the name is looked up wait for it; a name that does
// not resolve is one warning for them, and the next message tries again.
TEST_F(TcpClientTest, UnresolvableHostWarnsForEveryTry) {
    // The .invalid domain is reserved and never resolves, so the outcome depends only on the
    // resolver answering. Without one the test is skipped.
    TestResolver resolver;
    if (!resolver.started())
        GTEST_SKIP() << resolver.whyNot();
    TcpClientHarness h("nonexistent.invalid", 554);
    h.send("one");
    h.send("two");
    ASSERT_TRUE(loop.runUntil([&] { return !h.events->events.empty(); }));
    // Both messages wait for the same lookup; a warning for each of them would show up during
    // these passes.
    loop.runPasses(10);
    ASSERT_EQ(h.events->events.size(), 1u);
    h.send("three");
    ASSERT_TRUE(loop.runUntil([&] { return h.events->events.size() >= 2; }));
    loop.runPasses(10);
    ASSERT_EQ(h.events->events.size(), 2u);
    for (const auto& event : h.events->events) {
        EXPECT_EQ(event.type, Warning);
        EXPECT_EQ(event.message, "tcpClient - get socket address error");
        EXPECT_TRUE(event.hasError);
        EXPECT_EQ(event.code, 500);
        EXPECT_EQ(event.errorFile, "tcpClient.cpp");
    }
    // A failed lookup leaves the client idle, not stopped, which is why "three" could start a new
    // one. The messages that waited are not in the count: 3 + 3 + 5 bytes were sent and 0 are
    // reported.
    EXPECT_FALSE(h.client->isConnecting());
    EXPECT_EQ(h.client->getBytesSent(), 0u);
}

TEST_F(TcpClientTest, SilenceAfterDataTimesOutOnce) {
    TcpClientHarness h("127.0.0.1", unsigned(server.port()));
    h.client->setTimeoutMs(50);
    h.send("x");
    ASSERT_TRUE(server.waitForConnections(1));
    // No time-out before the first received bytes.
    loop.runPasses(40);
    EXPECT_TRUE(h.events->events.empty());
    ASSERT_TRUE(server.send(0, "data"));
    ASSERT_TRUE(loop.runUntil([&] { return !h.events->events.empty(); }));
    // Well after the time-out has fired, to show that it does not fire again.
    loop.runPasses(40);
    ASSERT_EQ(h.events->events.size(), 1u);
    EXPECT_EQ(h.events->events[0].type, Stopped);
    EXPECT_EQ(h.events->events[0].message, "tcpClient - connection timeout");
    // The socket is closed with it.
    EXPECT_TRUE(server.waitForEnd(0));
}

// Owners drop the client from inside its own callbacks; nothing may touch
// the freed object afterwards (the suite runs under AddressSanitizer).
TEST_F(TcpClientTest, OwnerMayReleaseTheClientInsideItsCallbacks) {
    {
        TcpClientHarness h("127.0.0.1", unsigned(server.port()));
        // Watches the client without owning it; it expires only when nobody else holds a
        // reference, the client's own pending callbacks included.
        std::weak_ptr<TcpClient> weak = h.client;
        h.events->onEventHook = [&](const RecordedEvent&) { h.client.reset(); };
        h.send("a");
        ASSERT_TRUE(server.waitForConnections(1));
        server.close(0);
        ASSERT_TRUE(loop.runUntil([&] { return weak.expired(); }));
        EXPECT_EQ(h.events->count(Stopped), 1u);
    }
    {
        TcpClientHarness h("127.0.0.1", unsigned(server.port()));
        std::weak_ptr<TcpClient> weak = h.client;
        h.sink->onMessageHook = [&](const std::string&) { h.client.reset(); };
        h.send("b");
        // The server is shared with the block above, whose connection has index 0, so this one is
        // the second and has index 1.
        ASSERT_TRUE(server.waitForConnections(2));
        ASSERT_TRUE(server.send(1, "reply"));
        ASSERT_TRUE(loop.runUntil([&] { return weak.expired(); }));
        // The message was delivered in full although its receiver dropped the client during the
        // call.
        EXPECT_EQ(h.sink->joined(), "reply");
    }
    {
        TestResolver resolver;
        if (!resolver.started())
            GTEST_SKIP() << resolver.whyNot();
        TcpClientHarness h("nonexistent.invalid", 1);
        std::weak_ptr<TcpClient> weak = h.client;
        // The release happens inside the warning of a failed lookup, before any socket was
        // connected.
        h.events->onEventHook = [&](const RecordedEvent&) { h.client.reset(); };
        h.send("c");
        ASSERT_TRUE(loop.runUntil([&] { return weak.expired(); }));
        EXPECT_EQ(h.events->count(Warning), 1u);
    }
}

TEST_F(TcpClientTest, CopyTakesOnlyTheTarget) {
    TcpClientHarness h("127.0.0.1", unsigned(server.port()));
    h.send("first");
    ASSERT_TRUE(server.waitForConnections(1));
    ASSERT_TRUE(server.send(0, "xyz"));
    // The original has an open connection and non-zero counters by now, so a copied counter or
    // state would show in the checks below.
    ASSERT_TRUE(loop.runUntil([&] { return h.client->getBytesReceived() == 3; }));

    auto copy = std::make_shared<TcpClient>(*h.client);
    EXPECT_EQ(copy->getHost(), "127.0.0.1");
    EXPECT_EQ(copy->getPort(), unsigned(server.port()));
    EXPECT_EQ(copy->getBytesReceived(), 0u);
    EXPECT_EQ(copy->getBytesSent(), 0u);
    EXPECT_FALSE(copy->isConnecting());
    // The copy is a communicator of the same type with a number of its own, so the two can be told
    // apart.
    EXPECT_NE(copy->getId().number, h.client->getId().number);
    EXPECT_EQ(copy->getId().type, CommunicatorTypeTcpClient);
}

} // namespace
