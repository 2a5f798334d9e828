// The output's worker against the real kestrova_ms fed by RTSP test cameras:
// it builds the streams, the switcher "output0", its audio, the default
// playlist and the token aliases; players decode the output; configuration
// changes tear down exactly what they make stale and the next pass rebuilds.
#include "output/output.h"

#include "output/msCommunicator.h"
#include "output/msReplies.h"
#include "output/networkScanner.h"
#include "packageFolder.h"
#include "runtime/http.h"
#include "runtime/msProcessSettings.h"
#include "web/wsAdminServer.h"
#include "web/wsServer.h"

#include "testSupport/childProcess.h"
#include "testSupport/countOf.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/msNotifications.h"
#include "testSupport/stdoutCapture.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/sanitizedBuild.h"
#include "testSupport/outputWorkerFixture.h"
#include "testSupport/wsTestClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace {

using namespace outputWorker;

// A peer that takes connections and never answers: its listening socket's
// backlog completes every connection, nobody reads.
class SilentPeer {
public:
    SilentPeer() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 128) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~SilentPeer() { ::close(fd); }
    int port = 0;

private:
    int fd = -1;
};

// What the program's answers may take (99th percentile, milliseconds) while
// a peer hangs: one that waits behind the peer takes up to its time-out, 5 s.
// A setting's answer waits for its file to reach the disk (about 10 ms on an
// idle machine, seen at 150 ms idle and 170 ms in a busy suite's p99), so the
// bound sits between the disk and the peer's time-out rather than near the
// disk's usual time.
constexpr long long kAnswerLimitMs = 1000;

// The 99th percentile of the durations, in milliseconds.
long long p99(std::vector<std::chrono::steady_clock::duration> durations) {
    if (durations.empty())
        return 0;
    std::sort(durations.begin(), durations.end());
    return std::chrono::duration_cast<std::chrono::milliseconds>(durations[durations.size() * 99 / 100]).count();
}

// Clients that keep making a request that needs the stopped media server,
// each on a thread of its own, until finish(); it gives the time each failed
// request took.
class RepeatingClients {
public:
    using Clock = std::chrono::steady_clock;

    // `request` answers whether the request failed.
    RepeatingClients(int count, const std::function<bool()>& request) {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this, request] {
                while (!done) {
                    const auto start = Clock::now();
                    const bool failed = request();
                    const auto took = Clock::now() - start;
                    std::lock_guard lock(mutex);
                    if (failed)
                        failures.push_back(took);
                }
            });
    }
    ~RepeatingClients() { finish(); }
    RepeatingClients(const RepeatingClients&) = delete;
    RepeatingClients& operator=(const RepeatingClients&) = delete;

    std::vector<Clock::duration> finish() {
        done = true;
        for (std::thread& thread : threads)
            if (thread.joinable())
                thread.join();
        return failures;
    }

private:
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::vector<Clock::duration> failures;
    std::vector<std::thread> threads;
};

// Times calls, 10 ms apart: a few hundred over more than two of the media
// server's time-outs, and on while `more` says so; bounded, should each call
// wait. `call` gets the call's number.
std::vector<std::chrono::steady_clock::duration> timedCalls(const std::function<void(std::size_t)>& call,
                                                            const std::function<bool()>& more = [] { return false; }) {
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::duration> durations;
    const auto measuring = Clock::now();
    for (std::size_t i = 0; (i < 300 || Clock::now() - measuring < 12s || more()) && Clock::now() - measuring < 60s;
         ++i) {
        const auto start = Clock::now();
        call(i);
        durations.push_back(Clock::now() - start);
        std::this_thread::sleep_for(10ms);
    }
    return durations;
}

// Established IPv4 connections made to a local port, as the kernel lists them.
std::size_t connectionsTo(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    std::size_t count = 0;
    char remote[64];
    unsigned remotePort = 0;
    unsigned state = 0;
    while (std::getline(table, line))
        if (std::sscanf(line.c_str(), "%*s %*s %63[0-9A-Fa-f]:%x %x", remote, &remotePort, &state) == 3 &&
            static_cast<int>(remotePort) == port && state == 1)
            ++count;
    return count;
}

// A package folder of the test's own whose discovery tool prints one line,
// and the application's scanner running it, for the life of this object.
class DiscoveryStandIn {
public:
    explicit DiscoveryStandIn(const std::string& found) : package("kestrova_mdns") {
        ::mkdir(package.file("tools").c_str(), 0755);
        const std::string tool = package.writeFile("tools/mDNSClient", "#!/bin/sh\nprintf '" + found + "\\n'\n");
        ::chmod(tool.c_str(), 0755);
        PackageFolder::setRoot(package.path());
        scanner = std::make_shared<NetworkScanner>();
    }
    ~DiscoveryStandIn() {
        scanner.reset();
        PackageFolder::setRoot("");
    }
    DiscoveryStandIn(const DiscoveryStandIn&) = delete;
    DiscoveryStandIn& operator=(const DiscoveryStandIn&) = delete;

    bool scanned() { return scanner->waitUntilScanned(std::chrono::seconds(20)); }
    std::string getIp(const std::string& mdnsName) { return scanner->getIp(mdnsName); }
    // The output's lookup, as the application gives it.
    Output::AddressLookup lookup() {
        return [scanner = scanner](const std::string& mdnsName) { return scanner->getIp(mdnsName); };
    }

private:
    TempDir package;
    std::shared_ptr<NetworkScanner> scanner;
};

class OutputWorkerTest : public OutputWorkerFixture {};


