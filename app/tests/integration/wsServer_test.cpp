// The event WebSocket server against a real client (Python websockets) on
// loopback: tokens, the replay of cached events, live events from other
// threads, refusals and the time-outs.

#include "testSupport/childProcess.h"
#include "testSupport/freePort.h"
#include "testSupport/loopbackConnect.h"
#include "testSupport/wsTestClient.h"
#include "web/wsServer.h"

#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Checks the event server's cache and tokens by direct calls, and its protocol through client
// processes. Each client gets a list of steps, such as send=, until= or drain, and the tests then
// look at what it logged: RECV, CLOSED, REFUSED. An event given to sendMessage is cached under its
// key and sent to authorized clients. A client must first present a token generated by the same
// server; it then gets the authorization answer, the cached events wrapped as init messages, and
// live events after that. The texts below are compared whole, so a changed space fails a test.
const std::string kAuthorized = R"({"type":"authorization","state":"OK"})";
// Reused and expired tokens get this same answer, so a client cannot tell the two cases apart.
const std::string kInvalid = R"({"type":"authorization","state":"Invalid token"})";
const std::string kTimeout = R"({"type":"authorization","state":"Timeout"})";
const std::string kUnknown = R"({"type":"error","message":"Unknown message"})";

// Builds a client step: the part after send= is the message itself. The token goes in unescaped,
// which works because tokens consist of letters and digits.
std::string authorization(const std::string& token) { return R"(send={"authorization":")" + token + R"("})"; }

// A started server on a free port.
struct RunningServer {
    // Tests that pass no arguments rely on these defaults; the silent client's test expects its
    // time-out after the 4 s given here.
    explicit RunningServer(std::chrono::milliseconds tokenLifetime = 30s,
                           std::chrono::milliseconds authorizationTimeout = 4s)
        : server(std::make_unique<WsServer>(tokenLifetime, authorizationTimeout)) {
        port = startOnFreeTcpPort([&](int candidate) {
            // Every candidate port gets a new server, so nothing of a failed start carries over to
            // the next attempt.
            server = std::make_unique<WsServer>(tokenLifetime, authorizationTimeout);
            return server->start(candidate);
        });
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }
    std::unique_ptr<WsServer> server;
    // Stays 0 when no port could be used, so tests check it before they use url().
    int port = 0;
};

TEST(WsServerCache, KeepsTheLatestEventPerKeyWithoutAStartedServer) {
    WsServer server;
    server.sendMessage({"StreamAvailable", "cam1"}, R"({"type":"StreamAvailable","stream_name":"cam1","state":true})");
    // Same key as the line before, so this event replaces the first one and only the state false
    // is kept.
    server.sendMessage({"StreamAvailable", "cam1"}, R"({"type":"StreamAvailable","stream_name":"cam1","state":false})");
    server.sendMessage({"StreamAvailable", "cam2"}, R"({"type":"StreamAvailable","stream_name":"cam2","state":true})");
    server.sendMessage({"SwitcherStart", "switcher"}, R"({"type":"SwitcherStart","default_playlist_id":""})");
    // An empty second part is a valid key: the event is cached like the others.
    server.sendMessage({"ClipRemove", ""}, R"({"type":"ClipRemove","clip_name":"a"})");
    // Never cached.
    server.sendMessage({"init", ""}, R"({"type":"init","data":{}})");
    server.sendMessage({"closeErr", ""}, kUnknown);

    // Seven calls leave four entries: one cam1 event was replaced and two types are not cached.
    // The map sorts by type and then by name, which is also the order of a replay.
    const std::map<WsServer::CacheKey, std::string> expected = {
        {{"ClipRemove", ""}, R"({"type":"ClipRemove","clip_name":"a"})"},
        {{"StreamAvailable", "cam1"}, R"({"type":"StreamAvailable","stream_name":"cam1","state":false})"},
        {{"StreamAvailable", "cam2"}, R"({"type":"StreamAvailable","stream_name":"cam2","state":true})"},
        {{"SwitcherStart", "switcher"}, R"({"type":"SwitcherStart","default_playlist_id":""})"},
    };
    EXPECT_EQ(server.cachedMessages(), expected);

    // Removal goes by the second part of the key, whatever the type. The two calls take out
    // SwitcherStart and the cam1 event, leaving ClipRemove and cam2.
    server.removeCachedMessages("switcher");
    server.removeCachedMessages("cam1");
    EXPECT_EQ(server.cachedMessages().size(), 2u);
    EXPECT_EQ(server.cachedMessages().count({"StreamAvailable", "cam2"}), 1u);
    server.clearCachedMessages();
    EXPECT_TRUE(server.cachedMessages().empty());
}

