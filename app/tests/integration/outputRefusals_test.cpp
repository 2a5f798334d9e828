// Settings the media server refuses, against the real kestrova_ms: a refused
// step of the worker's pass fails alone (logged once, tried again, never a
// clear of the media server), an operator's playlists file that would empty
// the default playlist is refused when it is set, and a camera removed while
// it is the master audio leaves the output playing.
#include "testSupport/outputWorkerFixture.h"

#include "packageFolder.h"
#include "runtime/http.h"
#include "web/httpServer.h"

#include "testSupport/cameraFrameTestHooks.h"
#include "testSupport/curlClient.h"
#include "testSupport/freePort.h"
#include "testSupport/msApiRelay.h"
#include "testSupport/stdoutCapture.h"
#include "testSupport/wsTestClient.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>

namespace {

using namespace outputWorker;
using Clock = std::chrono::steady_clock;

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
        // Nothing held any more: the output's stop goes through.
        if (relay) {
            relay->holdAnswer("", 0);
            relay->release();
        }
        OutputWorkerFixture::TearDown();
        relay.reset();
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

    // The ids of the playlists the media server switched to, from the
    // `from`-th switch on.
    std::vector<std::string> switchIds(std::size_t from = 0) {
        std::vector<std::string> ids;
        const auto all = receiver.ofType("PlaylistSwitch");
        for (std::size_t i = from; i < all.size(); ++i) {
            const std::string name = jsonMember(all[i].data, "playlist_name");
            ids.push_back(Playlist::idFromName(name.size() > 1 ? name.substr(1, name.size() - 2) : name));
        }
        return ids;
    }
    // The ids of the media server's queue, front first.
    std::vector<std::string> queueIds() {
        const Result<std::string> reply = client->playlistQueueList();
        if (!reply)
            return {"(no answer)"};
        std::vector<std::string> ids;
        for (const std::string& name : MsReplies::playlistQueueNames(*reply).valueOr({"(no answer)"}))
            ids.push_back(Playlist::idFromName(name));
        return ids;
    }
    // The output talks to the media server through the relay; the test's
    // own client goes straight to the server.
    void relayOutput() {
        relay = std::make_unique<MsApiRelay>(server.apiPort());
        ASSERT_NE(relay->port(), 0);
        msSettings.apiPort = relay->port();
    }

    // Builds the output on the given playlists, whose default has no items,
    // and waits until the media server refused that default.
    ::testing::AssertionResult startWithRefusedDefault(StdoutCapture& log,
                                                       const std::string& playlists = kEmptyDefault) {
        makeOutput(false);
        if (const std::string error = output->setPlaylists(playlists).error(); !error.empty())
            return ::testing::AssertionFailure() << error;
        output->Start();
        if (!until([&] {
                return built({"cam1"}, kTokens) &&
                       log.text().find("output0 - default playlist refused") != std::string::npos;
            }))
            return ::testing::AssertionFailure() << log.text();
        return ::testing::AssertionSuccess();
    }

    // The default is refused and the operator queued p1; then the default
    // can play, and the retry's switch to it is held by the relay with no
    // answer. The operator's push of p1, sent at `start`, is waiting for the
    // retry when this returns.
    void pushWhileTheRetrysSwitchIsHeld(std::future<Result<std::string>>& pushed, Clock::time_point& start) {
        addCamera();
        ASSERT_NO_FATAL_FAILURE(relayOutput());
        makeOutput(false);
        ASSERT_EQ(output->setPlaylists(kEmptyDefault).error(), "");
        output->Start();
        ASSERT_TRUE(until([&] { return built({"cam1"}, kTokens); }));
        ASSERT_TRUE(runPass());
        ASSERT_EQ(output->playlistQueuePush("p1").error(), "");
        relay->holdAnswer("/api/switcher/playlist_switch", 1, "cam1");
        ASSERT_EQ(output->setPlaylists(playlistsText({{"p0", {"cam1"}}, {"p1", {"cam1"}}})).error(), "");
        output->setSecondaryAudio(R"({"type": "NONE","secondary_audio_level": 0.75})");
        ASSERT_TRUE(relay->waitHeld());
        start = Clock::now();
        pushed = std::async(std::launch::async, [this] { return output->playlistQueuePush("p1"); });
        ASSERT_TRUE(until([&] { return output->queueOrder().waiting() > 0; }));
    }

