// Names looked up by the three outgoing transports: never on the loop, within
// a limit that holds whatever the resolver's configuration asks, failing as a
// connect that could not start, and safe when the owner goes while a look-up
// runs. The resolver asks the test's own name server only.
#include "http/httpClient.h"
#include "tcp/clientSocket.h"
#include "tcp/nameLookup.h"
#include "tcp/tcpClient.h"
#include "websocket/wsClient.h"

#include "testSupport/clientKind.h"
#include "testSupport/logCapture.h"
#include "testSupport/loopbackServer.h"
#include "testSupport/tempDir.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/testNameServer.h"
#include "testSupport/testResolver.h"
#include "testSupport/transportProbe.h"
#include "utils/base64.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Answering = TestNameServer::Answering;

using Kind = ClientKind;

const milliseconds lookupLimit{nameLookupLimitMs};
// A loop pass that takes longer than this has waited on something.
const milliseconds stallBound{300};

class NameLookupTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        ASSERT_TRUE(resolver.started());
        names.setAddress("cam.example", "127.0.0.1");
    }

    void makeClient(const std::string& host, int port) {
        client = makeClientOf(GetParam(), host, port, host);
        client->addLink(sink, nullptr, true, true);
        client->addListener(events);
        producer->setDefaultLink(client, nullptr, true, true);
    }
    // Starts the connect; returns how long the call held the loop.
    milliseconds send(const std::string& text) {
        const auto start = Clock::now();
        producer->sendToDefaultLink(MessageContainer(text));
        return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    }
    std::string noAddress() const { return logNameOf(GetParam()) + " - get socket address error"; }
    // Runs the loop until done holds; longestPass is the longest pass.
    bool runMeasuring(const std::function<bool()>& done, milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() >= deadline)
                return false;
            const auto start = Clock::now();
            loop.runOnce();
            longestPass = std::max(longestPass, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
        }
        return true;
    }

    // The resolver alone would wait 3 s twice, past the limit.
    TestResolver resolver{"timeout:3 attempts:2"};
    TestNameServer& names = resolver.names();
    TestEventLoop loop;
    LoopbackServer server{loop};
    std::shared_ptr<ClientConnectionBase> client;
    std::shared_ptr<DataSink> sink = std::make_shared<DataSink>();
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    std::shared_ptr<DataSink> producer = std::make_shared<DataSink>();
    milliseconds longestPass{0};
};