// Everything is built on the media server, the token aliases play, the
// default playlist runs through its items and ffmpeg decodes the output of
// it without an error.
TEST_F(OutputWorkerTest, BuildsTheOutputAndItPlays) {
    addCamera();
    addCamera();
    makeOutput();
    ASSERT_TRUE(until([&] { return built({"cam1", "cam2"}, kTokens); })) << server.output();

    // The default playlist "p0" is the one playing: its server-side name.
    ASSERT_TRUE(until([&] {
        for (const auto& notification : receiver.ofType("StreamSwitchVideo"))
            if (jsonMember(notification.data, "playlist_name").rfind("\"p0_", 0) == 0)
                return true;
        return false;
    })) << server.output();

    for (const std::string& token : kTokens) {
        const std::string found = probe(token);
        EXPECT_NE(found.find("h264,video,320,240"), std::string::npos) << token << ": " << found;
        EXPECT_NE(found.find("aac,audio"), std::string::npos) << token << ": " << found;
    }

    OutputPlayer player(aliasUrl("local_token"));
    ASSERT_TRUE(player.started);
    // Through several cuts of the looping playlist.
    const std::size_t cutsBefore = receiver.ofType("StreamSwitchVideo").size();
    EXPECT_TRUE(until([&] {
        return player.frames() >= 100 && receiver.ofType("StreamSwitchVideo").size() >= cutsBefore + 3;
    })) << player.frames()
        << " frames, " << receiver.ofType("StreamSwitchVideo").size() - cutsBefore << " cuts";
    EXPECT_EQ(player.stop(), "");
}

// A stream with an mDNS name is pulled from the address that camera
// discovery found for that name (its configured ip is empty); one whose name
// discovery does not know is left out, and the others are built all the same.
TEST_F(OutputWorkerTest, StreamsWithAnMdnsNameUseTheDiscoveredAddress) {
    addCamera();
    // The discovery tool of a package folder of the test's own knows one camera.
    DiscoveryStandIn discovery("Lobby Cam;127.0.0.1;80");
    ASSERT_TRUE(discovery.scanned());
    ASSERT_EQ(discovery.getIp("lobby"), "127.0.0.1");

    addresses = discovery.lookup();
    makeOutput(false);
    const std::string port = std::to_string(portOf(0));
    ASSERT_EQ(output->setStreams(R"({"cam1": {"ip": "","mdnsName": "lobby","port": )" + port +
                                 R"(,"auth": "user:password","query": "","channel": "av"},)"
                                 R"("away": {"ip": "127.0.0.1","mdnsName": "nowhere","port": )" +
                                 port + R"(,"auth": "user:password","query": "","channel": "av"}})").error(),
              "");
    output->Start();
    ASSERT_TRUE(until([&] { return built({"cam1"}, kTokens) && started({"cam1"}); })) << server.output();
    ASSERT_TRUE(runPass());
    EXPECT_EQ(streams(), std::vector<std::string>{"cam1"});
    EXPECT_TRUE(notifications("InStreamStart", "away").empty());
}

// A stream that the media server refuses when it is added (here: discovery
// gave an address no URL can hold) fails alone: the other streams and the
// output are built all the same, pass after pass, and the refusal is logged.
TEST_F(OutputWorkerTest, AStreamTheMediaServerRefusesFailsAlone) {
    addCamera();
    DiscoveryStandIn discovery("Lobby Cam;bad[host;80");
    ASSERT_TRUE(discovery.scanned());
    ASSERT_EQ(discovery.getIp("lobby"), "bad[host");

    StdoutCapture log;
    addresses = discovery.lookup();
    makeOutput(false);
    const std::string port = std::to_string(portOf(0));
    ASSERT_EQ(output->setStreams(R"({"cam1": {"ip": "127.0.0.1","port": )" + port +
                                 R"(,"auth": "user:password","query": "","channel": "av"},)"
                                 R"("odd": {"ip": "","mdnsName": "lobby","port": )" +
                                 port + R"(,"auth": "user:password","query": "","channel": "av"}})").error(),
              "");
    output->Start();
    ASSERT_TRUE(until([&] { return built({"cam1"}, kTokens) && started({"cam1"}); })) << server.output();
    ASSERT_TRUE(runPass());
    ASSERT_TRUE(runPass());
    EXPECT_EQ(streams(), std::vector<std::string>{"cam1"});
    EXPECT_TRUE(built({"cam1"}, kTokens));
    EXPECT_NE(log.text().find("output0 - stream odd refused"), std::string::npos) << log.text();
}

// A camera that goes away while the output plays another one: the media
// server drops its stream, the worker adds it again in every pass until the
// camera is back and its stream starts; the output plays on without a
// decoding error.
TEST_F(OutputWorkerTest, CameraAwayAndBack) {
    TestCamera& first = addCamera();
    addCamera();
    makeOutput(true, {"cam2"});
    ASSERT_TRUE(until([&] {
        return built({"cam1", "cam2"}, kTokens) && started({"cam1", "cam2"});
    })) << server.output();
    OutputPlayer player(aliasUrl("local_token"));
    ASSERT_TRUE(player.started);
    ASSERT_TRUE(until([&] { return player.frames() >= 25; }));

    const int port = first.port();
    first.stop();
    ASSERT_TRUE(until([&] { return !notifications("InStreamStop", "cam1").empty(); })) << server.output();
    // Passes while the camera is away.
    ASSERT_TRUE(runPass());
    ASSERT_TRUE(runPass());
    EXPECT_EQ(switchers(), std::vector<std::string>{"output0"});

    ASSERT_TRUE(first.start(port)) << first.errorOutput();
    EXPECT_TRUE(until([&] { return started({"cam1"}, 2); })) << server.output();
    EXPECT_TRUE(until([&] { return built({"cam1", "cam2"}, kTokens); })) << server.output();
    const std::size_t framesBack = player.frames();
    EXPECT_TRUE(until([&] { return player.frames() >= framesBack + 25; }));
    EXPECT_EQ(player.stop(), "");
}

