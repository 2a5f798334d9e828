// Settings the media server refuses, against the real kestrova_ms: a refused
// step of the worker's pass fails alone (logged once, tried again, never a
// clear of the media server), an operator's playlists file that would empty
// the default playlist is refused when it is set, and a camera removed while
// it is the master audio leaves the output playing.
#include "testSupport/outputWorkerFixture.h"

#include "packageFolder.h"
#include "runtime/http.h"
#include "web/httpServer.h"

#include "testSupport/curlClient.h"
#include "testSupport/freePort.h"
#include "testSupport/stdoutCapture.h"
#include "testSupport/wsTestClient.h"

#include <sys/stat.h>

#include <iterator>
#include <map>
#include <optional>

namespace {

using namespace outputWorker;
using Clock = std::chrono::steady_clock;

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long long milliseconds(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

const std::string kEmptyDefault = R"({"p0": {"stream_list": []},)"
                                  R"("p1": {"stream_list": [{"video": {"stream_name": "cam1"}}]}})";

const std::string kAccepted = R"({"status": 200, "message": "OK", "data": {}})";

class OutputRefusalsTest : public OutputWorkerFixture {
protected:
    void TearDown() override {
        web.reset();
        OutputWorkerFixture::TearDown();
        if (webRoot)
            PackageFolder::setRoot("");
        if (httpStarted)
            Http::cleanup();
    }

    // The web API in front of the fixture's output, on a package folder of
    // the test's own whose "localdata/" holds the given files.
    void startWeb(const std::map<std::string, std::string>& files) {
        Http::init();
        httpStarted = true;
        ::mkdir(package.file("localdata").c_str(), 0755);
        for (const auto& [name, text] : files)
            writeTextFile(localFile(name), text);
        PackageFolder::setRoot(package.path());
        webRoot = true;
        HttpServer::Services services;
        services.output = std::shared_ptr<Output>(output.get(), [](Output*) {});
        web = std::make_unique<HttpServer>(HttpServer::Limits(), services);
        webPort = startOnFreeTcpPort([&](int candidate) { return web->start(candidate); }, 20);
        ASSERT_NE(webPort, 0);
    }
    std::string localFile(const std::string& name) const { return package.file("localdata/" + name); }
    CurlReply set(const std::string& route, const std::string& body) const {
        return curlRequest({"-H", "Content-Type: application/json", "--data-binary", body,
                            "http://127.0.0.1:" + std::to_string(webPort) + "/" + route + "?action=set"});
    }

    // The server-side names of the switches the media server made to the
    // playlist id, in order.
    std::vector<std::string> switchesTo(const std::string& id) {
        std::vector<std::string> names;
        for (const auto& notification : receiver.ofType("PlaylistSwitch")) {
            const std::string name = jsonMember(notification.data, "playlist_name");
            if (name.rfind("\"" + id + "_", 0) == 0)
                names.push_back(name);
        }
        return names;
    }

    TempDir package{"kestrova_refusals"};
    std::unique_ptr<HttpServer> web;
    int webPort = 0;
    bool webRoot = false;
    bool httpStarted = false;
};

// The default playlist names a playlist with no items, the master audio a
// stream type without a stream and the access token a name a viewer's alias
// already holds: the media server refuses each, pass after pass. Over more
// than 30 s and at least six passes the media server is never cleared, its
// streams, the output's cloud token alias and a viewer's one-time alias stay,
// and each reason is logged once. Once each cause goes away, the next passes
// play the default playlist, set the audio and register the token, each
// logged once as accepted again.
TEST_F(OutputRefusalsTest, RefusedStepsFailAloneAndAreLoggedOnce) {
    addCamera();
    addCamera();
    ASSERT_NO_FATAL_FAILURE(restartServerLogged());
    StdoutCapture log;
    makeOutput(false);
    // As start-up reads them: the file goes in, its empty default too.
    ASSERT_EQ(output->setPlaylists(kEmptyDefault).error(), "");
    output->setMasterAudio(R"({"type": "STREAM"})");
    output->Start();
    ASSERT_TRUE(until([&] {
        return built({"cam1", "cam2"}, kTokens) && started({"cam1", "cam2"}) &&
               log.text().find("output0 - default playlist refused") != std::string::npos &&
               log.text().find("output0 - master audio refused") != std::string::npos;
    })) << log.text();

    // A viewer's alias, and one that takes the token's name.
    const Result<std::string> info = output->getOutputInfo();
    ASSERT_TRUE(info.ok()) << info.error();
    std::vector<std::string> viewers;
    for (const std::string& alias : aliases())
        if (alias.back() == '~')
            viewers.push_back(alias);
    ASSERT_EQ(viewers.size(), 1u) << testing::PrintToString(aliases());
    ASSERT_EQ(client->addSwitcherAlias("taken", 300, false).error(), "");
    output->setRtspAccessToken("taken");
    const std::vector<std::string> expected = sorted({"cloud_token", "taken~", viewers.front()});

    // Each pass sends the refused master audio again.
    const std::size_t tries = requestsTo("/api/switcher/set_master_audio");
    const auto watching = Clock::now();
    ASSERT_TRUE(until(
        [&] { return Clock::now() - watching >= 30s && requestsTo("/api/switcher/set_master_audio") >= tries + 6; },
        120s));
    EXPECT_EQ(requestsTo("/api/clear_all"), 0u);
    EXPECT_EQ(streams(), sorted({"cam1", "cam2"}));
    EXPECT_EQ(switchers(), std::vector<std::string>{"output0"});
    EXPECT_EQ(aliases(), expected);
    EXPECT_EQ(notifications("InStreamStop", "cam1").size(), 0u);
    const std::string refused = log.text();
    EXPECT_EQ(occurrences(refused, "output0 - default playlist refused"), 1u) << refused;
    EXPECT_EQ(occurrences(refused, "Empty playlist"), 1u) << refused;
    EXPECT_EQ(occurrences(refused, "output0 - master audio refused"), 1u) << refused;
    EXPECT_EQ(occurrences(refused, "Mandatory attribute stream_name not specified"), 1u) << refused;
    EXPECT_EQ(occurrences(refused, "output0 - access token alias refused"), 1u) << refused;
    EXPECT_EQ(occurrences(refused, "Alias taken already exists"), 1u) << refused;
    EXPECT_EQ(occurrences(refused, "clear media server"), 0u) << refused;

    // The causes go away: the next passes take each setting.
    ASSERT_EQ(output->setPlaylists(playlistsText({{"p0", {"cam2"}}, {"p1", {"cam1"}}})).error(), "");
    output->setMasterAudio(R"({"type": "STREAM","stream_name": "cam1"})");
    ASSERT_EQ(client->removeAlias("taken").error(), "");
    EXPECT_TRUE(until([&] {
        const std::string text = log.text();
        return !switchesTo("p0").empty() && aliases() == sorted({"cloud_token", "taken", viewers.front()}) &&
               text.find("output0 - default playlist accepted again") != std::string::npos &&
               text.find("output0 - master audio accepted again") != std::string::npos &&
               text.find("output0 - access token alias accepted again") != std::string::npos;
    })) << log.text();
    ASSERT_TRUE(runPass());
    ASSERT_TRUE(runPass());
    const std::string accepted = log.text();
    for (const std::string step : {"default playlist", "master audio", "access token alias"}) {
        EXPECT_EQ(occurrences(accepted, "output0 - " + step + " refused"), 1u) << step;
        EXPECT_EQ(occurrences(accepted, "output0 - " + step + " accepted again"), 1u) << step;
    }
    EXPECT_EQ(switchesTo("p0").size(), 1u);
    EXPECT_EQ(requestsTo("/api/clear_all"), 0u);
    EXPECT_EQ(streams(), sorted({"cam1", "cam2"}));
}

// A media server that refuses switchers: every pass tries the creation
// again, but the web clients hear "SwitcherStop" once, when the refusal
// starts, as the log says it once; a client that connects later still finds
// it among the kept events.
TEST_F(OutputRefusalsTest, ARefusedSwitcherIsAnnouncedOnce) {
    addCamera();
    ASSERT_TRUE(server.stop());
    ASSERT_TRUE(server.start(receiver.url(), "debug", ",\"stream_switching\":false"));
    msSettings.apiPort = server.apiPort();
    msSettings.rtspPort = server.rtspPort();
    client = std::make_unique<MsCommunicator>("output0", msSettings);
    const int eventsPort = startOnFreeTcpPort([&](int candidate) {
        events = std::make_shared<WsServer>();
        return events->start(candidate);
    });
    ASSERT_NE(eventsPort, 0);
    const std::string url = "ws://127.0.0.1:" + std::to_string(eventsPort) + "/";
    const auto authorization = [&] { return R"(send={"authorization":")" + events->generateToken().value() + R"("})"; };
    WsTestClient early;
    ASSERT_TRUE(early.start(url, "events", {authorization(), "drain"}));
    ASSERT_TRUE(early.waitFor("RECV", "authorization")) << early.output();

    StdoutCapture log;
    // The capture takes gtest's failure lines too: they go to the error output.
    std::shared_ptr<void> show(nullptr, [&](void*) {
        if (HasFailure())
            std::fprintf(stderr, "%s", log.text().c_str());
    });
    makeOutput();
    const std::string stop = R"({"type":"SwitcherStop","default_playlist_id":"p0"})";
    ASSERT_TRUE(early.waitFor("RECV", "SwitcherStop", 60s)) << early.output();
    const std::size_t tries = requestsTo("/api/switcher/add");
    for (int pass = 0; pass < 4; ++pass)
        ASSERT_TRUE(runPass());
    EXPECT_GE(requestsTo("/api/switcher/add"), tries + 4);

    WsTestClient late;
    ASSERT_TRUE(late.start(url, "events", {authorization(), "drain"}));
    EXPECT_TRUE(late.waitFor("RECV", "SwitcherStop")) << late.output();
    EXPECT_EQ(late.find("RECV", "SwitcherStop")->text, R"({"type":"init","data":)" + stop + "}");
    // An event after the passes: once it is in, so is all that came before.
    const std::string marker = R"({"type":"ClipRemove","clip_name":"marker"})";
    events->publish("ClipRemove", "", marker);
    ASSERT_TRUE(early.waitFor("RECV", marker)) << early.output();
    std::size_t announced = 0;
    for (const std::string& message : early.received())
        if (message.find("SwitcherStop") != std::string::npos) {
            EXPECT_EQ(message, stop);
            ++announced;
        }
    EXPECT_EQ(announced, 1u) << early.output();
    EXPECT_EQ(occurrences(log.text(), "output0 - switcher refused"), 1u) << log.text();
    EXPECT_EQ(switchers(), std::vector<std::string>{});
    output.reset();
}

// A refused default playlist gives way to an operator's choice: once a
// playlist was switched to, the default is not tried again, so when it gets
// items it does not replace what the operator chose.
TEST_F(OutputRefusalsTest, ARefusedDefaultGivesWayToAnOperatorsChoice) {
    addCamera();
    StdoutCapture log;
    makeOutput(false);
    ASSERT_EQ(output->setPlaylists(kEmptyDefault).error(), "");
    output->Start();
    ASSERT_TRUE(until([&] {
        return built({"cam1"}, kTokens) && log.text().find("output0 - default playlist refused") != std::string::npos;
    })) << log.text();
    ASSERT_EQ(output->playlistSwitch("p1").error(), "");
    ASSERT_TRUE(until([&] { return switchesTo("p1").size() == 1; })) << server.output();

    ASSERT_EQ(output->setPlaylists(playlistsText({{"p0", {"cam1"}}, {"p1", {"cam1"}}})).error(), "");
    ASSERT_TRUE(runPass());
    ASSERT_TRUE(runPass());
    EXPECT_TRUE(switchesTo("p0").empty());
    EXPECT_EQ(occurrences(log.text(), "output0 - default playlist"), 1u) << log.text();
}

// While the default playlist is refused and nothing plays, the operator
// plays next on an empty queue (answered, nothing starts) or only pushes a
// playlist: once the default gets items, the next pass plays it, with what
// the operator queued still behind it, and tries it no more.
TEST_F(OutputRefusalsTest, ARefusedDefaultIsTriedUntilSomethingPlaysAndKeepsTheQueue) {
    addCamera();
    struct Case {
        std::string name;
        bool playNext;
    };
    for (const Case& c : {Case{"play next on an empty queue, then a push", true}, Case{"a push only", false}}) {
        SCOPED_TRACE(c.name);
        output.reset();
        // Ended before the checks, whose messages would go into it.
        std::optional<StdoutCapture> log(std::in_place);
        makeOutput(false);
        ASSERT_EQ(output->setPlaylists(kEmptyDefault).error(), "");
        output->Start();
        ASSERT_TRUE(until([&] {
            return built({"cam1"}, kTokens) &&
                   log->text().find("output0 - default playlist refused") != std::string::npos;
        }));
        const std::size_t before = switchesTo("p0").size();
        if (c.playNext) {
            ASSERT_EQ(output->playlistQueuePlayNext().error(), "");
        }
        ASSERT_EQ(output->playlistQueuePush("p1").error(), "");

        ASSERT_EQ(output->setPlaylists(playlistsText({{"p0", {"cam1"}}, {"p1", {"cam1"}}})).error(), "");
        const bool played = until([&] { return switchesTo("p0").size() > before; });
        const Result<std::string> queued = output->playlistQueueList();
        const bool passed = runPass() && runPass();
        const std::size_t switches = switchesTo("p0").size();
        const std::string text = log->text();
        log.reset();
        EXPECT_TRUE(played) << text;
        EXPECT_EQ(queued.valueOr(queued.error()), R"({"playlist_queue_list":["p1"]})");
        ASSERT_TRUE(passed);
        EXPECT_EQ(switches, before + 1);
        EXPECT_EQ(occurrences(text, "output0 - default playlist accepted again"), 1u) << text;
    }
}

// "/playlists.cgi?action=set" with a file that would leave the default
// playlist without an item to play answers 400 with the reason; the file
// stays byte for byte and the output keeps the playlist versions it had (a
// switch to the default plays the version it played before). A file that
// leaves the default something to play is taken.
TEST_F(OutputRefusalsTest, APlaylistsSetThatWouldEmptyTheDefaultIsRefused) {
    addCamera();
    makeOutput();
    const std::string original = playlistsText({{"p0", {"cam1"}}, {"p1", {"cam1"}}}) + "\n";
    ASSERT_NO_FATAL_FAILURE(startWeb({{"playlists.txt", original}}));
    ASSERT_TRUE(until([&] { return built({"cam1"}, kTokens) && switchesTo("p0").size() == 1; })) << server.output();
    const auto versions = output->playlists().versionNames();

    const std::vector<std::pair<std::string, std::string>> refusedFiles = {
        {"no items", kEmptyDefault},
        {"items that name nothing",
         R"({"p0": {"stream_list": [{"video": {"stream_name": ""},"audio": {"stream_name": ""}}]}})"},
    };
    for (const auto& [label, file] : refusedFiles) {
        SCOPED_TRACE(label);
        // The status is the envelope's, as for every refusal of the web API.
        const CurlReply reply = set("playlists.cgi", file);
        EXPECT_EQ(reply.body, R"({"status": 400, "message": "HttpServer: Bad Request - playlists configuration: )"
                              R"(Invalid playlist configuration (p0): the default playlist would be empty"})");
        EXPECT_EQ(fileBytes(localFile("playlists.txt")), original);
    }
    ASSERT_TRUE(runPass());
    ASSERT_EQ(output->playlistSwitch("p0").error(), "");
    EXPECT_EQ(output->playlists().versionNames(), versions);
    EXPECT_TRUE(until([&] { return switchesTo("p0").size() == 2; })) << server.output();
    const auto played = switchesTo("p0");
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[1], played[0]);

    const std::string taken = playlistsText({{"p0", {"cam1"}}});
    EXPECT_EQ(set("playlists.cgi", taken).body, kAccepted);
    EXPECT_EQ(fileBytes(localFile("playlists.txt")), taken);
}