TEST(WsServerToken, TokensAreTwentyRandomAlphanumericsEvenWithinOneSecond) {
    WsServer server;
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string token = server.generateToken().value();
        ASSERT_EQ(token.size(), 20u);
        // The unsigned char parameter matters: isalnum is undefined for negative values other than
        // EOF, which a plain char could hold.
        EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isalnum(c); })) << token;
        seen.insert(token);
    }
    // The set drops duplicates, so it reaches 200 only if no token came twice. Tokens derived from
    // the current second alone would fail here.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(WsServerStart, ReportsAPortItCannotListenOn) {
    // Must stay alive through the test, since it is what keeps the port occupied.
    RunningServer first;
    ASSERT_NE(first.port, 0);
    WsServer second;
    EXPECT_FALSE(second.start(first.port));
}

TEST(WsServerEvents, AuthorizedClientGetsTheReplayInKeyOrderThenLiveEventsAtOnce) {
    RunningServer running;
    ASSERT_NE(running.port, 0);
    WsServer& server = *running.server;
    const std::string switcher = R"({"type":"SwitcherStart","default_playlist_id":"p1"})";
    const std::string stream = R"({"type":"StreamAvailable","stream_name":"cam1","state":true})";
    // Sent before the stream event on purpose: the replay must put StreamAvailable first because
    // of its key, not because of the order of arrival.
    server.sendMessage({"SwitcherStart", "switcher"}, switcher);
    server.sendMessage({"StreamAvailable", "cam1"}, stream);

    WsTestClient client;
    ASSERT_TRUE(client.start(running.url(), "events", {authorization(server.generateToken().value()), "drain"}));
    // SwitcherStart is the last message of the replay, so once it has arrived the list can be
    // compared in full.
    ASSERT_TRUE(client.waitFor("RECV", "SwitcherStart")) << client.output();
    const std::vector<std::string> replay = {kAuthorized, R"({"type":"init","data":)" + stream + "}",
                                             R"({"type":"init","data":)" + switcher + "}"};
    EXPECT_EQ(client.received(), replay);

    // Raised from this thread, not the service thread: each must arrive long
    // before any time-out of the service loop would have let it out.
    std::vector<int64_t> latencies;
    // Each event is awaited before the next is sent, so every latency stands for a single event
    // and not for a backlog. The difference makes sense only because test and client read the same
    // monotonic clock.
    for (int i = 0; i < 5; ++i) {
        const std::string name = "clip" + std::to_string(i);
        const int64_t sentAt = steadyNowNs();
        server.sendMessage({"ClipRemove", ""}, R"({"type":"ClipRemove","clip_name":")" + name + R"("})");
        ASSERT_TRUE(client.waitFor("RECV", name)) << client.output();
        latencies.push_back(client.find("RECV", name)->timeNs - sentAt);
    }
    std::sort(latencies.begin(), latencies.end());
    // Index 2 of five sorted values is the median, so two slow deliveries on a busy machine are
    // tolerated: 1, 2, 3, 400 and 500 ms pass with 3 ms. The limit is 250 ms in nanoseconds.
    EXPECT_LT(latencies[2], 250'000'000) << "median latency " << latencies[2] / 1000 << " us";
    // All five events share one cache key, yet each was delivered: 3 replayed messages and 5 live
    // ones make 8.
    EXPECT_EQ(client.received().size(), replay.size() + 5);
}