// A camera that comes back with another picture size than the settings ask
// for: its start notification, read by the notification handling, makes the
// output remove the stream as incompatible; the worker adds it again in each
// pass and it is removed again on each start, until the camera delivers the
// configured size and the stream stays. The output plays the other camera
// throughout without a decoding error.
TEST_F(OutputWorkerTest, CameraWithAnotherPictureSizeIsRemovedUntilItFits) {
    TestCamera& first = addCamera();
    addCamera();
    makeOutput(true, {"cam2"});
    // The notification handling of the application, fed with what the media
    // server sends (its transport is tested with the notification server).
    WsAdminServer handling(events, std::shared_ptr<Output>(output.get(), [](Output*) {}), "user", "password");
    std::size_t forwarded = 0;
    const auto forward = [&] {
        const auto starts = receiver.ofType("InStreamStart");
        for (; forwarded < starts.size(); ++forwarded)
            handling.onNotification(R"({"type":"InStreamStart","time":0,"data":)" + starts[forwarded].data + "}");
    };
    const auto startsOf = [&](const std::string& name) {
        forward();
        return notifications("InStreamStart", name).size();
    };
    const auto available = [&](const std::string& name) {
        for (const auto& [key, message] : events->cachedMessages())
            if (key.first == "StreamAvailable" && key.second == name)
                return message;
        return std::string();
    };
    ASSERT_TRUE(until([&] {
        return built({"cam1", "cam2"}, kTokens) && startsOf("cam1") >= 1 && startsOf("cam2") >= 1;
    })) << server.output();
    EXPECT_EQ(available("cam1"), R"({"type":"StreamAvailable","stream_name":"cam1","state":true})");
    events->clearCachedMessages();
    OutputPlayer player(aliasUrl("local_token"));
    ASSERT_TRUE(player.started);
    ASSERT_TRUE(until([&] { return player.frames() >= 25; }));

    const int port = first.port();
    first.stop();
    TestCameraOptions larger;
    larger.width = 640;
    larger.height = 480;
    TestCamera resized(larger);
    ASSERT_TRUE(resized.start(port)) << resized.errorOutput();
    // The camera itself stays up: every further start of its stream is one
    // the output removed and the worker added again.
    const std::size_t before = startsOf("cam1");
    EXPECT_TRUE(until([&] {
        if (startsOf("cam1") >= before + 3)
            return true;
        runPass();
        return false;
    })) << server.output();
    EXPECT_EQ(available("cam1"), "");

    resized.stop();
    ASSERT_TRUE(first.start(port)) << first.errorOutput();
    EXPECT_TRUE(until([&] {
        if (available("cam1") == R"({"type":"StreamAvailable","stream_name":"cam1","state":true})")
            return true;
        startsOf("cam1");
        runPass();
        return false;
    })) << server.output();
    // It stays: passes go by without a further start.
    const std::size_t settled = startsOf("cam1");
    ASSERT_TRUE(runPass());
    ASSERT_TRUE(runPass());
    EXPECT_EQ(startsOf("cam1"), settled);
    EXPECT_TRUE(built({"cam1", "cam2"}, kTokens));
    const std::size_t framesBack = player.frames();
    EXPECT_TRUE(until([&] { return player.frames() >= framesBack + 25; }));
    EXPECT_EQ(player.stop(), "");
}

// A settings change removes the switcher and the streams the change makes
// stale, by channel; the next pass adds them again.
TEST_F(OutputWorkerTest, SettingsChangeRemovesStaleStreamsByChannel) {
    struct Case {
        std::string label;
        std::string settings;
        std::set<std::string> removed;
    };
    const std::vector<Case> cases = {
        {"audio only", settingsText("320x240", 44100), {"av", "audio"}},
        {"video only", settingsText("640x480", 44100), {"av", "video"}},
        {"neither", settingsText("640x480", 44100), {}},
        {"both", kSettings, {"av", "video", "audio"}},
    };
    TestCamera& camera = addCamera();
    output = std::make_unique<Output>(msSettings, events);
    output->setSettings(kSettings);
    output->setRtspAccessToken("local_token");
    output->setDefaultPlaylist(defaultPlaylist("p0"));
    (void)camera;
    ASSERT_EQ(output->setStreams(streamsText(
                  {{"av", portOf(0), "av", ""}, {"video", portOf(0), "video", ""}, {"audio", portOf(0), "audio", ""}})).error(),
              "");
    ASSERT_EQ(output->setPlaylists(playlistsText({{"p0", {"av"}}})).error(), "");
    output->Start();
    const std::vector<std::string> all = {"audio", "av", "video"};
    ASSERT_TRUE(until([&] { return built(all, {"local_token"}) && started(all); })) << server.output();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::map<std::string, std::size_t> stopsBefore, startsBefore;
        for (const std::string& name : all) {
            stopsBefore[name] = notifications("InStreamStop", name).size();
            startsBefore[name] = notifications("InStreamStart", name).size();
        }
        output->setSettings(c.settings);
        ASSERT_TRUE(runPass());
        // Removed streams stop and, added again, start again.
        for (const std::string& name : all) {
            if (c.removed.contains(name)) {
                EXPECT_TRUE(until([&] {
                    return notifications("InStreamStop", name).size() > stopsBefore[name] &&
                           notifications("InStreamStart", name).size() > startsBefore[name];
                })) << name;
            }
        }
        ASSERT_TRUE(until([&] { return built(all, {"local_token"}); })) << server.output();
        for (const std::string& name : all) {
            if (!c.removed.contains(name)) {
                EXPECT_EQ(notifications("InStreamStop", name).size(), stopsBefore[name]) << name;
            }
        }
    }
}

// A stream whose configuration changes is removed at once and added again
// with its new URL; an unchanged one is left alone; a dropped one goes.
TEST_F(OutputWorkerTest, ChangedStreamIsReplacedWithItsNewUrl) {
    TestCamera& first = addCamera();
    TestCamera& second = addCamera();
    TestCamera& third = addCamera();
    makeOutput();
    ASSERT_TRUE(until([&] {
        return built({"cam1", "cam2", "cam3"}, kTokens) && started({"cam1", "cam2", "cam3"});
    })) << server.output();
    const std::size_t cam2Stops = notifications("InStreamStop", "cam2").size();

    (void)first;
    (void)second;
    ASSERT_EQ(
        output->setStreams(streamsText({{"cam1", portOf(0), "av", "marker=changed"}, {"cam2", portOf(1), "av", ""}})).error(),
        "");
    ASSERT_TRUE(until([&] { return !notifications("InStreamStop", "cam3").empty(); })) << server.output();
    ASSERT_TRUE(runPass());
    EXPECT_TRUE(until([&] { return built({"cam1", "cam2"}, kTokens); })) << server.output();
    EXPECT_TRUE(cameras[0]->waitForOutput("marker=changed", 1, 30s)) << cameras[0]->output();
    EXPECT_EQ(notifications("InStreamStop", "cam2").size(), cam2Stops);
    (void)third;
}

