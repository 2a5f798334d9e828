// Names looked up by the three outgoing transports as the C library looks
// them up: never on the loop, within a limit that holds whatever the
// resolver's configuration asks, failing as a connect that could not start,
// safe when the owner goes while a look-up runs, with a changed resolv.conf
// or hosts file read at the next try, and each address of a name tried in
// turn. The resolver asks the test's own name server only (see
// TestResolver).
#include "http/httpClient.h"
#include "tcp/clientSocket.h"
#include "tcp/nameLookup.h"
#include "tcp/tcpClient.h"
#include "websocket/wsClient.h"

#include "testSupport/childProcess.h"
#include "testSupport/clientKind.h"
#include "testSupport/deafAddress.h"
#include "testSupport/logCapture.h"
#include "testSupport/loopbackServer.h"
#include "testSupport/runQueueWaits.h"
#include "testSupport/tempDir.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/testNameServer.h"
#include "testSupport/testResolver.h"
#include "testSupport/transportProbe.h"
#include "utils/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Answering = TestNameServer::Answering;

using Kind = ClientKind;

const milliseconds lookupLimit{nameLookupLimitMs};
// A loop pass that takes longer than this has waited on something.
const milliseconds stallBound{300};

// How long this thread has been held since it started: the time gone less
// the time the thread sat runnable waiting for a CPU, which is the
// machine's load and not the loop's (on a loaded machine a 2 ms pass can
// sit a second in the run queue). A wait of the loop's own (a look-up, a
// lock, a file, a pipe) keeps the thread off the run queue and stays
// counted.
class HeldTime {
public:
    HeldTime() { waitedAtStart = mark(start); }
    milliseconds held() const {
        Clock::time_point now;
        const long long waited = mark(now);
        auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
        if (waitedAtStart >= 0 && waited >= waitedAtStart)
            span -= std::chrono::nanoseconds(waited - waitedAtStart);
        return std::chrono::duration_cast<milliseconds>(std::max(span, std::chrono::nanoseconds(0)));
    }

private:
    // Reads the clock where no CPU wait falls between it and the wait's
    // reading (a wait is added once the thread runs again).
    static long long mark(Clock::time_point& at) {
        long long before = runQueueWaitNs("/proc/thread-self/schedstat");
        for (int tries = 0; tries < 5; ++tries) {
            at = Clock::now();
            const long long after = runQueueWaitNs("/proc/thread-self/schedstat");
            if (after == before)
                break;
            before = after;
        }
        return before;
    }

    Clock::time_point start;
    long long waitedAtStart = -1;
};

// How long work held this thread (see HeldTime).
milliseconds heldFor(const std::function<void()>& work) {
    const HeldTime time;
    work();
    return time.held();
}

class NameLookupTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (!resolver.started())
            GTEST_SKIP() << resolver.whyNot();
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
        return heldFor([&] { producer->sendToDefaultLink(MessageContainer(text)); });
    }
    std::string noAddress() const { return logNameOf(GetParam()) + " - get socket address error"; }
    // Runs the loop until done holds; longestPass is the longest that a
    // pass held the loop.
    bool runMeasuring(const std::function<bool()>& done, milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() >= deadline)
                return false;
            longestPass = std::max(longestPass, heldFor([&] { loop.runOnce(); }));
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
    const HeldTime held;
    EXPECT_LT(send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"), stallBound);
    ASSERT_TRUE(runMeasuring([&] { return !events->events.empty(); }, lookupLimit + milliseconds(8000)));
    EXPECT_GE(Clock::now() - start, lookupLimit - milliseconds(100));
    // Time the loop waited for a CPU on a loaded machine does not make the
    // limit late.
    EXPECT_LE(held.held(), lookupLimit + milliseconds(1500));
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

// A name with two addresses, the first of which refuses the connection or
// never answers it: the connection is made to the second, within the
// connect's limit.
TEST_P(NameLookupTest, EachAddressOfANameIsTriedInTurnWithinTheConnectLimit) {
    LoopbackServer second{loop};
    ASSERT_TRUE(second.listen("127.0.0.2"));
    struct Case {
        const char* name;
        const char* first; // nothing listens there, or a deaf listener
        bool deaf;
    };
    for (const Case& test : {Case{"refused.example", "127.0.0.3", false}, Case{"deaf.example", "127.0.0.1", true}}) {
        SCOPED_TRACE(test.name);
        DeafAddress deaf;
        if (test.deaf) {
            ASSERT_TRUE(deaf.open(second.port()));
        }
        resolver.addHostsEntry(test.first, test.name);
        resolver.addHostsEntry("127.0.0.2", test.name);
        makeClient(test.name, second.port());
        const size_t before = second.connectionCount();
        const auto start = Clock::now();
        send("hello");
        ASSERT_TRUE(second.waitForConnections(before + 1, milliseconds(clientConnectTimeoutMs + 5000)));
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        std::printf("%s: connected to the second address after %lld ms\n", test.name, (long long)took.count());
        EXPECT_LT(took, milliseconds(clientConnectTimeoutMs + 1000));
        // The deaf one had its share of the limit first.
        if (test.deaf) {
            EXPECT_GE(took, milliseconds(clientConnectTimeoutMs / 2 - 100));
        }
        EXPECT_TRUE(second.readUntilContains(before, GetParam() == Kind::Tcp ? "hello" : "GET /cam"));
        EXPECT_TRUE(events->events.empty()) << events->events[0].message;
        client.reset();
        events->events.clear();
    }
}

// What the system's files say is read afresh at each try: a hosts file
// entry added, or a resolv.conf rewritten in place to name a server that
// answers in place of one that never does. A look-up under way when
// resolv.conf changes asks again at once rather than waiting for its limit.
TEST_P(NameLookupTest, AHostsFileOrResolvConfChangedIsReadAtTheNextTry) {
    ASSERT_TRUE(server.listen());
    TestNameServer answering;
    ASSERT_TRUE(answering.startOnPort53());
    answering.setAddress("moved.example", "127.0.0.1");
    const auto nameServer = [&](const TestNameServer& named) {
        std::ofstream(resolver.resolvConf(), std::ios::trunc)
            << "nameserver " << named.nameserverEntry() << "\noptions timeout:3 attempts:2\n";
    };
    enum class Change { HostsEntryAdded, ResolvConfRewritten, ResolvConfRewrittenWhileAsked };
    for (Change change : {Change::HostsEntryAdded, Change::ResolvConfRewritten, Change::ResolvConfRewrittenWhileAsked}) {
        const bool hosts = change == Change::HostsEntryAdded;
        const bool whileAsked = change == Change::ResolvConfRewrittenWhileAsked;
        SCOPED_TRACE(hosts ? "hosts entry added" : whileAsked ? "resolv.conf rewritten while asked" : "resolv.conf rewritten");
        // Unknown to the name server, which answers; or asked of one that
        // never answers.
        const std::string name = hosts ? "late.example" : "moved.example";
        nameServer(names);
        names.setAnswering(hosts ? Answering::AtOnce : Answering::Never);
        const size_t before = server.connectionCount();
        const int asked = names.questionsSeenFor(name);
        makeClient(name, server.port());
        send("hello");
        if (whileAsked) {
            ASSERT_TRUE(runMeasuring([&] { return names.questionsSeenFor(name) > asked; }, milliseconds(3000)));
        } else {
            ASSERT_TRUE(runMeasuring([&] { return !events->events.empty(); }, lookupLimit + milliseconds(5000)));
            EXPECT_EQ(events->events[0].message, noAddress());
            EXPECT_EQ(server.connectionCount(), before);
            events->events.clear();
        }
        if (hosts)
            resolver.addHostsEntry("127.0.0.1", name);
        else
            nameServer(answering);
        const auto start = Clock::now();
        if (!whileAsked)
            send("again");
        ASSERT_TRUE(server.waitForConnections(before + 1, lookupLimit + milliseconds(5000))) << events->events.size();
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        std::printf("connected %lld ms after the change\n", (long long)took.count());
        EXPECT_LT(took, milliseconds(2000));
        EXPECT_TRUE(events->events.empty());
        if (!hosts) {
            EXPECT_GE(answering.questionsSeenFor(name), 1);
        }
        EXPECT_LT(longestPass, stallBound);
        client.reset();
        events->events.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(ClientSocket, NameLookupTest, ::testing::Values(Kind::Tcp, Kind::Http, Kind::Ws),
                         clientKindName);

// A name that does not resolve is said once per cause, with the name, not
// at each retry; once it resolves, a new failure is said again.
TEST(NameLookupLog, ANameThatDoesNotResolveIsLoggedOncePerCause) {
    TestResolver resolver("timeout:1 attempts:1");
    if (!resolver.started())
        GTEST_SKIP() << resolver.whyNot();
    TestNameServer& names = resolver.names();
    names.setAddress("cam.example", "127.0.0.1");
    LogCapture log;
    {
        TestEventLoop loop;
        auto lookUp = [&](const std::string& name) {
            bool done = false;
            std::string error;
            startNameLookup(name, 80, [&](const addrinfo*, const std::string& why) {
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
    const std::string text = log.text();
    size_t said = 0;
    for (size_t at = text.find("cannot resolve gone.example"); at != std::string::npos;
         at = text.find("cannot resolve gone.example", at + 1))
        ++said;
    EXPECT_EQ(said, 2u) << text; // no such name, then no answer
    EXPECT_EQ(text.find("cannot resolve cam.example"), std::string::npos) << text;
}

// A configuration file that changes while a look-up runs. Changes made
// while no look-up ran concern none of those that start later (each reads
// the files afresh): they are not asked a second time. A look-up that fails
// while a file changes under it, before its writer has closed it (so before
// the change is told), asks again and reads the new version: a file
// rewritten in place may be read empty or half written.
TEST(NameLookupChanges, OnlyAChangeWhileALookupRunsAsksItAgain) {
    TestResolver resolver("timeout:3 attempts:1");
    if (!resolver.started())
        GTEST_SKIP() << resolver.whyNot();
    TestNameServer& names = resolver.names();
    TestEventLoop loop;
    struct Outcome {
        bool done = false;
        std::string error;
    };
    auto start = [&](const std::string& name) {
        auto outcome = std::make_shared<Outcome>();
        startNameLookup(name, 80, [outcome](const addrinfo*, const std::string& why) {
            outcome->done = true;
            outcome->error = why;
        });
        return outcome;
    };
    // The loop's resolver is made, and its watch set, by a first look-up.
    resolver.addHostsEntry("127.0.0.1", "first.example");
    auto first = start("first.example");
    ASSERT_TRUE(loop.runUntil([&] { return first->done; }, lookupLimit + milliseconds(5000)));
    ASSERT_EQ(first->error, "");
    {
        SCOPED_TRACE("changed while no look-up ran");
        names.setAnswering(Answering::Never);
        resolver.addHostsEntry("127.0.0.1", "other.example");
        std::ofstream(resolver.resolvConf(), std::ios::app) << "\n";
        auto idle = start("idle.example");
        // One question of each kind (A, AAAA) from one thread, and no more
        // before the resolver's 3 s time-out.
        ASSERT_TRUE(loop.runUntil([&] { return names.questionsSeenFor("idle.example") >= 2; }));
        loop.runUntil([] { return false; }, milliseconds(1000));
        EXPECT_EQ(names.questionsSeenFor("idle.example"), 2);
        releaseNameLookups();
    }
    {
        SCOPED_TRACE("changed under a look-up that fails");
        names.setAnswering(Answering::AfterDelay, milliseconds(600));
        auto changed = start("added.example");
        ASSERT_TRUE(loop.runUntil([&] { return names.questionsSeenFor("added.example") >= 1; }));
        // Written, and held open past the name server's "no such name".
        const int hosts = ::open(resolver.hostsFile().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(hosts, 0);
        const std::string entry = "127.0.0.1 added.example\n";
        ASSERT_EQ(::write(hosts, entry.data(), entry.size()), ssize_t(entry.size()));
        const bool done = loop.runUntil([&] { return changed->done; }, lookupLimit + milliseconds(5000));
        ::close(hosts);
        ASSERT_TRUE(done);
        EXPECT_EQ(changed->error, "");
    }
}

// The tunnel's POST goes to the server that its GET reached, with no second
// look-up: it reaches it though the name no longer resolves after GET's
// reply. A POST that cannot connect fails the tunnel as a whole: one end,
// and nothing tried again by this client (its owner makes a new one).
TEST(HttpTunnelName, ThePostGoesWhereTheGetWentAndItsFailureEndsTheTunnel) {
    TestResolver resolver;
    if (!resolver.started())
        GTEST_SKIP() << resolver.whyNot();
    TestEventLoop loop;
    for (const bool postRefused : {false, true}) {
        SCOPED_TRACE(postRefused ? "POST refused" : "name gone after GET");
        LoopbackServer server{loop};
        ASSERT_TRUE(server.listen("127.0.0.2"));
        const std::string name = postRefused ? "refusing.example" : "tunnel.example";
        resolver.addHostsEntry("127.0.0.2", name);
        auto client = std::make_shared<HttpClient>(name, server.port(), "/cam", "", "", name);
        auto events = std::make_shared<EventRecorder>();
        auto sink = std::make_shared<DataSink>();
        auto producer = std::make_shared<DataSink>();
        client->addListener(events);
        client->addLink(sink, nullptr, true, true);
        producer->setDefaultLink(client, nullptr, true, true);
        producer->sendToDefaultLink(MessageContainer("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
        ASSERT_TRUE(server.waitForConnections(1));
        ASSERT_TRUE(server.readUntilContains(0, "\r\n\r\n"));
        if (postRefused)
            server.stopListening();
        else // the name resolves no more
            std::ofstream(resolver.hostsFile(), std::ios::trunc) << "127.0.0.1 localhost\n";
        ASSERT_TRUE(server.send(0, "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n"));
        if (!postRefused) {
            ASSERT_TRUE(server.waitForConnections(2)) << (events->events.empty() ? "" : events->events[0].message);
            EXPECT_TRUE(server.readUntilContains(1, "POST /cam"));
            EXPECT_TRUE(server.readUntilContains(1, base64Encode("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")));
            loop.runPasses(10);
            EXPECT_TRUE(events->events.empty()) << events->events[0].message;
            EXPECT_TRUE(client->isConnected());
            continue;
        }
        ASSERT_TRUE(loop.runUntil([&] { return !events->events.empty(); }));
        EXPECT_TRUE(client->isStopped());
        // Its GET half is closed with it.
        EXPECT_TRUE(server.waitForEnd(0));
        producer->sendToDefaultLink(MessageContainer("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
        loop.runPasses(10);
        ASSERT_EQ(events->events.size(), 1u);
        EXPECT_EQ(events->events[0].type, Stopped);
        EXPECT_EQ(events->events[0].message, "httpClient - communication error: Connection refused");
    }
}

// An mDNS responder (avahi) in a network namespace of the test's own that
// publishes the name "kestrova-cam.local", reached by the NSS module through
// its socket; its files bound in this thread's mount namespace, and undone
// after.
class MdnsPeer {
public:
    explicit MdnsPeer(const std::string& folder) {
        for (const char* program : {"/usr/bin/unshare", "/usr/sbin/avahi-daemon", "/usr/sbin/ip", "/bin/sh"})
            if (::access(program, X_OK) != 0) {
                reason = std::string(program) + " is missing: run scripts/setup.sh";
                return;
            }
        if (::access("/etc/avahi/hosts", F_OK) != 0) {
            reason = "/etc/avahi/hosts is missing: run scripts/setup.sh";
            return;
        }
        const std::string run = folder + "/avahi-run";
        ::mkdir(run.c_str(), 0755);
        std::ofstream(folder + "/avahi-hosts") << "127.0.0.2 kestrova-cam.local\n";
        std::ofstream(folder + "/avahi.conf")
            << "[server]\nhost-name=kestrova-names\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n"
               "enable-dbus=no\nratelimit-interval-usec=0\n[wide-area]\nenable-wide-area=no\n[publish]\n"
               "publish-hinfo=no\npublish-workstation=no\n";
        // Where the daemon and the NSS module meet (an empty folder when
        // this machine runs no avahi).
        ::mkdir("/run/avahi-daemon", 0755);
        if (::mount(run.c_str(), "/run/avahi-daemon", nullptr, MS_BIND, nullptr) != 0) {
            reason = "cannot bind /run/avahi-daemon";
            return;
        }
        boundRun = true;
        if (::mount((folder + "/avahi-hosts").c_str(), "/etc/avahi/hosts", nullptr, MS_BIND, nullptr) != 0) {
            reason = "cannot bind /etc/avahi/hosts";
            return;
        }
        boundHosts = true;
        const std::string script = "ip link set lo multicast on up && exec /usr/sbin/avahi-daemon -f " + folder +
                                   "/avahi.conf --no-chroot --no-drop-root --no-rlimits 2>&1";
        if (!daemon.start({"/usr/bin/unshare", "--net", "/bin/sh", "-c", script})) {
            reason = "avahi could not start";
            return;
        }
        if (!daemon.waitForOutput("Static host name \"kestrova-cam.local\" successfully established",
                                  std::chrono::seconds(60)))
            reason = "avahi did not publish the name: " + daemon.standardOutput();
    }
    ~MdnsPeer() {
        daemon.sendSignal(SIGKILL);
        daemon.waitForExit();
        if (boundHosts)
            ::umount2("/etc/avahi/hosts", MNT_DETACH);
        if (boundRun)
            ::umount2("/run/avahi-daemon", MNT_DETACH);
    }
    MdnsPeer(const MdnsPeer&) = delete;
    MdnsPeer& operator=(const MdnsPeer&) = delete;

    // Empty once it publishes.
    const std::string& whyNot() const { return reason; }

private:
    ChildProcess daemon;
    std::string reason;
    bool boundRun = false;
    bool boundHosts = false;
};

// A ".local" name published by the test's own mDNS responder resolves
// through the NSS module that a Debian host names in nsswitch.conf, and the
// connection is made to its address.
TEST(NameLookupSources, ALocalNameResolvesThroughTheNssModuleOfNsswitchConf) {
    if (::access("/lib/x86_64-linux-gnu/libnss_mdns4_minimal.so.2", F_OK) != 0 &&
        ::access("/usr/lib/x86_64-linux-gnu/libnss_mdns4_minimal.so.2", F_OK) != 0)
        GTEST_SKIP() << "libnss-mdns is missing: run scripts/setup.sh";
    TestResolver resolver("timeout:1 attempts:1", "files mdns4_minimal [NOTFOUND=return] dns");
    if (!resolver.started())
        GTEST_SKIP() << resolver.whyNot();
    TempDir folder("name_lookup_mdns");
    MdnsPeer mdns(folder.path());
    if (!mdns.whyNot().empty())
        GTEST_SKIP() << mdns.whyNot();
    TestEventLoop loop;
    LoopbackServer server{loop};
    ASSERT_TRUE(server.listen("127.0.0.2"));
    auto client = std::make_shared<TcpClient>("kestrova-cam.local", unsigned(server.port()));
    auto events = std::make_shared<EventRecorder>();
    auto producer = std::make_shared<DataSink>();
    client->addListener(events);
    producer->setDefaultLink(client, nullptr, true, true);
    producer->sendToDefaultLink(MessageContainer("hello"));
    ASSERT_TRUE(server.waitForConnections(1, lookupLimit + milliseconds(5000)))
        << (events->events.empty() ? "" : events->events[0].message);
    EXPECT_TRUE(server.readUntilContains(0, "hello"));
    EXPECT_TRUE(events->events.empty());
    // mDNS answered it, not the name server (which was asked nothing of it).
    EXPECT_EQ(resolver.names().questionsSeenFor("kestrova-cam.local"), 0);
}

} // namespace