    // The operator's p1 plays while the default is refused; then the media
    // server's switcher goes (removed behind kestrova's back) and the next
    // pass makes a new one. `played` is the server-side name of the p1 the
    // old switcher played.
    void playP1OnASwitcherThatGoes(StdoutCapture& log, std::string& played) {
        ASSERT_TRUE(startWithRefusedDefault(log));
        ASSERT_EQ(output->playlistSwitch("p1").error(), "");
        ASSERT_TRUE(until([&] { return switchesTo("p1").size() == 1; })) << server.output();
        played = switchesTo("p1").front();

        ASSERT_EQ(client->removeSwitcher().error(), "");
        ASSERT_TRUE(runPass());
        ASSERT_EQ(switchers(), std::vector<std::string>{"output0"});
    }

    // Every switch of the passes is in once a later change is: the test's
    // own client queues p1 and waits for the change.
    void waitForTheSwitchesOfThePasses() {
        ASSERT_EQ(client->playlistQueuePush(*output->playlists().newest("p1")).error(), "");
        ASSERT_TRUE(until([&] {
            const auto changes = receiver.ofType("PlaylistQueueChange");
            return !changes.empty() && jsonMember(changes.back().data, "queue") != "[]";
        }));
    }

    std::unique_ptr<MsApiRelay> relay;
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

// A media server that takes a camera's add and does not answer it within the
// add's time-out (as one whose loop a slow name look-up holds), while it
// answers the rest: that camera fails alone. The pass goes on and makes the
// switcher and its aliases, the server is never cleared, and the camera is
// there once its add went through.
TEST_F(OutputRefusalsTest, AnAddAnsweredTooLateFailsAlone) {
    addCamera();
    addCamera();
    ASSERT_NO_FATAL_FAILURE(restartServerLogged());
    ASSERT_NO_FATAL_FAILURE(relayOutput());
    StdoutCapture log;
    relay->holdAnswer("/api/stream/add", 1, "\"cam2\"");
    makeOutput();
    ASSERT_TRUE(relay->waitHeld());
    EXPECT_TRUE(until([&] {
        return switchers() == std::vector<std::string>{"output0"} && aliases() == kTokens &&
               log.text().find("output0 - stream cam2 refused: no answer in time") != std::string::npos;
    })) << log.text();
    relay->release();
    EXPECT_TRUE(until([&] { return built({"cam1", "cam2"}, kTokens) && started({"cam1", "cam2"}); }));
    ASSERT_TRUE(runPass());
    EXPECT_EQ(requestsTo("/api/clear_all"), 0u);
    EXPECT_EQ(notifications("InStreamStop", "cam1").size(), 0u);
    EXPECT_EQ(occurrences(log.text(), "output0 - stream cam2 refused"), 1u) << log.text();
}

// A media server that takes every camera's add and answers none of them in
// time (the relay holds the answers), with four cameras: the output's stop,
// which kestrova's SIGTERM makes, ends within 5 s of the first held add,
// not after the adds of a whole pass (5 s each).
TEST_F(OutputRefusalsTest, TheStopEndsPromptlyWhileAddsGoUnanswered) {
    for (int i = 0; i < 4; ++i)
        addCamera();
    ASSERT_NO_FATAL_FAILURE(relayOutput());
    relay->holdEveryAnswer("/api/stream/add");
    makeOutput();
    // The first add held: three more cameras come after it.
    ASSERT_TRUE(until([&] { return relay->heldAnswers() > 0; }, 30s));
    const auto stopAt = Clock::now();
    output->Stop();
    const auto took = Clock::now() - stopAt;
    std::printf("the stop with an add held took %lld ms\n", milliseconds(took));
    EXPECT_LT(took, 5s);
}

// A media server that refuses switchers: every pass tries the creation
// again, but the web clients hear "SwitcherStop" once, when the refusal
// starts, as the log says it once; a client that connects later still finds
// it among the kept events, also after a settings change that tore the
// (absent) switcher down meanwhile.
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
    // A settings change tears the switcher down, which is not there.
    std::string changed = kSettings;
    const std::string compression = "\"compression\": 30";
    changed.replace(changed.find(compression), compression.size(), "\"compression\": 40");
    const std::size_t removals = requestsTo("/api/switcher/remove");
    output->setSettings(changed);
    ASSERT_TRUE(runPass());
    ASSERT_TRUE(runPass());
    EXPECT_EQ(requestsTo("/api/switcher/remove"), removals + 1);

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
    ASSERT_TRUE(startWithRefusedDefault(log));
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
        ASSERT_TRUE(startWithRefusedDefault(*log));
        const std::size_t before = switchesTo("p0").size();
        if (c.playNext) {
            ASSERT_EQ(output->playlistQueuePlayNext().error(), "");
        }
        ASSERT_EQ(output->playlistQueuePush("p1").error(), "");