// The persistent aliases on the media server are exactly the configured
// tokens; aliases that are not persistent are left alone; equal tokens
// register one alias and the passes go on without a failure.
TEST_F(OutputWorkerTest, TokenAliases) {
    struct Case {
        std::string label;
        std::string token;
        std::string cloud;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"both empty", "", "", {"passing~"}},
        {"equal", "same", "same", {"passing~", "same"}},
        {"only cloud", "", "cloud", {"cloud", "passing~"}},
        {"two", "a", "b", {"a", "b", "passing~"}},
    };
    addCamera();
    makeOutput();
    ASSERT_TRUE(until([&] { return built({"cam1"}, kTokens); })) << server.output();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(client->addSwitcherAlias("stray", 0, true).error(), "");
        ASSERT_EQ(client->addSwitcherAlias("passing", 300, false).error(), "");
        const std::size_t stops = notifications("InStreamStop", "cam1").size();
        output->setRtspAccessToken(c.token);
        output->setRtspAccessTokenCloud(c.cloud);
        ASSERT_TRUE(runPass());
        ASSERT_TRUE(runPass()); // a second pass must not find anything to fail on
        EXPECT_EQ(aliases(), c.expected);
        // No pass failed: a failure would have cleared the media server.
        EXPECT_EQ(notifications("InStreamStop", "cam1").size(), stops);
        EXPECT_EQ(switchers(), std::vector<std::string>{"output0"});
        ASSERT_EQ(client->removeAlias("passing").error(), "");
    }
}

// Without settings or without streams no pass runs, even with the media
// server up; Stop clears what the output made on the media server.
TEST_F(OutputWorkerTest, NoPassWithoutSettingsOrStreamsAndStopClears) {
    addCamera();
    for (bool withSettings : {false, true}) {
        SCOPED_TRACE(withSettings ? "settings, no streams" : "streams, no settings");
        output = std::make_unique<Output>(msSettings, events);
        output->setRtspAccessToken("local_token");
        if (withSettings)
            output->setSettings(kSettings);
        else
            ASSERT_EQ(output->setStreams(streamsText({{"cam1", portOf(0), "av", ""}})).error(), "");
        output->Start();
        ASSERT_TRUE(runPass());
        EXPECT_TRUE(switchers().empty());
        EXPECT_TRUE(streams().empty());
        EXPECT_TRUE(aliases().empty());
        output.reset();
    }

    makeOutput();
    ASSERT_TRUE(until([&] { return built({"cam1"}, kTokens); })) << server.output();
    output->Stop();
    EXPECT_TRUE(switchers().empty());
    EXPECT_TRUE(streams().empty());
    EXPECT_TRUE(aliases().empty());
    // Started again, it builds everything again.
    output->Start();
    EXPECT_TRUE(until([&] { return built({"cam1"}, kTokens); })) << server.output();
}

// The default playlist plays when the switcher is created; a new default
// and a new playlists file change nothing on their own, and the next
// creation of the switcher plays the newest version of the new default.
TEST_F(OutputWorkerTest, DefaultPlaylistTakesEffectWhenTheSwitcherIsCreated) {
    addCamera();
    addCamera();
    makeOutput();
    ASSERT_TRUE(until([&] { return built({"cam1", "cam2"}, kTokens); })) << server.output();
    auto switchesTo = [&](const std::string& prefix) {
        std::size_t count = 0;
        for (const auto& notification : receiver.ofType("PlaylistSwitch"))
            if (notification.data.find("\"" + prefix) != std::string::npos)
                ++count;
        return count;
    };
    ASSERT_TRUE(until([&] { return switchesTo("p0_") > 0; })) << server.output();

    output->setDefaultPlaylist(defaultPlaylist("p1"));
    ASSERT_EQ(output->setPlaylists(playlistsText({{"p1", {"cam2"}}})).error(), "");
    ASSERT_TRUE(runPass());
    ASSERT_TRUE(runPass());
    EXPECT_EQ(switchesTo("p1_"), 0u);
    // Not moved into the table yet: no new version, nothing pruned.
    const auto table = output->playlists().versionNames();
    EXPECT_EQ(table.count("p0"), 1u);
    ASSERT_EQ(table.count("p1"), 1u);
    EXPECT_EQ(table.at("p1").size(), 1u);

    output->setSettings(settingsText("640x480", 48000)); // removes the switcher
    ASSERT_TRUE(runPass());
    EXPECT_TRUE(until([&] { return switchesTo("p1_") > 0; })) << server.output();
    EXPECT_EQ(output->playlists().versionNames().size(), 1u); // p0 pruned
}

// "SwitcherStart" is announced once the switcher exists and replaced by
// "SwitcherStop" when a settings change removes it; a pass that fails to
// create the switcher announces nothing but the withdrawal.
TEST_F(OutputWorkerTest, SwitcherEventsFollowTheSwitcher) {
    addCamera();
    makeOutput();
    const std::string started = R"(SwitcherStart {"type":"SwitcherStart","default_playlist_id":"p0"})";
    ASSERT_TRUE(until([&] { return built({"cam1"}, kTokens) && switcherEvent() == started; })) << switcherEvent();

    output->setDefaultPlaylist(defaultPlaylist("p\\\"1")); // the id p"1
    ASSERT_TRUE(afterCycle());
    output->setSettings(settingsText("640x480", 48000));
    ASSERT_TRUE(runPass());
    EXPECT_TRUE(until([&] {
        return built({"cam1"}, kTokens) &&
               switcherEvent() == R"(SwitcherStart {"type":"SwitcherStart","default_playlist_id":"p\"1"})";
    })) << switcherEvent();
    output.reset();

    // A media server that refuses switchers: every pass fails at creation.
    ASSERT_TRUE(server.stop());
    ASSERT_TRUE(server.start(receiver.url(), "info", ",\"stream_switching\":false"));
    msSettings.apiPort = server.apiPort();
    msSettings.rtspPort = server.rtspPort();
    client = std::make_unique<MsCommunicator>("output0", msSettings);
    events->clearCachedMessages();
    makeOutput();
    ASSERT_TRUE(runPass());
    ASSERT_TRUE(runPass());
    EXPECT_EQ(switcherEvent(), R"(SwitcherStop {"type":"SwitcherStop","default_playlist_id":"p0"})");
}