// A name server that takes the question and never answers: the loop goes on
// and the connect fails at the limit, as a connect that could not start.
TEST_P(NameLookupTest, ANameNeverAnsweredFailsAtTheLimitWithoutHoldingTheLoop) {
    names.setAnswering(Answering::Never);
    makeClient("cam.example", 554);
    const auto start = Clock::now();
    EXPECT_LT(send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"), stallBound);
    ASSERT_TRUE(runMeasuring([&] { return !events->events.empty(); }, lookupLimit + milliseconds(8000)));
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_GE(took, lookupLimit - milliseconds(100));
    EXPECT_LE(took, lookupLimit + milliseconds(1500));
    EXPECT_LT(longestPass, stallBound);
    EXPECT_GE(names.questionsSeenFor("cam.example"), 1);
    loop.runPasses(10);
    ASSERT_EQ(events->events.size(), 1u);
    EXPECT_EQ(events->events[0].type, Warning);
    EXPECT_EQ(events->events[0].message, noAddress());
}

// Answered late (within the limit): connected once answered; a name
// unknown to the server fails at once.
TEST_P(NameLookupTest, ANameAnsweredLateIsConnectedAndAnUnknownOneFailsAtOnce) {
    ASSERT_TRUE(server.listen());
    names.setAnswering(Answering::AfterDelay, milliseconds(1500));
    makeClient("cam.example", server.port());
    const auto start = Clock::now();
    EXPECT_LT(send("hello"), stallBound);
    ASSERT_TRUE(server.waitForConnections(1, lookupLimit + milliseconds(5000)));
    EXPECT_GE(Clock::now() - start, milliseconds(1500));
    EXPECT_TRUE(server.readUntilContains(0, GetParam() == Kind::Tcp ? "hello" : "GET /cam"));
    EXPECT_TRUE(events->events.empty()) << events->events[0].message;

    client.reset();
    names.setAnswering(Answering::AtOnce);
    makeClient("nowhere.example", server.port());
    const auto unknownStart = Clock::now();
    send("hello");
    ASSERT_TRUE(runMeasuring([&] { return !events->events.empty(); }, lookupLimit + milliseconds(5000)));
    EXPECT_LT(Clock::now() - unknownStart, milliseconds(2000));
    EXPECT_EQ(events->events[0].message, noAddress());
}

// The owner drops the client, closes its connection, or the loop itself
// goes, while the look-up runs: the answer that comes later touches
// nothing of them (the sanitizer build checks it).
TEST_P(NameLookupTest, AnOwnerGoneWhileItsLookupRunsIsNotTouchedByTheAnswer) {
    ASSERT_TRUE(server.listen());
    names.setAnswering(Answering::AfterDelay, milliseconds(400));
    for (const char* gone : {"client dropped", "connection closed"}) {
        SCOPED_TRACE(gone);
        // Only the WebSocket client closes its connection on its owner's word;
        // the others close as they go.
        if (std::string(gone) == "connection closed" && GetParam() != Kind::Ws)
            continue;
        makeClient("cam.example", server.port());
        const int asked = names.questionsSeen();
        send("hello");
        ASSERT_TRUE(loop.runUntil([&] { return names.questionsSeen() > asked; }));
        if (std::string(gone) == "client dropped")
            client.reset();
        else
            std::dynamic_pointer_cast<WsClient>(client)->disconnect();
        // Past the answer.
        loop.runUntil([] { return false; }, milliseconds(900));
        EXPECT_EQ(server.connectionCount(), 0u);
        client.reset();
        events->events.clear();
    }
}

// The server stopping while a look-up runs: its resolver is freed (as
// before the loop goes) with the client still there; the answer reaches
// nothing, and a later look-up gets a fresh resolver.
TEST_P(NameLookupTest, TheResolverFreedWhileALookupRunsEndsItSafely) {
    ASSERT_TRUE(server.listen());
    names.setAnswering(Answering::AfterDelay, milliseconds(400));
    makeClient("cam.example", server.port());
    const int asked = names.questionsSeen();
    send("hello");
    ASSERT_TRUE(loop.runUntil([&] { return names.questionsSeen() > asked; }));
    releaseNameLookups();
    loop.runUntil([] { return false; }, milliseconds(900));
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_TRUE(events->events.empty());
    client.reset();
    names.setAnswering(Answering::AtOnce);
    makeClient("cam.example", server.port());
    send("hello");
    EXPECT_TRUE(server.waitForConnections(1));
}

INSTANTIATE_TEST_SUITE_P(ClientSocket, NameLookupTest, ::testing::Values(Kind::Tcp, Kind::Http, Kind::Ws),
                         clientKindName);

// A name that does not resolve is said once per cause, with the name, not
// at each retry; once it resolves, a new failure is said again.
TEST(NameLookupLog, ANameThatDoesNotResolveIsLoggedOncePerCause) {
    TempDir folder("name_lookup_log");
    TestNameServer names;
    ASSERT_TRUE(names.start("127.0.0.1"));
    names.setAddress("cam.example", "127.0.0.1");
    setNameLookupConfiguration(writeResolvConf(folder.path(), names.nameserverEntry(), "timeout:1 attempts:1"));
    LogCapture log;
    {
        TestEventLoop loop;
        auto lookUp = [&](const std::string& name) {
            bool done = false;
            std::string error;
            startNameLookup(name, 80, [&](const evutil_addrinfo*, const std::string& why) {
                done = true;
                error = why;
            });
            EXPECT_TRUE(loop.runUntil([&] { return done; }, lookupLimit + milliseconds(5000)));
            return error;
        };
        EXPECT_FALSE(lookUp("gone.example").empty());
        EXPECT_FALSE(lookUp("gone.example").empty());
        EXPECT_TRUE(lookUp("cam.example").empty());
        names.setAnswering(Answering::Never);
        EXPECT_FALSE(lookUp("gone.example").empty());
        EXPECT_FALSE(lookUp("gone.example").empty());
    }
    setNameLookupConfiguration("");
    const std::string text = log.text();
    size_t said = 0;
    for (size_t at = text.find("cannot resolve gone.example"); at != std::string::npos;
         at = text.find("cannot resolve gone.example", at + 1))
        ++said;
    EXPECT_EQ(said, 2u) << text; // no such name, then no answer
    EXPECT_EQ(text.find("cannot resolve cam.example"), std::string::npos) << text;
}

} // namespace