        ASSERT_EQ(output->setPlaylists(playlistsText({{"p0", {"cam1"}}, {"p1", {"cam1"}}})).error(), "");
        const bool played = until([&] { return switchesTo("p0").size() > before; });
        // The server reports the switch before it answers it: the queue is
        // read once the pass that switched, and pushed again, has ended.
        const bool passed = runPass();
        const Result<std::string> queued = output->playlistQueueList();
        const bool passedAgain = runPass();
        const std::size_t switches = switchesTo("p0").size();
        const std::string text = log->text();
        log.reset();
        EXPECT_TRUE(played) << text;
        EXPECT_EQ(queued.valueOr(queued.error()), R"({"playlist_queue_list":["p1"]})");
        ASSERT_TRUE(passed && passedAgain);
        EXPECT_EQ(switches, before + 1);
        EXPECT_EQ(occurrences(text, "output0 - default playlist accepted again"), 1u) << text;
    }
}

// The operator's p1 plays while the default is refused; the media server's
// switcher goes (removed behind kestrova's back) and the next pass makes a
// new one, whose default is refused again. A late report of the old
// switcher's item, naming p1 (the notification names the switcher only by
// its name, which the new one shares), does not count as the new switcher
// playing: once the default can play, the next pass plays it.
TEST_F(OutputRefusalsTest, ALateReportOfAReplacedSwitcherLeavesTheDefaultDue) {
    addCamera();
    std::optional<StdoutCapture> log(std::in_place);
    std::string played;
    ASSERT_NO_FATAL_FAILURE(playP1OnASwitcherThatGoes(*log, played));
    output->onStreamSwitch(played.substr(1, played.size() - 2), 0);
    ASSERT_EQ(output->setPlaylists(playlistsText({{"p0", {"cam1"}}, {"p1", {"cam1"}}})).error(), "");
    ASSERT_TRUE(runPass());
    const bool switched = until([&] { return switchesTo("p0").size() == 1; }, 10s);
    const std::string text = log->text();
    log.reset();
    EXPECT_TRUE(switched) << text;
}

// While the default playlist is refused, an operator's switch is on its way
// (its answer held) when a pass comes: the default is put off, neither
// logged as accepted nor forgotten. The switch is refused (its playlist has
// no items), so the default is tried again: still refused for the same
// reason, it is not logged a second time.
TEST_F(OutputRefusalsTest, APutOffDefaultIsNotAcceptedAndItsRefusalIsKept) {
    addCamera();
    ASSERT_NO_FATAL_FAILURE(relayOutput());
    std::optional<StdoutCapture> log(std::in_place);
    const std::string file = R"({"p0": {"stream_list": []},"p4": {"stream_list": []},)"
                             R"("p1": {"stream_list": [{"video": {"stream_name": "cam1"}}]}})";
    ASSERT_TRUE(startWithRefusedDefault(*log, file));

    relay->holdAnswer("/api/switcher/playlist_switch", 1, "\"p4_");
    std::future<Result<std::string>> sent =
        std::async(std::launch::async, [&] { return output->playlistSwitch("p4"); });
    ASSERT_TRUE(relay->waitHeld());
    const std::size_t tries = relay->answered().size();
    const bool putOff = runPass();
    relay->release();
    const Result<std::string> refused = sent.get();
    const bool triedAgain = runPass() && runPass();
    std::size_t switches = 0;
    const std::vector<std::string> answered = relay->answered();
    for (std::size_t i = tries; i < answered.size(); ++i)
        switches += answered[i] == "/api/switcher/playlist_switch";
    const std::string text = log->text();
    log.reset();
    EXPECT_TRUE(putOff && triedAgain);
    EXPECT_FALSE(refused.ok());
    // Sent again once the operator's switch was refused.
    EXPECT_GE(switches, 1u);
    EXPECT_EQ(occurrences(text, "output0 - default playlist refused"), 1u) << text;
    EXPECT_EQ(occurrences(text, "output0 - default playlist accepted again"), 0u) << text;
}