// Master and secondary audio go to the media server when they change and
// again with every new switcher; a change that meets a media server that
// does not answer for a moment (while "output0" stays) is kept until a pass
// has sent it.
TEST_F(OutputWorkerTest, AudioIsSentAndKeptUntilAPassSendsIt) {
    addCamera();
    addCamera();
    restartServerLogged();
    // The output reaches the media server through a gate that can shut for
    // a moment; set before the output's threads exist, restored after them.
    ChildProcess gate;
    ASSERT_TRUE(gate.start({"/usr/bin/python3", std::string(KESTROVA_APP_TEST_TOOLS_DIR) + "/tcpGate.py",
                            "--target-port", std::to_string(server.apiPort())}));
    ASSERT_TRUE(gate.waitForOutput("PORT ") && gate.waitForOutput("\n")) << gate.standardError();
    msSettings.apiPort = std::stoi(gate.standardOutput().substr(5));
    makeOutput();
    output->setSecondaryAudio(R"({"type": "NONE","secondary_audio_level": 0.5})");
    const std::string master = "/api/switcher/set_master_audio";
    const std::string secondary = "/api/switcher/set_secondary_audio";
    ASSERT_TRUE(until([&] {
        return built({"cam1", "cam2"}, kTokens) && requestsTo(secondary) >= 1;
    })) << server.output();

    std::size_t masters = requestsTo(master);
    output->setMasterAudio(R"({"type": "STREAM","stream_name": "cam2"})");
    EXPECT_TRUE(until([&] { return requestsTo(master) > masters; }, 30s));
    std::size_t secondaries = requestsTo(secondary);
    output->setSecondaryAudio(R"({"type": "STREAM","stream_name": "cam1","secondary_audio_level": 0.25})");
    EXPECT_TRUE(until([&] { return requestsTo(secondary) > secondaries; }, 30s));

    // The server check fails for a moment (the gate shuts) while "output0"
    // stays: the cycle that takes the change skips its pass. A stopped
    // server would not do here: after 5 s without frames it closes the
    // switcher itself.
    ASSERT_TRUE(runPass());
    const std::size_t creations = requestsTo("/api/switcher/add");
    masters = requestsTo(master);
    ASSERT_TRUE(gate.sendSignal(SIGUSR1));
    ASSERT_TRUE(gate.waitForOutput("SHUT"));
    output->setMasterAudio(R"({"type": "STREAM","stream_name": "cam1"})");
    const bool skipped = until([&] { return !output->pending().waiting(); }, 30s) && afterCycle();
    ASSERT_TRUE(gate.sendSignal(SIGUSR2));
    ASSERT_TRUE(gate.waitForOutput("OPEN"));
    ASSERT_TRUE(skipped);
    EXPECT_EQ(requestsTo(master), masters);
    EXPECT_TRUE(until([&] { return requestsTo(master) > masters; }, 30s)) << server.output();
    EXPECT_EQ(requestsTo("/api/switcher/add"), creations) << "the switcher was made again";

    // A new switcher gets both again, unchanged.
    masters = requestsTo(master);
    secondaries = requestsTo(secondary);
    ASSERT_EQ(client->clearAll().error(), "");
    EXPECT_TRUE(until([&] {
        return built({"cam1", "cam2"}, kTokens) && requestsTo(master) > masters && requestsTo(secondary) > secondaries;
    })) << server.output();
}

// A settings change removes the switcher (the media server gets the
// removal, its streams stop) before the next pass builds it again under the
// new settings.
TEST_F(OutputWorkerTest, SwitcherStopFollowsASettingsChange) {
    addCamera();
    restartServerLogged();
    makeOutput();
    const std::string startEvent = R"(SwitcherStart {"type":"SwitcherStart","default_playlist_id":"p0"})";
    ASSERT_TRUE(until([&] { return built({"cam1"}, kTokens) && started({"cam1"}) && switcherEvent() == startEvent; }))
        << switcherEvent();

    const std::string remove = "/api/switcher/remove";
    for (const std::string& settings : {settingsText("640x480", 48000), kSettings}) {
        SCOPED_TRACE(settings);
        const std::size_t removals = requestsTo(remove);
        const std::size_t stops = notifications("InStreamStop", "cam1").size();
        const std::size_t creations = requestsTo("/api/switcher/add");
        const std::size_t starts = notifications("InStreamStart", "cam1").size();
        output->setSettings(settings);
        EXPECT_TRUE(until([&] {
            return requestsTo(remove) > removals && notifications("InStreamStop", "cam1").size() > stops;
        })) << server.output();
        EXPECT_TRUE(until([&] {
            return requestsTo("/api/switcher/add") > creations && built({"cam1"}, kTokens) &&
                   switcherEvent() == startEvent && notifications("InStreamStart", "cam1").size() > starts;
        })) << switcherEvent();
    }
}