TEST(WsServerEvents, RefusesReusedAndExpiredTokens) {
    // The server's clock stands still unless the test moves it: a token is
    // good for exactly its lifetime, however long the clients take to start.
    constexpr auto lifetime = 30s;
    const auto origin = std::chrono::steady_clock::now();
    // Atomic because the server may read its clock on its own thread while the test moves it. It
    // and the origin are captured by reference, so both are declared before the server and outlive
    // it.
    std::atomic<int64_t> elapsedMs{0};
    WsServer::Clock clock = [&] { return origin + std::chrono::milliseconds(elapsedMs.load()); };
    std::unique_ptr<WsServer> server;
    const int port = startOnFreeTcpPort([&](int candidate) {
        server = std::make_unique<WsServer>(lifetime, 4s, clock);
        return server->start(candidate);
    });
    ASSERT_NE(port, 0);
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    // All three tokens are made at elapsed time 0, so the age of each is simply elapsedMs.
    const std::string stale = server->generateToken().value();
    const std::string atTheEdge = server->generateToken().value();
    const std::string token = server->generateToken().value();

    WsTestClient first;
    // Waiting for OK before closing makes sure the server has accepted, and so used up, the token
    // before the next client presents it.
    ASSERT_TRUE(first.start(url, "events", {authorization(token), "until=OK", "close"}));
    ASSERT_TRUE(first.waitDone()) << first.output();
    EXPECT_EQ(first.received(), std::vector<std::string>{kAuthorized});

    WsTestClient reused;
    // The clock has not moved, so age cannot explain the refusal: the token is spent by its first
    // use.
    ASSERT_TRUE(reused.start(url, "events", {authorization(token), "drain"}));
    ASSERT_TRUE(reused.waitDone()) << reused.output();
    EXPECT_EQ(reused.received(), std::vector<std::string>{kInvalid});
    EXPECT_TRUE(reused.find("CLOSED"));

    // At its lifetime a token still counts; a millisecond later it does not.
    elapsedMs = std::chrono::milliseconds(lifetime).count();
    WsTestClient edge;
    ASSERT_TRUE(edge.start(url, "events", {authorization(atTheEdge), "until=OK", "close"}));
    ASSERT_TRUE(edge.waitDone()) << edge.output();
    EXPECT_EQ(edge.received(), std::vector<std::string>{kAuthorized});

    // 30001 ms, one past the lifetime. This token was never presented before, so only its age can
    // make it invalid.
    elapsedMs = std::chrono::milliseconds(lifetime).count() + 1;
    WsTestClient expired;
    ASSERT_TRUE(expired.start(url, "events", {authorization(stale), "drain"}));
    ASSERT_TRUE(expired.waitDone()) << expired.output();
    EXPECT_EQ(expired.received(), std::vector<std::string>{kInvalid});
    EXPECT_TRUE(expired.find("CLOSED"));
}

TEST(WsServerEvents, ClientThatStopsReadingIsDropped) {
    RunningServer running;
    ASSERT_NE(running.port, 0);
    WsServer& server = *running.server;
    WsTestClient client;
    // The pause follows the authorization, so the server counts this client as a receiver of
    // events while it reads nothing.
    ASSERT_TRUE(client.start(running.url(), "events", {authorization(server.generateToken().value()), "until=OK", "pause=10",
                                                       "drain"}));
    ASSERT_TRUE(client.waitFor("RECV", "OK")) << client.output();
    // Far more than the socket buffers hold while the client does not read.
    const std::string padding(8192, 'x');
    // 4000 events of a little over 8192 bytes come to about 33 MB.
    const int sent = 4000;
    for (int i = 0; i < sent; ++i)
        server.sendMessage({"ClipRemove", ""}, R"({"type":"ClipRemove","clip_name":")" + padding + R"("})");
    // The limit leaves room for the client's 10 s pause and for reading what was still buffered.
    // Only the start of the log is printed, as it can run to megabytes.
    ASSERT_TRUE(client.waitDone(60s)) << client.output().substr(0, 2000);
    EXPECT_TRUE(client.find("CLOSED"));
    // The authorization answer counts as received too, so a total below 4000 means that at least
    // two events never arrived.
    EXPECT_LT(client.received().size(), static_cast<size_t>(sent));
}

TEST(WsServerEvents, BadClientMessagesAreAnsweredAndClosed) {
    RunningServer running;
    ASSERT_NE(running.port, 0);
    // In turn: no JSON, an object without a known member, an array, a token and a command that are
    // numbers instead of strings, and a message one byte over the size limit.
    const std::vector<std::string> messages = {"hello", "{}", "[1]", R"({"authorization":5})", R"({"command":7})",
                                               std::string(WsServer::kMaxClientMessage + 1, 'x')};
    std::vector<std::unique_ptr<WsTestClient>> clients;
    // All clients are started before any is awaited, so their start-up times overlap instead of
    // adding up. They also show that one bad client does not disturb the others.
    for (const std::string& message : messages) {
        clients.push_back(std::make_unique<WsTestClient>());
        ASSERT_TRUE(clients.back()->start(running.url(), "events", {"send=" + message, "drain"}));
    }
    for (size_t i = 0; i < messages.size(); ++i) {
        ASSERT_TRUE(clients[i]->waitDone()) << clients[i]->output();
        // The vector holds exactly one element, so the client got the error once and nothing else,
        // no time-out message either.
        EXPECT_EQ(clients[i]->received(), std::vector<std::string>{kUnknown}) << messages[i].substr(0, 40);
        EXPECT_TRUE(clients[i]->find("CLOSED")) << messages[i].substr(0, 40);
    }
}