// The master audio's camera is removed from "streams.txt" (answered 200)
// while the default playlist plays another camera: the media server falls
// back to the item's own audio and a player of the output sees no pause in
// video or audio longer than a switch's (the camera's one-second key frame
// interval, with room for a loaded machine).
TEST_F(OutputRefusalsTest, TheMasterAudiosCameraRemovedTheOutputPlaysOn) {
    addCamera();
    addCamera();
    makeOutput(false, {"cam2"});
    output->setMasterAudio(R"({"type": "STREAM","stream_name": "cam1"})");
    output->Start();
    ASSERT_NO_FATAL_FAILURE(startWeb({}));
    ASSERT_TRUE(until([&] {
        return built({"cam1", "cam2"}, kTokens) && started({"cam1", "cam2"});
    })) << server.output();
    ArrivalPlayer player(aliasUrl("local_token"));
    ASSERT_TRUE(player.started);
    // Until both streams flow.
    ASSERT_TRUE(until([&] {
        const ArrivalPlayer::Watch warming = player.watch(100ms);
        return warming.frames.count(0) && warming.frames.count(1);
    }));
    const ArrivalPlayer::Watch before = player.watch(5s);
    ASSERT_GE(before.frames.count(0) ? before.frames.at(0) : 0, 50u);
    ASSERT_GE(before.frames.count(1) ? before.frames.at(1) : 0, 50u);

    EXPECT_EQ(set("streams.cgi", streamsText({{"cam2", portOf(1), "av", ""}})).body, kAccepted);
    const ArrivalPlayer::Watch after = player.watch(15s);
    EXPECT_EQ(streams(), std::vector<std::string>{"cam2"});
    EXPECT_FALSE(notifications("InStreamStop", "cam1").empty());
    for (const int stream : {0, 1}) {
        SCOPED_TRACE(stream == 0 ? "video" : "audio");
        const long long gap = milliseconds(after.longestGap.count(stream) ? after.longestGap.at(stream) : 15s);
        EXPECT_LE(gap, 3000) << "before the removal: " << milliseconds(before.longestGap.at(stream)) << " ms";
        std::printf("%s: longest gap %lld ms before, %lld ms after the removal\n", stream == 0 ? "video" : "audio",
                    milliseconds(before.longestGap.at(stream)), gap);
        EXPECT_GE(after.frames.count(stream) ? after.frames.at(stream) : 0, 200u);
    }
    EXPECT_EQ(player.stop(), "");
}

} // namespace