// A PTZ camera that never answers and a media server that stops answering
// (SIGSTOP) hold up only the callers that need them: a switch to a healthy
// camera goes through at once while the PTZ camera hangs, and while other
// clients wait for the stopped server, the configuration setters and the
// notification handlers answer within 100 ms at the 99th percentile; an
// operation that needs the stopped server fails within its time-out.
TEST_F(OutputWorkerTest, OperationsNeverWaitBehindASlowPeer) {
    using Clock = std::chrono::steady_clock;
    addCamera();
    addCamera();
    SilentPeer ptzCamera;
    ASSERT_NE(ptzCamera.port, 0);
    output = std::make_unique<Output>(msSettings, events);
    output->setSettings(kSettings);
    output->setRtspAccessToken("local_token");
    output->setDefaultPlaylist(defaultPlaylist("p0"));
    const std::string streams = streamsText({{"cam1", portOf(0), "av", ""}, {"cam2", portOf(1), "av", ""}});
    // The PTZ camera is a configured stream like the others.
    ASSERT_EQ(output->setStreams(streams.substr(0, streams.size() - 1) + R"(,"ptz": {"ip": "127.0.0.1","port": )" +
                                 std::to_string(ptzCamera.port) +
                                 R"(,"auth": "user:password","query": "","channel": "video"}})").error(),
              "");
    std::string playlists = playlistsText({{"p0", {"cam1"}}, {"p1", {"cam2"}}});
    playlists = playlists.substr(0, playlists.size() - 1) +
                R"(,"pz": {"stream_list": [{"video": {"stream_name": "ptz"},"ptz_preset_pos_no": 4}]}})";
    ASSERT_EQ(output->setPlaylists(playlists).error(), "");
    output->Start();
    ASSERT_TRUE(until([&] {
        return switchers() == std::vector<std::string>{"output0"} && started({"cam1", "cam2"});
    })) << server.output();
    ASSERT_EQ(output->playlistQueueClear().error(), ""); // takes the table
    const std::string pz = output->playlists().newest("pz").value_or(Playlist("", "")).getName();
    ASSERT_FALSE(pz.empty());

    // Another thread keeps making the PTZ item active, as the notification
    // handling does for every cut to it.
    std::atomic<bool> done{false};
    std::thread ptzMoves([&] {
        while (!done) {
            output->onStreamSwitch(pz, 0);
            std::this_thread::sleep_for(20ms);
        }
    });
    const std::size_t switchesBefore = receiver.ofType("StreamSwitchVideo").size();
    const auto switchStart = Clock::now();
    const auto switched = output->playlistSwitch("p1");
    const auto switchTime = Clock::now() - switchStart;
    EXPECT_EQ(switched.error(), "");
    EXPECT_EQ(switched.valueOr("(failed)"), "");
    EXPECT_LT(switchTime, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(switchTime).count() << " ms";
    EXPECT_TRUE(until([&] {
        const auto cuts = receiver.ofType("StreamSwitchVideo");
        for (std::size_t i = switchesBefore; i < cuts.size(); ++i)
            if (jsonMember(cuts[i].data, "playlist_name").rfind("\"p1_", 0) == 0)
                return true;
        return false;
    })) << server.output();

    // The media server stops answering; two clients keep clearing the queue.
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    RepeatingClients clients(2, [&] { return !output->playlistQueueClear().ok(); });
    const std::vector<std::function<void()>> calls = {
        [&] { EXPECT_EQ(output->setPlaylists(playlists).error(), ""); },  [&] { EXPECT_EQ(output->setStreams(streams).error(), ""); },
        [&] { EXPECT_EQ(output->setTrackers("{}").error(), ""); },        [&] { output->onInStreamStop("cam9"); },
        [&] { output->onStreamSwitch("unknown_0123456789", 0); },
    };
    const auto durations = timedCalls([&](std::size_t i) { calls[i % calls.size()](); });
    done = true;
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
    const auto failures = clients.finish();
    ptzMoves.join();
    EXPECT_LE(p99(durations), kAnswerLimitMs) << durations.size() << " calls";
    // Each failed clear took about the client's time-out, not a multiple.
    ASSERT_FALSE(failures.empty());
    EXPECT_LE(p99(failures), 8000) << failures.size() << " failed clears";
}

// The real program on a camera stand-in folder: its worker builds the
// output from the parameters and "localdata/"; after the media server is
// killed, the watchdog starts a new one and the worker rebuilds streams,
// switcher, audio and aliases within 10 seconds, and a new player plays.
// All that while the discovery tool hangs for its whole time limit in each
// scan: the media server is killed as the periodic scan begins, and a
// "LogLevel" change made meanwhile is processed within a second.
TEST_F(OutputWorkerTest, ProgramRebuildsAfterTheMediaServerIsKilled) {
    addCamera();
    addCamera();
    KestrovaSetup setup;
    ASSERT_NO_FATAL_FAILURE(useTestSettings(setup));
    writeTextFile(setup.packageRoot() + "/localdata/streams.txt",
                  streamsText({{"cam1", portOf(0), "av", ""}, {"cam2", portOf(1), "av", ""}}));
    writeTextFile(setup.packageRoot() + "/localdata/playlists.txt", playlistsText({{"playlist0", {"cam1", "cam2"}}}));
    const std::string tool = setup.packageRoot() + "/tools/mDNSClient";
    writeTextFile(tool, "#!/bin/sh\necho run >> \"$0.runs\"\nexec sleep 60\n");
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    const auto scans = [&] {
        const std::string runs = readTextFile(tool + ".runs");
        return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
    };
    msSettings.apiPort = setup.apiPort();
    msSettings.rtspPort = setup.rtspPort();
    client = std::make_unique<MsCommunicator>("output0", msSettings);
    const std::vector<std::string> tokens = {"AMBER_FIELD", "BLUE_HERON"};

    ASSERT_TRUE(setup.startKestrova());
    const pid_t first = setup.waitForServer();
    ASSERT_NE(first, 0) << setup.log();
    ASSERT_TRUE(until([&] { return built({"cam1", "cam2"}, tokens); }, 90s)) << setup.log();
    // The scan at start, then the periodic one 60 s later.
    ASSERT_TRUE(until([&] { return scans() >= 2; }, 120s)) << setup.log();

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    const pid_t second = setup.waitForServer(first);
    ASSERT_NE(second, 0) << setup.log();
    ASSERT_TRUE(until([&] { return built({"cam1", "cam2"}, tokens); }, 60s)) << setup.log();
    const auto rebuilt = std::chrono::steady_clock::now() - killed;
    EXPECT_LE(rebuilt, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(rebuilt).count() << " ms";

    const auto processedChanges = [&] { return countOf(setup.log(), "Process changed params"); };
    const std::size_t processed = processedChanges();
    ASSERT_EQ(setup.parhandclientSet("kestrova.LogLevel", "info"), 0);
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(until([&] { return processedChanges() > processed; }, 60s)) << setup.log();
    // From the set tool's return: the change is made then. Waiting behind
    // the scan would take its whole 20 s limit; under the sanitizers a loaded
    // machine has taken over a second.
    const auto applied = std::chrono::steady_clock::now() - changed;
    EXPECT_LE(applied, kSanitizedBuild ? 3s : 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(applied).count() << " ms";
    // A new level restarts the media server; the output is rebuilt on the
    // new one (the old one's output may still be there a moment).
    ASSERT_NE(setup.waitForServer(second), 0) << setup.log();
    ASSERT_TRUE(until([&] { return built({"cam1", "cam2"}, tokens); }, 60s)) << setup.log();

    const std::string url = "rtsp://127.0.0.1:" + std::to_string(setup.rtspPort()) + "/BLUE_HERON";
    OutputPlayer player(url);
    ASSERT_TRUE(player.started);
    EXPECT_TRUE(until([&] { return player.frames() >= 50; })) << setup.log();
    EXPECT_EQ(player.stop(), "");
    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
}

// The real program while a PTZ camera hangs and its media server is stopped
// (SIGSTOP): a playlist switch to a healthy camera cuts the output at once,
// and while three clients keep clearing the queue, which needs the stopped
// server, the configuration routes, the event server's token and a new event
// client's authorization answer within 100 ms at the 99th percentile; each
// clear answers its error within about the server's 5 s time-out.
TEST_F(OutputWorkerTest, ProgramAnswersWhileAPtzCameraHangsAndTheMediaServerIsStopped) {
    using Clock = std::chrono::steady_clock;
    addCamera();
    addCamera();
    // The PTZ camera streams like the others; it is stopped before a cut to
    // it, so that the PTZ request that cut makes gets a connection and no answer.
    TestCamera& ptzCamera = addCamera();
    KestrovaSetup setup;
    ASSERT_NO_FATAL_FAILURE(useTestSettings(setup));
    const std::string streamsJson =
        streamsText({{"cam1", portOf(0), "av", ""}, {"cam2", portOf(1), "av", ""}, {"ptz", portOf(2), "av", ""}});
    std::string playlistsJson = playlistsText({{"playlist0", {"cam1"}}, {"p1", {"cam2"}}});
    playlistsJson = playlistsJson.substr(0, playlistsJson.size() - 1) +
                    R"(,"pz": {"stream_list": [{"video": {"stream_name": "ptz"},"ptz_preset_pos_no": 4}]}})";
    writeTextFile(setup.packageRoot() + "/localdata/streams.txt", streamsJson);
    writeTextFile(setup.packageRoot() + "/localdata/playlists.txt", playlistsJson);
    msSettings.apiPort = setup.apiPort();
    msSettings.rtspPort = setup.rtspPort();
    client = std::make_unique<MsCommunicator>("output0", msSettings);
    Http::init();
    struct HttpCleanup {
        ~HttpCleanup() { Http::cleanup(); }
    } httpCleanup;
    const std::string api = "http://127.0.0.1:" + std::to_string(setup.webPort());
    const auto get = [&](const std::string& path) { return Http::get(api + path, "", 30)->body; };
    const auto set = [&](const std::string& path, const std::string& text) {
        return Http::post(api + path, text, "application/json", "", 30)->body;
    };
    const std::string ok = R"({"status": 200, "message": "OK")";
    const auto token = [&] {
        const std::string body = get("/ws_authorization.cgi");
        const std::string prefix = ok + R"(, "data": ")";
        return body.rfind(prefix, 0) == 0 ? body.substr(prefix.size(), 20) : "(" + body + ")";
    };
    const std::string eventsUrl = "ws://127.0.0.1:" + std::to_string(setup.eventsPort()) + "/";

    ASSERT_TRUE(setup.startKestrova());
    ASSERT_NE(setup.waitForServer(), 0) << setup.log();
    ASSERT_TRUE(until(
        [&] {
            return switchers() == std::vector<std::string>{"output0"} && streams() == sorted({"cam1", "cam2", "ptz"});
        },
        90s))
        << setup.log();
    WsTestClient events;
    ASSERT_TRUE(events.start(eventsUrl, "events", {R"(send={"authorization":")" + token() + R"("})", "drain"}));
    ASSERT_TRUE(events.waitFor("RECV", R"("state":"OK")")) << events.output();
    const auto switchedTo = [&](const std::string& playlist, std::size_t from) {
        events.waitFor("RECV", "(reads what came meanwhile)", 20ms);
        const std::vector<std::string> received = events.received();
        for (std::size_t i = from; i < received.size(); ++i)
            if (received[i].find("StreamSwitchVideo") != std::string::npos &&
                received[i].find(R"("playlist_name":")" + playlist + "\"") != std::string::npos)
                return true;
        return false;
    };
    OutputPlayer player("rtsp://127.0.0.1:" + std::to_string(setup.rtspPort()) + "/BLUE_HERON");
    ASSERT_TRUE(player.started);
    ASSERT_TRUE(until([&] { return player.frames() >= 25; })) << setup.log();

    // A cut to the PTZ item makes its PTZ request; the stopped camera's
    // listening socket takes the connection and nobody answers.
    ASSERT_EQ(::kill(ptzCamera.processId(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resumeCamera{ptzCamera.processId()};
    std::size_t connections = connectionsTo(portOf(2));
    ASSERT_EQ(get("/playlist_switch.cgi?playlist_name=pz"), ok + R"(, "data": {}})");
    ASSERT_TRUE(until([&] { return connectionsTo(portOf(2)) > connections; }, 30s)) << setup.log();

    // Meanwhile a switch to a healthy camera answers and cuts at once.
    std::size_t seen = events.received().size();
    const auto switchStart = Clock::now();
    EXPECT_EQ(get("/playlist_switch.cgi?playlist_name=p1"), ok + R"(, "data": {}})");
    const auto switchTime = Clock::now() - switchStart;
    EXPECT_LT(switchTime, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(switchTime).count() << " ms";
    // Well within the PTZ request's 5 s time-out.
    EXPECT_TRUE(until([&] { return switchedTo("p1", seen); }, 3s)) << events.output() << setup.log();
    const std::size_t framesAtCut = player.frames();
    EXPECT_TRUE(until([&] { return player.frames() >= framesAtCut + 25; }, 30s)) << setup.log();
    // The PTZ request did hang: it ends in its time-out.
    const std::string ptzFailure =
        "PTZ control: request failed: http://127.0.0.1:" + std::to_string(portOf(2)) + "/axis-cgi/com/ptz.cgi?";
    EXPECT_TRUE(until([&] { return setup.log().find(ptzFailure) != std::string::npos; }, 30s)) << setup.log();
    EXPECT_EQ(player.stop(), "");

    // Once more to the PTZ item, so that its request hangs while the media
    // server stops answering; three clients keep clearing the queue. A camera
    // silent for longer than the server's loss time is passed over without a
    // switch, and so without its PTZ request: it streams again first, and is
    // stopped again just before the switch, as before the first one.
    const auto videoFrames = [&] {
        std::string reply;
        runProgram({"/usr/bin/curl", "-s", "-m", "10", "-u", "kvr:kelo", "-d", R"({"stream_name": "ptz"})",
                    "http://127.0.0.1:" + std::to_string(setup.apiPort()) + "/api/stream/info"},
                   &reply);
        const std::size_t at = reply.find("\"video_frame_count\":");
        return at == std::string::npos ? 0ul : std::stoul(reply.substr(at + 20));
    };
    ASSERT_EQ(::kill(ptzCamera.processId(), SIGCONT), 0);
    const std::size_t framesBefore = videoFrames();
    ASSERT_TRUE(until([&] { return videoFrames() >= framesBefore + 25; }, 30s)) << setup.log();
    ASSERT_EQ(::kill(ptzCamera.processId(), SIGSTOP), 0);
    connections = connectionsTo(portOf(2));
    ASSERT_EQ(get("/playlist_switch.cgi?playlist_name=pz"), ok + R"(, "data": {}})");
    ASSERT_TRUE(until([&] { return connectionsTo(portOf(2)) > connections; }, 30s)) << setup.log();
    const pid_t mediaServer = setup.runningServer();
    ASSERT_NE(mediaServer, 0);
    ASSERT_EQ(::kill(mediaServer, SIGSTOP), 0);
    struct ResumeServer {
        pid_t pid;
        ~ResumeServer() { ::kill(pid, SIGCONT); }
    } resumeServer{mediaServer};
    std::atomic<bool> done{false};
    std::mutex resultsMutex;
    std::vector<Clock::duration> durations;
    std::string wrongAnswer;
    RepeatingClients clients(3, [&] {
        return get("/playlist_queue_clear.cgi").rfind(R"({"status": 500, "message": "Http API: )", 0) == 0;
    });
    // New event clients, one after another: the time from the open
    // connection to the answer to its token.
    std::vector<Clock::duration> authorizations;
    std::thread eventClients([&] {
        while (!done) {
            const auto start = Clock::now();
            const std::string authorization = token();
            const auto took = Clock::now() - start;
            WsTestClient eventClient;
            // Ended by the test once answered: the client's closing handshake is not measured.
            const bool answered = eventClient.start(eventsUrl, "events",
                                                    {R"(send={"authorization":")" + authorization + R"("})",
                                                     R"(until="state":"OK")", "pause=60"}) &&
                                  eventClient.waitFor("RECV", R"("state":"OK")", 30s);
            const auto open = eventClient.find("OPEN");
            const auto authorized = eventClient.find("RECV", R"("state":"OK")");
            std::lock_guard lock(resultsMutex);
            durations.push_back(took);
            if (answered && open && authorized)
                authorizations.push_back(std::chrono::nanoseconds(authorized->timeNs - open->timeNs));
            else if (wrongAnswer.empty())
                wrongAnswer = "event client: " + eventClient.output();
        }
    });
    const std::vector<std::pair<std::string, std::function<std::string()>>> calls = {
        {"/streams.cgi?action=get", [&] { return get("/streams.cgi?action=get"); }},
        {"/streams.cgi?action=set", [&] { return set("/streams.cgi?action=set", streamsJson); }},
        {"/playlists.cgi?action=get", [&] { return get("/playlists.cgi?action=get"); }},
        {"/playlists.cgi?action=set", [&] { return set("/playlists.cgi?action=set", playlistsJson); }},
        {"/trackers.cgi?action=get", [&] { return get("/trackers.cgi?action=get"); }},
        {"/trackers.cgi?action=set", [&] { return set("/trackers.cgi?action=set", "{}"); }},
        {"/ws_authorization.cgi", [&] { return get("/ws_authorization.cgi"); }},
    };
    const auto fewAuthorizations = [&] {
        std::lock_guard lock(resultsMutex);
        return authorizations.size() < 20;
    };
    const auto requests = timedCalls(
        [&](std::size_t i) {
            const auto& [route, call] = calls[i % calls.size()];
            const std::string body = call();
            std::lock_guard lock(resultsMutex);
            if (body.rfind(ok, 0) != 0 && wrongAnswer.empty())
                wrongAnswer = route + ": " + body;
        },
        fewAuthorizations);
    done = true;
    const auto failedClears = clients.finish();
    eventClients.join();
    durations.insert(durations.end(), requests.begin(), requests.end());
    ::kill(mediaServer, SIGCONT);
    EXPECT_EQ(wrongAnswer, "");
    EXPECT_LE(p99(durations), kAnswerLimitMs) << durations.size() << " requests";
    EXPECT_LE(p99(authorizations), kAnswerLimitMs) << authorizations.size() << " authorizations";
    // Each failed clear took about the server's time-out, not a multiple.
    ASSERT_FALSE(failedClears.empty());
    EXPECT_LE(p99(failedClears), 8000) << failedClears.size() << " failed clears";
    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
}

} // namespace