TEST(WsServerEvents, OnlyTheEventsSubProtocolIsServed) {
    RunningServer running;
    ASSERT_NE(running.port, 0);
    for (const std::string subprotocol : {"-", "notifications"}) {
        WsTestClient client;
        ASSERT_TRUE(client.start(running.url(), subprotocol, {"drain"}));
        ASSERT_TRUE(client.waitDone()) << client.output();
        EXPECT_TRUE(client.find("REFUSED")) << subprotocol << ": " << client.output();
    }
    // A plain HTTP request is not kept waiting either.
    const ProcessResult curl = runProcess({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "20",
                                           "http://127.0.0.1:" + std::to_string(running.port) + "/"},
                                          std::chrono::seconds(30));
    EXPECT_NE(curl.exitStatus, 28) << curl.standardOutput; // 28: curl's own time-out
}

TEST(WsServerEvents, CommandsBeforeAuthorizationAreRefusedAndAReplayReachesTheAskerOnly) {
    RunningServer running;
    ASSERT_NE(running.port, 0);
    WsServer& server = *running.server;
    const std::string event = R"({"type":"MediaServerStarted"})";
    // Cached before any client connects, so each replay consists of exactly one init message.
    server.sendMessage({"MediaServerStarted", ""}, event);
    const std::string init = R"({"type":"init","data":)" + event + "}";
    const std::string sendInitData = R"(send={"command":"sendInitData"})";

    WsTestClient reader;
    // Stays connected to the end as the witness: anything wrongly sent to everyone would appear in
    // its list.
    ASSERT_TRUE(reader.start(running.url(), "events", {authorization(server.generateToken().value()), "until=init", "drain"}));
    ASSERT_TRUE(reader.waitFor("RECV", "init")) << reader.output();

    // A command without a token is refused and closes; so does the first of
    // a burst (whose client may see the close before the answer).
    WsTestClient intruder;
    ASSERT_TRUE(intruder.start(running.url(), "events", {sendInitData, "drain"}));
    ASSERT_TRUE(intruder.waitDone()) << intruder.output();
    EXPECT_EQ(intruder.received(), std::vector<std::string>{kUnknown});
    EXPECT_TRUE(intruder.find("CLOSED"));
    // 120 commands in one go: the server has to close while further messages are still arriving.
    std::vector<std::string> burst(120, sendInitData);
    burst.push_back("drain");
    WsTestClient flood;
    ASSERT_TRUE(flood.start(running.url(), "events", burst));
    ASSERT_TRUE(flood.waitDone()) << flood.output();
    EXPECT_TRUE(flood.find("CLOSED")) << flood.output();
    // The list may be empty, since the close can overtake the answer. The loop therefore checks
    // only that whatever did arrive was the refusal.
    for (const std::string& message : flood.received())
        EXPECT_EQ(message, kUnknown);

    // An authorized client that asks gets the replay again; the reader does not.
    WsTestClient asking;
    // Waits for its first init before asking, so that the second one can only be the answer to the
    // command. The unknown command comes after authorization, where it is ignored instead of
    // closing the connection.
    ASSERT_TRUE(asking.start(running.url(), "events",
                             {authorization(server.generateToken().value()), "until=init", sendInitData,
                              R"(send={"command":"other"})", "until=Marker", "drain"}));
    // Counts whole messages, because waiting for the text init would already be satisfied by the
    // first replay.
    const auto twoInits = [&] {
        const auto received = asking.received();
        return std::count(received.begin(), received.end(), init) == 2;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The result of the wait is ignored; it only spaces the checks, up to 50 ms apart, until the
    // 30 s deadline.
    while (!twoInits() && std::chrono::steady_clock::now() < deadline)
        asking.waitFor("DONE", "", 50ms);
    ASSERT_TRUE(twoInits()) << asking.output();
    // Queued after anything the command could have sent to the reader.
    const std::string marker = R"({"type":"Marker"})";
    server.sendMessage({"Marker", ""}, marker);
    ASSERT_TRUE(reader.waitFor("RECV", "Marker")) << reader.output();
    ASSERT_TRUE(asking.waitFor("RECV", "Marker")) << asking.output();
    // One init here and two in the asking client's list: the repeated replay went to the asker
    // alone. The marker at the end shows that nothing else came before it.
    EXPECT_EQ(reader.received(), (std::vector<std::string>{kAuthorized, init, marker}));
    EXPECT_EQ(asking.received(), (std::vector<std::string>{kAuthorized, init, init, marker}));
    // The unknown command left the connection open.
    EXPECT_FALSE(reader.find("CLOSED"));
    EXPECT_FALSE(asking.find("CLOSED"));
}

TEST(WsServerEvents, SilentClientIsClosedAfterItsTimeOutWithNoOtherClient) {
    RunningServer running;
    ASSERT_NE(running.port, 0);
    WsTestClient client;
    // The client connects and sends nothing. With no other client and no events, nothing but the
    // time-out itself can make the server act.
    ASSERT_TRUE(client.start(running.url(), "events", {"drain"}));
    ASSERT_TRUE(client.waitDone()) << client.output();
    EXPECT_EQ(client.received(), std::vector<std::string>{kTimeout});
    const auto opened = client.find("OPEN");
    const auto timedOut = client.find("RECV", "Timeout");
    // Both entries must exist before their times are read below.
    ASSERT_TRUE(opened && timedOut);
    // Not before the 4 s are over (the client saw the opening a little after
    // the server did).
    EXPECT_GT(timedOut->timeNs - opened->timeNs, 3'900'000'000);
    EXPECT_TRUE(client.find("CLOSED"));
}

// A client that holds a connection without finishing its handshake, silent
// or sending its header a byte at a time; true once the server closed it.
bool heldConnectionIsClosed(int port, bool trickle, std::chrono::steady_clock::duration& held) {
    const int fd = connectToLoopback(port);
    // The time held is left untouched, so the caller's zero fails its lower bound as well.
    if (fd < 0)
        return false;
    // The blank line that ends a header is missing, so the handshake can never complete. At one
    // byte per 300 ms about 200 bytes go out in the 60 s limit, far fewer than the filler holds,
    // so the trickle cannot run dry.
    const std::string header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(10000, 'a');
    size_t sent = 0;
    const auto connected = std::chrono::steady_clock::now();
    pollfd entry{fd, POLLIN, 0};
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - connected < 60s) {
        // MSG_NOSIGNAL keeps a send on a closed connection from ending the test process with
        // SIGPIPE. A failed send is not counted, and the poll below then notices the close.
        if (trickle && sent < header.size() && ::send(fd, header.data() + sent, 1, MSG_NOSIGNAL) == 1)
            ++sent;
        // The poll's time-out also sets the pace: 300 ms between bytes when trickling, 100 ms
        // between checks when silent.
        if (::poll(&entry, 1, trickle ? 300 : 100) > 0) {
            char buffer[256];
            // 0 is an orderly close and a negative result an error such as a reset; both count as
            // closed. If the server sends data first, it is discarded and the loop goes on.
            closed = ::read(fd, buffer, sizeof(buffer)) <= 0;
        }
    }
    held = std::chrono::steady_clock::now() - connected;
    ::close(fd);
    return closed;
}

TEST(WsServerEvents, ConnectionsThatHoldTheHandshakeAreDropped) {
    RunningServer running;
    ASSERT_NE(running.port, 0);
    // The trickling round shows that the limit covers the whole handshake: a timer restarted by
    // every byte would never fire at 300 ms intervals.
    for (const bool trickle : {false, true}) {
        std::chrono::steady_clock::duration held{};
        EXPECT_TRUE(heldConnectionIsClosed(running.port, trickle, held)) << "trickle " << trickle;
        // The handshake gets 5 s.
        EXPECT_LT(held, 30s) << "trickle " << trickle;
        // The lower bound rules out a server that drops such connections at once; the wide upper
        // bound allows for a loaded machine.
        EXPECT_GT(held, 4s) << "trickle " << trickle;
    }
}

} // namespace