// The retry of a refused default reads the media server's queue, switches
// to the default and pushes what it read again. An operator's command (a
// switch, a push, a clear, a play next) comes after each of those steps: the
// media server has taken the step and its answer is held on its way back;
// or while the switch is on its way, held before the server sees it.
// Whichever step it follows, the command is answered 200, and what plays and
// what is queued after it are what the operator asked for, in order: the
// queue p1, p2 from before the retry stays ahead of a push; a switch or a
// play next is never replaced by the default, and a clear is not undone.
TEST_F(OutputRefusalsTest, OperatorsCommandsDuringTheRetryOfTheDefaultKeepTheirOrder) {
    addCamera();
    ASSERT_NO_FATAL_FAILURE(relayOutput());
    const auto file = [](bool playableDefault) {
        std::string text = playlistsText({{"p1", {"cam1"}}, {"p2", {"cam1"}}, {"p3", {"cam1"}}});
        return (playableDefault ? R"({"p0": {"stream_list": [{"video": {"stream_name": "cam1"}}]},)"
                                : R"({"p0": {"stream_list": []},)") +
               text.substr(1);
    };
    struct Step {
        std::string name;
        std::string route;
        std::size_t nth;
        // Held before the media server sees it: the command comes while
        // the step is on its way.
        bool request;
        // A command after the read finds the default not yet switched to.
        bool beforeSwitch;
    };
    const std::vector<Step> steps = {
        {"queue read", "/api/switcher/playlist_queue_list", 1, false, true},
        {"switch to the default (on its way)", "/api/switcher/playlist_switch", 1, true, false},
        {"switch to the default", "/api/switcher/playlist_switch", 1, false, false},
        {"first push again", "/api/switcher/playlist_queue_push", 1, false, false},
        {"last push again", "/api/switcher/playlist_queue_push", 2, false, false},
    };
    struct Command {
        std::string name;
        std::function<Result<std::string>(Output&)> send;
        // What plays after the command: the last switch; and the queue.
        std::string plays;
        std::vector<std::string> queue;
    };
    const std::vector<Command> commands = {
        {"switch", [](Output& output) { return output.playlistSwitch("p3"); }, "p3", {}},
        {"push", [](Output& output) { return output.playlistQueuePush("p3"); }, "p0", {"p1", "p2", "p3"}},
        {"clear", [](Output& output) { return output.playlistQueueClear(); }, "p0", {}},
        {"play next", [](Output& output) { return output.playlistQueuePlayNext(); }, "p1", {"p2"}},
    };
    makeOutput(false);
    ASSERT_EQ(output->setPlaylists(file(false)).error(), "");
    output->Start();
    ASSERT_TRUE(until([&] { return built({"cam1"}, kTokens); }));
    for (const Step& step : steps) {
        for (const Command& command : commands) {
            SCOPED_TRACE("after the " + step.name + ": " + command.name);
            // A new switcher whose default is refused.
            ASSERT_EQ(output->setPlaylists(file(false)).error(), "");
            (void)client->removeSwitcher();
            ASSERT_TRUE(runPass());
            ASSERT_EQ(switchers(), std::vector<std::string>{"output0"});
            ASSERT_EQ(output->playlistQueuePush("p1").error(), "");
            ASSERT_EQ(output->playlistQueuePush("p2").error(), "");
            ASSERT_EQ(queueIds(), (std::vector<std::string>{"p1", "p2"}));
            const std::size_t from = receiver.ofType("PlaylistSwitch").size();

            // The default can play: the next pass retries it, and is held
            // after the step.
            // A pass before the new file would switch to the empty default:
            // only a switch to the one that can play is held.
            const std::string containing = step.route == "/api/switcher/playlist_switch" ? "cam1" : "";
            if (step.request)
                relay->holdRequest(step.route, step.nth, containing);
            else
                relay->holdAnswer(step.route, step.nth, containing);
            ASSERT_EQ(output->setPlaylists(file(true)).error(), "");
            level = level == 0.5 ? 0.25 : 0.5;
            output->setSecondaryAudio(R"({"type": "NONE","secondary_audio_level": )" + std::to_string(level) + "}");
            ASSERT_TRUE(relay->waitHeld());
            std::future<Result<std::string>> sent =
                std::async(std::launch::async, [&] { return command.send(*output); });
            // Answered, or waiting for the retry's steps to end.
            ASSERT_TRUE(until([&] {
                return sent.wait_for(0s) == std::future_status::ready || output->queueOrder().waiting() > 0;
            }));
            relay->release();
            const Result<std::string> answer = sent.get();
            EXPECT_TRUE(answer.ok()) << answer.error();
            // The pass that retried has ended, and any it put off with it.
            ASSERT_TRUE(runPass());
            ASSERT_TRUE(runPass());

            EXPECT_EQ(queueIds(), command.queue);
            // Every switch of the row is in once a later change is.
            ASSERT_EQ(client->playlistQueuePush(*output->playlists().newest("p3")).error(), "");
            const std::size_t queued = queueIds().size();
            ASSERT_TRUE(until([&] {
                const auto changes = receiver.ofType("PlaylistQueueChange");
                if (changes.empty())
                    return false;
                const auto names = MsReplies::playlistQueueNames(
                    R"({"message": )" + jsonMember(changes.back().data, "queue") + "}");
                return names && names->size() == queued && Playlist::idFromName(names->back()) == "p3";
            }));
            std::vector<std::string> expected{command.plays};
            if (!step.beforeSwitch && command.plays != "p0")
                expected.insert(expected.begin(), "p0");
            EXPECT_EQ(switchIds(from), expected);
        }
    }
}

// While the default is refused the operator queues p1; then the media
// server's queue cannot be read: its list is refused, or answered with no
// list, or names a version kestrova does not hold (pushed by another
// client). The default, which can play now, is not switched to, which would
// drop the queue: the cause is logged once and each pass tries again. Once
// the queue can be read, the default plays with p1 behind it.
TEST_F(OutputRefusalsTest, AQueueThatCannotBeReadHoldsTheDefaultBack) {
    addCamera();
    ASSERT_NO_FATAL_FAILURE(relayOutput());
    const std::string listRoute = "/api/switcher/playlist_queue_list";
    const auto answer = [](const std::string& status, const std::string& body) {
        return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    struct Case {
        std::string name;
        // The list's answer; none: a foreign version is queued ahead.
        std::string reply;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"refused", answer("500 Internal Server Error", R"({"status": 500, "message": "busy"})"), "busy"},
        {"no list", answer("200 OK", R"({"status": 200, "message": "OK"})"), "invalid media server response"},
        {"a version kestrova does not hold", "", "the queue holds zz_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        output.reset();
        std::optional<StdoutCapture> log(std::in_place);
        ASSERT_TRUE(startWithRefusedDefault(*log));
        std::vector<std::string> expected{"p1"};
        if (c.reply.empty()) {
            Playlist foreign("zz", "output0");
            PlaylistItem item;
            item.setVideo(std::make_shared<PlaylistStreamLive>("cam1"));
            foreign.setItems({item});
            ASSERT_EQ(client->playlistQueuePush(foreign).error(), "");
            expected.insert(expected.begin(), "zz");
        } else {
            relay->answerWith(listRoute, c.reply);
        }
        ASSERT_EQ(output->playlistQueuePush("p1").error(), "");
        const std::size_t before = switchesTo("p0").size();
        ASSERT_EQ(output->setPlaylists(playlistsText({{"p0", {"cam1"}}, {"p1", {"cam1"}}})).error(), "");
        const bool passed = runPass() && runPass();
        const std::vector<std::string> held = queueIds();
        const std::size_t switchedWhileUnread = switchesTo("p0").size() - before;
        // The cause goes away: the other client's entry is cleared, and the
        // operator queues p1 again.
        if (c.reply.empty()) {
            ASSERT_EQ(client->playlistQueueClear().error(), "");
            ASSERT_EQ(output->playlistQueuePush("p1").error(), "");
        } else {
            relay->answerWith("", "");
        }
        const bool passedAgain = runPass() && runPass();
        const bool played = until([&] { return switchesTo("p0").size() > before; }, 10s);
        const std::vector<std::string> queued = queueIds();
        const std::string text = log->text();
        log.reset();
        ASSERT_TRUE(passed && passedAgain);
        EXPECT_EQ(switchedWhileUnread, 0u);
        EXPECT_EQ(held, expected);
        EXPECT_EQ(occurrences(text, "output0 - playlist queue list refused"), 1u) << text;
        EXPECT_EQ(occurrences(text, c.logged), 1u) << text;
        EXPECT_TRUE(played) << text;
        EXPECT_EQ(queued, std::vector<std::string>{"p1"});
        EXPECT_EQ(occurrences(text, "output0 - playlist queue list accepted again"), 1u) << text;
    }
}

// The retry's switch to the default gets no answer (held, as from a media
// server that stopped): an operator's push that comes meanwhile waits for
// the retry, but no longer than its own request may take, as it would for
// that server. (The retry's own request times out too, and its pass fails.)
TEST_F(OutputRefusalsTest, ACommandWaitsForTheRetryNoLongerThanItsOwnTimeOut) {
    std::future<Result<std::string>> sent;
    Clock::time_point start;
    ASSERT_NO_FATAL_FAILURE(pushWhileTheRetrysSwitchIsHeld(sent, start));
    const Result<std::string> pushed = sent.get();
    const long long waited = milliseconds(Clock::now() - start);
    relay->release();
    ASSERT_TRUE(runPass());
    // The request's own time-out, with room for a loaded machine.
    EXPECT_LE(waited, MsCommunicator::kTimeoutSeconds * 1000 + 1500);
    std::printf("the push waited %lld ms: %s\n", waited, pushed.ok() ? "sent" : pushed.error().c_str());
}

// While the default is refused, the operator's switch to p1 comes and ends
// (answered, counted as a choice) in the retry's window between its check of
// the choices and its read of the changes: it is among the changes that read
// gives. The default, which can play by now, must not replace p1.
TEST_F(OutputRefusalsTest, AnOperatorsSwitchThatEndsBeforeTheRetrysQueueReadWins) {
    addCamera();
    std::optional<StdoutCapture> log(std::in_place);
    ASSERT_TRUE(startWithRefusedDefault(*log));
    const std::size_t from = receiver.ofType("PlaylistSwitch").size();
    // Put in the window by the worker itself, once the table holds the
    // default that can play.
    std::atomic<bool> sent{false};
    Result<std::string> answer = fail("not sent");
    output->queueOrder().onQuietForTest([&] {
        const std::optional<Playlist> defaultPlaylist = output->playlists().newest("p0");
        if (sent || !defaultPlaylist || !defaultPlaylist->hasPlayableItem())
            return;
        answer = output->playlistSwitch("p1");
        sent = true;
    });
    std::shared_ptr<void> unhook(nullptr, [&](void*) { output->queueOrder().onQuietForTest(nullptr); });
    ASSERT_EQ(output->setPlaylists(playlistsText({{"p0", {"cam1"}}, {"p1", {"cam1"}}})).error(), "");
    ASSERT_TRUE(runPass());
    ASSERT_TRUE(until([&] { return sent.load(); }));
    ASSERT_TRUE(runPass() && runPass());
    ASSERT_TRUE(until([&] { return !switchIds(from).empty(); }));
    ASSERT_NO_FATAL_FAILURE(waitForTheSwitchesOfThePasses());
    const std::string text = log->text();
    log.reset();
    EXPECT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(switchIds(from), std::vector<std::string>{"p1"}) << text;
}

// A command's time is its own: one that waited for the retry's restore until
// too little of its time is left fails without being sent, rather than go
// out to time out after the media server took it (a push then queued twice,
// answered as an error); a play next whose queue read used up its time does
// not go on to a play next with a fresh time-out.
TEST_F(OutputRefusalsTest, ACommandWhoseTimeIsUsedUpIsNotSent) {
    // The retry's switch is held; the push waits for the restore, which ends
    // when less than the least time a request is sent with is left of the
    // push's time-out.
    std::future<Result<std::string>> pushed;
    Clock::time_point start;
    ASSERT_NO_FATAL_FAILURE(pushWhileTheRetrysSwitchIsHeld(pushed, start));
    const auto timeOut = std::chrono::seconds(MsCommunicator::kTimeoutSeconds);
    ASSERT_TRUE(until([&] { return Clock::now() - start >= timeOut - QueueOrder::kLeastBudget / 2; }));
    relay->release();
    const Result<std::string> push = pushed.get();
    ASSERT_TRUE(runPass());
    EXPECT_FALSE(push.ok());
    EXPECT_EQ(push.error(), "Cannot push playlist p1 to queue: the media server did not answer in time");
    // The retry pushed back what was queued; the late push is not there.
    EXPECT_EQ(queueIds(), std::vector<std::string>{"p1"});

    // The queue read of a play next gets no answer in time.
    const std::string nextRoute = "/api/switcher/playlist_queue_play_next";
    const auto playNexts = [&] {
        const std::vector<std::string> answered = relay->answered();
        return std::count(answered.begin(), answered.end(), nextRoute);
    };
    const auto nextsBefore = playNexts();
    relay->holdAnswer("/api/switcher/playlist_queue_list");
    const auto asked = Clock::now();
    const Result<std::string> next = output->playlistQueuePlayNext();
    const long long took = milliseconds(Clock::now() - asked);
    relay->release();
    ASSERT_TRUE(runPass());
    EXPECT_FALSE(next.ok());
    // Its own time-out, with room for a loaded machine.
    EXPECT_LE(took, MsCommunicator::kTimeoutSeconds * 1000 + 1500);
    EXPECT_EQ(playNexts(), nextsBefore);
    EXPECT_EQ(queueIds(), std::vector<std::string>{"p1"});
}

// While the default is refused, the operator's switch to p1 is taken by the
// media server but its answer does not come back in time: the operator gets
// an error, yet p1 may play (here it does). It counts as the operator's
// choice: the default, once it can play, does not replace it.
TEST_F(OutputRefusalsTest, ASwitchThatTimedOutAfterTheServerTookItIsAChoice) {
    addCamera();
    ASSERT_NO_FATAL_FAILURE(relayOutput());
    std::optional<StdoutCapture> log(std::in_place);
    // p1 with audio: the switcher plays it on past the switch's time-out.
    ASSERT_TRUE(
        startWithRefusedDefault(*log, R"({"p0": {"stream_list": []},)" + playlistsText({{"p1", {"cam1"}}}).substr(1)));
    const std::size_t from = receiver.ofType("PlaylistSwitch").size();
    relay->holdAnswer("/api/switcher/playlist_switch", 1, "\"p1_");
    const Result<std::string> switched = output->playlistSwitch("p1");
    relay->release();
    ASSERT_FALSE(switched.ok());
    ASSERT_TRUE(until([&] { return switchIds(from) == std::vector<std::string>{"p1"}; })) << server.output();

    ASSERT_EQ(output->setPlaylists(playlistsText({{"p0", {"cam1"}}, {"p1", {"cam1"}}})).error(), "");
    ASSERT_TRUE(runPass() && runPass());
    ASSERT_NO_FATAL_FAILURE(waitForTheSwitchesOfThePasses());
    const std::string text = log->text();
    log.reset();
    EXPECT_EQ(switchIds(from), std::vector<std::string>{"p1"}) << text;
}

// While the default is refused, an operator's switch or play next that
// never reaches the media server (no connection can be made) fails and is
// no choice: nothing can play from it, so once the default can play, the
// next pass plays it.
TEST_F(OutputRefusalsTest, ACommandNeverSentIsNoChoice) {
    addCamera();
    struct Case {
        std::string name;
        std::function<Result<std::string>(Output&)> command;
    };
    const Case cases[] = {
        {"switch", [](Output& output) { return output.playlistSwitch("p1"); }},
        {"play next", [](Output& output) { return output.playlistQueuePlayNext(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        output.reset();
        relay.reset();
        ASSERT_NO_FATAL_FAILURE(relayOutput());
        std::optional<StdoutCapture> log(std::in_place);
        ASSERT_TRUE(startWithRefusedDefault(*log));
        const std::size_t from = receiver.ofType("PlaylistSwitch").size();
        const uint64_t choices = output->queueOrder().choices();
        ASSERT_TRUE(relay->refuseConnections());
        const Result<std::string> sent = c.command(*output);
        ASSERT_TRUE(relay->acceptConnections());
        EXPECT_FALSE(sent.ok());
        EXPECT_EQ(output->queueOrder().choices(), choices);

        ASSERT_EQ(output->setPlaylists(playlistsText({{"p0", {"cam1"}}, {"p1", {"cam1"}}})).error(), "");
        // The worker logs the acceptance once the switch's answer is back,
        // which may be after the media server reported the switch.
        const bool played = until([&] {
            return switchIds(from) == std::vector<std::string>{"p0"} &&
                   log->text().find("output0 - default playlist accepted again") != std::string::npos;
        });
        const std::string text = log->text();
        log.reset();
        EXPECT_TRUE(played) << text << server.output();
        EXPECT_EQ(occurrences(text, "output0 - default playlist accepted again"), 1u) << text;
    }
}

// The operator's p1 plays on a switcher that goes (removed behind kestrova's
// back); the next pass makes a new one, whose default is refused again, and
// the operator queues p1 there: the same playlist, sent to both switchers. A
// late report of the old switcher's p1 item does not count as the new one
// playing: once the default can play, the next pass plays it, with p1
// behind it.
TEST_F(OutputRefusalsTest, ALateReportOfAPlaylistSentToBothSwitchersLeavesTheDefaultDue) {
    addCamera();
    std::optional<StdoutCapture> log(std::in_place);
    std::string played;
    ASSERT_NO_FATAL_FAILURE(playP1OnASwitcherThatGoes(*log, played));
    ASSERT_EQ(output->playlistQueuePush("p1").error(), "");
    output->onStreamSwitch(played.substr(1, played.size() - 2), 0);
    ASSERT_EQ(output->setPlaylists(playlistsText({{"p0", {"cam1"}}, {"p1", {"cam1"}}})).error(), "");
    ASSERT_TRUE(runPass());
    const bool switched = until([&] { return switchesTo("p0").size() == 1; }, 10s);
    const std::string text = log->text();
    log.reset();
    EXPECT_TRUE(switched) << text;
    EXPECT_EQ(queueIds(), std::vector<std::string>{"p1"});
}

// A report of the old switcher's tracker item is taken (it came before the
// new switcher was made) but acts only after the new one was made: it starts
// no tracker for the new switcher, which plays nothing of the old one.
TEST_F(OutputRefusalsTest, AReportTakenBeforeANewSwitcherStartsNoTrackerAfter) {
    addCamera();
    // The tracker's camera cannot be opened: it would run without reporting.
    CameraFrameTestHooks::Controls silent;
    silent.openFailure = CameraFrameTestHooks::OpenFailure::New;
    CameraFrameTestHooks::setControls(1, silent);
    std::shared_ptr<void> resetFrames(nullptr, [](void*) { CameraFrameTestHooks::reset(); });
    makeOutput(false);
    const std::string trackersFile = R"({"t1": {"camera_view_number": 1,"width": 320,"height": 180,"fps": 10,)"
                                     R"("motion_history_frames": 5,"include_zone": [],"camera_list": []}})";
    // A pass of the fixture's sets other trackers: t1 is set again after it.
    const auto passWithTracker = [&] {
        return runPass() && output->setTrackers(trackersFile).ok() &&
               until([&] { return !output->pending().waiting(); });
    };
    ASSERT_EQ(output->setTrackers(trackersFile).error(), "");
    ASSERT_EQ(output
                  ->setPlaylists(
                      R"({"p0": {"stream_list": [{"video": {"stream_name": "cam1"}}]},)"
                      R"("pt": {"stream_list": [{"video": {"stream_name": "cam1"},"audio": {"tracker_name": "t1"}}]}})")
                  .error(),
              "");
    output->Start();
    ASSERT_TRUE(until([&] { return built({"cam1"}, kTokens); }));
    ASSERT_TRUE(passWithTracker());
    // Sent to the switcher: a report of it counts until a new one is made.
    ASSERT_EQ(output->playlistQueuePush("pt").error(), "");
    const std::string reported = output->playlists().newest("pt")->getName();

    std::promise<void> entered;
    std::promise<void> go;
    std::shared_future<void> goOn = go.get_future().share();
    output->onItemAcceptedForTest([&entered, goOn] {
        entered.set_value();
        goOn.wait();
    });
    std::future<void> late = std::async(std::launch::async, [&] { output->onStreamSwitch(reported, 0); });
    std::shared_ptr<void> ends(nullptr, [&](void*) {
        try {
            go.set_value();
        } catch (const std::future_error&) {
        }
        if (late.valid())
            late.wait();
        output->onItemAcceptedForTest(nullptr);
    });
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
    ASSERT_EQ(client->removeSwitcher().error(), "");
    ASSERT_TRUE(passWithTracker());
    ASSERT_EQ(switchers(), std::vector<std::string>{"output0"});
    go.set_value();
    late.get();
    EXPECT_EQ(output->trackers().running(), "");
    // A report of the new switcher's own does start it.
    ASSERT_EQ(output->playlistQueuePush("pt").error(), "");
    output->onItemAcceptedForTest(nullptr);
    output->onStreamSwitch(output->playlists().newest("pt")->getName(), 0);
    EXPECT_EQ(output->trackers().running(), "t1");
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
