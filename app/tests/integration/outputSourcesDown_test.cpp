// Sources that are down, against the real program: kestrova with its media
// server and RTSP test cameras pulled as it pulls them. The output is built
// at kestrova's start, and again after its media server was killed; cameras
// of the set are stopped then (SIGSTOP: the kernel takes the connection,
// nobody answers), their address takes no connection at all, or nothing
// listens there any more; or a camera goes down while it plays, also by
// its video alone stopping while its session and audio go on. A player
// decodes the output and tells the cameras apart by their pictures and their
// tones.
#include "runtime/http.h"

#include "testSupport/countOf.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/outputWatch.h"
#include "testSupport/outputWorkerFixture.h"
#include "testSupport/testCamera.h"
#include "testSupport/unansweredAddress.h"
#include "testSupport/wsTestClient.h"
#include "testSupport/secondsOf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The media server finds a camera lost after this much silence; the
// output's pictures pause at most kKeyFrameWait, from when they stopped, for
// the key frame of a camera it cuts to while another camera could play.
constexpr auto kSilenceLimit = 2s;
constexpr auto kKeyFrameWait = 10s;
// A player that outlasts any frozen output these tests allow, so that its
// session ends only when the media server ends it.
constexpr auto kPatientPlayer = kKeyFrameWait + 15s;

// The test cameras by name: a plain picture and a tone each.
struct CameraLook {
    std::string pattern;
    double brightness;
    int tone;
};
const std::map<std::string, CameraLook> kLooks = {
    {"cam1", {"white", 235, 500}},
    {"cam2", {"black", 16, 800}},
    {"cam3", {"red", 81, 1200}},
    {"cam4", {"green", 145, 1900}},
};
const std::vector<int> kCameraTones = {500, 800, 1200, 1900};

std::size_t toneIndex(const std::string& camera) {
    const int tone = kLooks.at(camera).tone;
    for (std::size_t i = 0; i < kCameraTones.size(); ++i)
        if (kCameraTones[i] == tone)
            return i;
    return 0;
}

// An item: its picture's and its audio's camera, and its length.
struct Item {
    std::string video;
    std::string audio;
    std::chrono::seconds length;
};

// Playlists of the given items; they loop, except those named in `once`.
std::string playlistsOf(const std::vector<std::pair<std::string, std::vector<Item>>>& playlists,
                        const std::set<std::string>& once = {}) {
    std::string text = "{";
    for (const auto& [id, items] : playlists) {
        text += std::string(text.size() > 1 ? "," : "") + "\"" + id + R"(": {"loop": )" +
                (once.count(id) ? "false" : "true") + R"(,"stream_list": [)";
        for (std::size_t i = 0; i < items.size(); ++i)
            text += std::string(i ? "," : "") + R"({"video": {"stream_name": ")" + items[i].video +
                    R"("},"audio": {"stream_name": ")" + items[i].audio + R"("},"timeout": )" +
                    std::to_string(items[i].length.count() * 1000000) + "}";
        text += "]}";
    }
    return text + "}";
}

// Looping playlists of three-second items (or of the given length), each
// with its camera's picture and audio.
std::string loopsText(const std::vector<std::pair<std::string, std::vector<std::string>>>& playlists,
                      std::chrono::seconds item = 3s) {
    std::vector<std::pair<std::string, std::vector<Item>>> itemsOf;
    for (const auto& [id, cameras] : playlists) {
        itemsOf.push_back({id, {}});
        for (const std::string& camera : cameras)
            itemsOf.back().second.push_back({camera, camera, item});
    }
    return playlistsOf(itemsOf);
}

// Stopped: SIGSTOP. Unanswered: its address takes no connection. Killed:
// its process killed (SIGKILL), nothing listens at its address.
// VideoStopped: its video stops, its session and its audio go on (a camera
// whose video encoder hangs).
enum class Fault { Stopped, Unanswered, Killed, VideoStopped };
enum class Moment { ProgramStart, ServerKilled };

class OutputSourcesDown : public testing::Test {
protected:
    static void SetUpTestSuite() { Http::init(); }
    static void TearDownTestSuite() { Http::cleanup(); }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(outputWorker::useTestSettings(setup));
        setParameter("kestrova.LogLevel", "info");
    }

    void TearDown() override {
        // A stopped camera would not end on SIGTERM.
        for (const auto& [name, camera] : cameras)
            if (camera->processId() > 0)
                ::kill(camera->processId(), SIGCONT);
        if (setup.kestrovaPid() > 0)
            setup.stopKestrova(SIGTERM);
        if (HasFailure()) {
            if (events)
                std::printf("events:\n%s\n", events->output().c_str());
            const std::string log = setup.log();
            std::printf("kestrova log (end):\n%s\n", log.substr(log.size() > 30000 ? log.size() - 30000 : 0).c_str());
            if (watch)
                std::printf("player: %zu starts, errors:\n%s\n", watch->starts(), watch->errors().c_str());
            // Whether each camera still runs (state R/S/T) and what it said.
            for (const auto& [name, camera] : cameras) {
                const std::string stat = readTextFile("/proc/" + std::to_string(camera->processId()) + "/stat");
                const std::size_t state = stat.rfind(") ");
                std::printf("%s: pid %d, port %d, state %s, output:\n%s%s\n", name.c_str(), camera->processId(),
                            camera->port(), state == std::string::npos ? "gone" : stat.substr(state + 2, 1).c_str(),
                            tailOf(camera->output()).c_str(), tailOf(camera->errorOutput()).c_str());
            }
        }
    }
    static std::string tailOf(const std::string& text) {
        return text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    }

    // A parameter of the file, before the program starts.
    void setParameter(const std::string& name, const std::string& value) {
        std::string parameters = readTextFile(setup.paramFile());
        const std::size_t at = parameters.find(name + "=");
        ASSERT_NE(at, std::string::npos) << name;
        parameters.replace(at, parameters.find('\n', at) - at, name + "=" + value);
        writeTextFile(setup.paramFile(), parameters);
    }

    // `adjust` changes the camera's options beyond its look.
    TestCamera& addCamera(const std::string& name, const std::function<void(TestCameraOptions&)>& adjust = {}) {
        TestCameraOptions options;
        options.pattern = kLooks.at(name).pattern;
        options.tone = kLooks.at(name).tone;
        options.verbose = true;
        options.videoValve = true;
        if (adjust)
            adjust(options);
        auto& camera = cameras[name];
        camera = std::make_unique<TestCamera>(options);
        EXPECT_TRUE(camera->start()) << camera->errorOutput();
        return *camera;
    }
    std::string streamsOf(const std::vector<std::string>& names) const {
        std::vector<outputWorker::StreamEntry> entries;
        for (const std::string& name : names)
            entries.push_back({name, cameras.at(name)->port(), "av", ""});
        return outputWorker::streamsText(entries);
    }
    void writeLocal(const std::string& name, const std::string& text) const {
        writeTextFile(setup.packageRoot() + "/localdata/" + name, text);
    }

    void fail(const std::string& name, Fault fault) {
        TestCamera& camera = *cameras.at(name);
        ASSERT_GT(camera.processId(), 0) << name << " has not started: " << camera.errorOutput();
        if (fault == Fault::Stopped) {
            ASSERT_EQ(::kill(camera.processId(), SIGSTOP), 0);
            return;
        }
        if (fault == Fault::VideoStopped) {
            ASSERT_TRUE(camera.stopMedia(true)) << camera.output();
            return;
        }
        const int port = camera.port();
        if (fault == Fault::Killed) {
            ASSERT_EQ(::kill(camera.processId(), SIGKILL), 0);
            camera.stop();
            return;
        }
        // Its address takes no connection any more.
        camera.stop();
        auto& address = unanswered[name];
        address = std::make_unique<UnansweredAddress>(port);
        ASSERT_TRUE(address->valid()) << port;
    }
    void resume(const std::string& name, Fault fault) {
        TestCamera& camera = *cameras.at(name);
        if (fault == Fault::Stopped) {
            ASSERT_GT(camera.processId(), 0) << name << " has not started: " << camera.errorOutput();
            ASSERT_EQ(::kill(camera.processId(), SIGCONT), 0);
            return;
        }
        if (fault == Fault::VideoStopped) {
            ASSERT_TRUE(camera.stopMedia(false)) << camera.output();
            return;
        }
        int port = camera.port();
        if (fault == Fault::Unanswered) {
            port = unanswered.at(name)->port();
            unanswered.erase(name);
        }
        ASSERT_TRUE(camera.start(port)) << camera.errorOutput();
        playedAgain.erase(name);
        restarting.insert(name);
    }

    // Starts the program and a player of its output, which gives up after
    // `playerTimeout` without a packet.
    void startProgram(std::chrono::seconds playerTimeout = 5s) {
        ASSERT_TRUE(setup.startKestrova());
        watch = std::make_unique<OutputWatch>("rtsp://127.0.0.1:" + std::to_string(setup.rtspPort()) + "/BLUE_HERON",
                                              kCameraTones, playerTimeout);
    }
    // Kills the media server (SIGKILL); kestrova's watchdog starts a new one
    // (within its 5 s period) and the output is built again on it, as at a
    // start. The player starts anew.
    void killServer() {
        killed = setup.runningServer();
        ASSERT_NE(killed, 0) << setup.log();
        ASSERT_EQ(::kill(killed, SIGKILL), 0);
        watch->restart();
    }
    // When the output began to be built: kestrova's start, or the killed
    // server's successor was first seen.
    Clock::time_point buildStart(Moment moment, Clock::time_point down) const {
        return moment == Moment::ServerKilled ? restarted.value_or(Clock::time_point::max()) : down;
    }

    // Polls the player and the media server meanwhile.
    bool until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        return waitFor(
            [&] {
                if (watch)
                    watch->poll();
                if (killed != 0 && !restarted) {
                    const pid_t server = setup.runningServer();
                    if (server != 0 && server != killed)
                        restarted = Clock::now();
                }
                for (auto it = restarting.begin(); it != restarting.end();)
                    if (countOf(cameras.at(*it)->output(), "REQUEST PLAY") > 0) {
                        playedAgain[*it] = Clock::now();
                        it = restarting.erase(it);
                    } else {
                        ++it;
                    }
                return condition();
            },
            limit);
    }
    void runFor(Clock::duration span) {
        const auto end = Clock::now() + span;
        until([&] { return Clock::now() >= end; }, std::chrono::duration_cast<std::chrono::milliseconds>(span) + 5s);
    }

    // When the player first showed the camera's picture / played its tone
    // from `from` on; nullopt when not yet.
    std::optional<Clock::time_point> pictureOf(const std::string& camera, Clock::time_point from) const {
        const OutputWatch::Frame* frame = watch->firstFrame(kLooks.at(camera).brightness, from);
        return frame ? std::optional(frame->at) : std::nullopt;
    }
    std::optional<Clock::time_point> toneOf(const std::string& camera, Clock::time_point from) const {
        const OutputWatch::Sound* sound = watch->firstSound(toneIndex(camera), from);
        return sound ? std::optional(sound->at) : std::nullopt;
    }
    // Frames in [from, to] showing the camera.
    std::size_t framesOf(const std::string& camera, Clock::time_point from, Clock::time_point to) const {
        std::size_t count = 0;
        for (const OutputWatch::Frame& frame : watch->frames())
            count +=
                frame.at >= from && frame.at <= to && std::abs(frame.brightness - kLooks.at(camera).brightness) <= 30;
        return count;
    }
    // The longest time without a frame in [from, to].
    Clock::duration longestStall(Clock::time_point from, Clock::time_point to) const {
        return watch->longestGap(from, to);
    }

    // The streams kestrova's media server holds, sorted.
    std::vector<std::string> serverStreams() const {
        MediaServerSettings settings;
        settings.apiPort = setup.apiPort();
        settings.rtspPort = setup.rtspPort();
        const Result<std::string> reply = MsCommunicator("output0", settings).getStreamList();
        if (!reply)
            return {"(no answer)"};
        return outputWorker::sorted(MsReplies::streamNames(*reply).valueOr({"(no answer)"}));
    }

    std::string web(const std::string& path) const {
        return Http::get("http://127.0.0.1:" + std::to_string(setup.webPort()) + path, "", 30)->body;
    }

    // A client of kestrova's events, as soon as its web API answers.
    void connectEvents() {
        const std::string prefix = kOk + R"(, "data": ")";
        std::string authorization;
        ASSERT_TRUE(waitFor(
            [&] {
                // Refused until kestrova's web API is up: not worth a warning.
                authorization = Http::check("http://127.0.0.1:" + std::to_string(setup.webPort()) +
                                                "/ws_authorization.cgi",
                                            30, Logger::Debug)
                                    ->body;
                return authorization.rfind(prefix, 0) == 0;
            },
            30s))
            << authorization;
        events = std::make_unique<WsTestClient>();
        ASSERT_TRUE(
            events->start("ws://127.0.0.1:" + std::to_string(setup.eventsPort()) + "/", "events",
                          {R"(send={"authorization":")" + authorization.substr(prefix.size(), 20) + R"("})", "drain"}));
        ASSERT_TRUE(events->waitFor("RECV", R"("state":"OK")")) << events->output();
    }
    // The events received from `fromNs` on that hold every one of `parts`
    // (a cached event sent at the connection counts from then).
    std::vector<WsTestClient::Line> eventsWith(const std::vector<std::string>& parts, int64_t fromNs) const {
        events->readOutput();
        std::vector<WsTestClient::Line> found;
        for (const WsTestClient::Line& line : events->lines()) {
            bool all = line.kind == "RECV" && line.timeNs >= fromNs;
            for (const std::string& part : parts)
                all = all && line.text.find(part) != std::string::npos;
            if (all)
                found.push_back(line);
        }
        return found;
    }
    static Clock::time_point timeOf(const WsTestClient::Line& line) {
        return Clock::time_point(std::chrono::nanoseconds(line.timeNs));
    }
    static int64_t nsOf(Clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    }
    // Switches to a camera (video or audio) that reached kestrova from
    // `fromNs` on (a failed switch is reported as an error, and moves no PTZ
    // camera).
    std::size_t switchesTo(const std::string& camera, int64_t fromNs) const {
        const std::string name = R"("stream_name":")" + camera + "\"";
        return eventsWith({R"("type":"StreamSwitchVideo")", name}, fromNs).size() +
               eventsWith({R"("type":"StreamSwitchAudio")", name}, fromNs).size();
    }

    static inline const std::string kOk = R"({"status": 200, "message": "OK")";
    // The media server's data watchdog closing the switcher.
    static inline const std::string kClosed = "close switcher";

    KestrovaSetup setup;
    std::map<std::string, std::unique_ptr<TestCamera>> cameras;
    std::map<std::string, std::unique_ptr<UnansweredAddress>> unanswered;
    std::unique_ptr<OutputWatch> watch;
    std::unique_ptr<WsTestClient> events;
    pid_t killed = 0;
    std::optional<Clock::time_point> restarted;
    // Cameras started again, until the media server plays them; when it
    // did (seen while polling).
    std::set<std::string> restarting;
    std::map<std::string, Clock::time_point> playedAgain;
};

struct FirstCameraCase {
    const char* name;
    Fault fault;
    Moment moment;
};

void PrintTo(const FirstCameraCase& test, std::ostream* out) {
    *out << test.name;
}
void PrintTo(Moment moment, std::ostream* out) {
    *out << (moment == Moment::ServerKilled ? "the media server killed" : "kestrova's start");
}

class OutputFirstCameraDown : public OutputSourcesDown, public testing::WithParamInterface<FirstCameraCase> {};

// The default playlist loops over cam1 and cam2, three seconds each; cam1 is
// down when the output is built. cam2 is on the output within 10 s of
// kestrova's start (or of the new media server's after a kill), and plays on;
// once cam1 is back it is in the rotation again within 30 s.
TEST_P(OutputFirstCameraDown, TheOtherCameraPlaysAndTheFirstComesBack) {
    const FirstCameraCase& test = GetParam();
    addCamera("cam1");
    addCamera("cam2");
    writeLocal("streams.txt", streamsOf({"cam1", "cam2"}));
    writeLocal("playlists.txt", loopsText({{"playlist0", {"cam1", "cam2"}}}));

    Clock::time_point down;
    if (test.moment == Moment::ServerKilled) {
        ASSERT_NO_FATAL_FAILURE(startProgram());
        ASSERT_TRUE(until([&] { return pictureOf("cam1", {}) && pictureOf("cam2", {}); }, 90s)) << setup.log();
        ASSERT_NO_FATAL_FAILURE(fail("cam1", test.fault));
        down = Clock::now();
        ASSERT_NO_FATAL_FAILURE(killServer());
    } else {
        ASSERT_NO_FATAL_FAILURE(fail("cam1", test.fault));
        down = Clock::now();
        ASSERT_NO_FATAL_FAILURE(startProgram());
    }
    const bool onAir = until([&] { return pictureOf("cam2", down).has_value(); }, 30s);
    const auto built = buildStart(test.moment, down);
    const double toOnAir = onAir ? secondsOf(*pictureOf("cam2", down) - built) : -1;
    std::printf("%s: cam2 on the output %.1f s after the %s (%.1f s after the fault)\n", test.name, toOnAir,
                test.moment == Moment::ServerKilled ? "new media server" : "start",
                onAir ? secondsOf(*pictureOf("cam2", down) - down) : -1);
    ASSERT_TRUE(onAir) << "not within 30 s";
    EXPECT_LE(toOnAir, 10.0);
    // It plays on, without cam1's pictures.
    const auto shown = *pictureOf("cam2", down);
    runFor(shown + 8s - Clock::now());
    EXPECT_LE(longestStall(shown, shown + 8s), 3s);
    EXPECT_EQ(framesOf("cam1", down, Clock::now()), 0u);

    ASSERT_NO_FATAL_FAILURE(resume("cam1", test.fault));
    const auto back = Clock::now();
    const bool rotates = until([&] { return pictureOf("cam1", back).has_value(); }, 60s);
    const double toRotation = rotates ? secondsOf(*pictureOf("cam1", back) - back) : -1;
    std::printf("%s: cam1 back in the rotation %.1f s after it resumed\n", test.name, toRotation);
    ASSERT_TRUE(rotates) << "not within 60 s";
    EXPECT_LE(toRotation, 30.0);
    // And the rotation goes on to cam2.
    const auto cam1Shown = *pictureOf("cam1", back);
    EXPECT_TRUE(until([&] { return pictureOf("cam2", cam1Shown).has_value(); }, 15s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFirstCameraDown,
    testing::Values(FirstCameraCase{"StoppedAtStart", Fault::Stopped, Moment::ProgramStart},
                    FirstCameraCase{"UnansweredAtStart", Fault::Unanswered, Moment::ProgramStart},
                    FirstCameraCase{"StoppedAtServerKill", Fault::Stopped, Moment::ServerKilled},
                    FirstCameraCase{"UnansweredAtServerKill", Fault::Unanswered, Moment::ServerKilled}),
    [](const testing::TestParamInfo<FirstCameraCase>& info) { return std::string(info.param.name); });

class OutputMasterAudioDown : public OutputSourcesDown, public testing::WithParamInterface<Moment> {};

// The master audio names cam3, the default playlist shows cam2; cam3 is
// stopped when the output is built. The output plays within 10 s (of the
// start, or of the new media server's) with the item's own audio (cam2's tone), and cam3's tone is back once it
// resumes.
TEST_P(OutputMasterAudioDown, TheItemsAudioPlaysUntilTheMasterIsBack) {
    addCamera("cam2");
    addCamera("cam3");
    writeLocal("streams.txt", streamsOf({"cam2", "cam3"}));
    writeLocal("playlists.txt", loopsText({{"playlist0", {"cam2"}}}));
    setParameter("kestrova.MasterAudio", R"({"type": "STREAM","stream_name": "cam3"})");
    const char* name = GetParam() == Moment::ServerKilled ? "AtServerKill" : "AtStart";

    Clock::time_point down;
    if (GetParam() == Moment::ServerKilled) {
        ASSERT_NO_FATAL_FAILURE(startProgram());
        ASSERT_TRUE(until([&] { return pictureOf("cam2", {}) && toneOf("cam3", {}); }, 90s)) << setup.log();
        ASSERT_NO_FATAL_FAILURE(fail("cam3", Fault::Stopped));
        down = Clock::now();
        ASSERT_NO_FATAL_FAILURE(killServer());
    } else {
        ASSERT_NO_FATAL_FAILURE(fail("cam3", Fault::Stopped));
        down = Clock::now();
        ASSERT_NO_FATAL_FAILURE(startProgram());
    }
    const bool plays = until([&] { return pictureOf("cam2", down) && toneOf("cam2", down); }, 30s);
    const auto playing = plays ? std::max(*pictureOf("cam2", down), *toneOf("cam2", down)) : Clock::time_point{};
    const double toPlay = plays ? secondsOf(playing - buildStart(GetParam(), down)) : -1;
    std::printf("%s: the output plays cam2's picture and tone %.1f s after the %s (%.1f s after the fault)\n", name,
                toPlay, GetParam() == Moment::ServerKilled ? "new media server" : "start",
                plays ? secondsOf(playing - down) : -1);
    ASSERT_TRUE(plays) << "not within 30 s";
    EXPECT_LE(toPlay, 10.0);

    ASSERT_NO_FATAL_FAILURE(resume("cam3", Fault::Stopped));
    const auto back = Clock::now();
    const bool master = until([&] { return toneOf("cam3", back).has_value(); }, 60s);
    const double toMaster = master ? secondsOf(*toneOf("cam3", back) - back) : -1;
    std::printf("%s: the master audio back %.1f s after its camera resumed\n", name, toMaster);
    ASSERT_TRUE(master) << "not within 60 s";
    EXPECT_LE(toMaster, 30.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputMasterAudioDown, testing::Values(Moment::ProgramStart, Moment::ServerKilled),
                         [](const testing::TestParamInfo<Moment>& info) {
                             return std::string(info.param == Moment::ServerKilled ? "AtServerKill" : "AtStart");
                         });

enum class SecondaryMoment { SetWithItsStream, AfterServerKill };
void PrintTo(SecondaryMoment moment, std::ostream* out) {
    *out << (moment == SecondaryMoment::AfterServerKill ? "AfterServerKill" : "SetWithItsStream");
}

class OutputSecondaryAudioJoins : public OutputSourcesDown, public testing::WithParamInterface<SecondaryMoment> {};

const std::string kSecondary = R"({"type": "STREAM","stream_name": "cam4","secondary_audio_level": 0.5})";
const std::string kLeftOut = "secondary audio stream \"cam4\" is not available";

// A secondary audio set together with its healthy stream (the stream still
// connecting when the setting reaches the media server), and the same after
// the media server was killed and the output built again: its tone is in
// the output's audio within 5 s, and it was never left out of the mix. cam4
// runs its media once before it listens, as a camera up for a while does:
// the test camera's own first start (its encoders loaded and set up) takes
// seconds on a loaded machine, and would count against the stream's wait.
TEST_P(OutputSecondaryAudioJoins, ItsToneIsInTheMixWithinFiveSeconds) {
    addCamera("cam1");
    addCamera("cam4", [](TestCameraOptions& options) { options.warmUp = true; });
    const bool killed = GetParam() == SecondaryMoment::AfterServerKill;
    writeLocal("streams.txt",
               streamsOf(killed ? std::vector<std::string>{"cam1", "cam4"} : std::vector<std::string>{"cam1"}));
    // One long item: the mix must not wait for the next item's start.
    writeLocal("playlists.txt", loopsText({{"playlist0", {"cam1"}}}, 100s));
    if (killed)
        setParameter("kestrova.SecondaryAudio", kSecondary);
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_TRUE(until([&] { return toneOf("cam1", {}) && (!killed || toneOf("cam4", {})); }, 90s)) << setup.log();

    const std::size_t logBefore = setup.log().size();
    Clock::time_point from;
    if (killed) {
        const auto killedAt = Clock::now();
        ASSERT_NO_FATAL_FAILURE(killServer());
        // From the rebuilt output's first sound.
        ASSERT_TRUE(until([&] { return toneOf("cam1", killedAt).has_value(); }, 60s)) << setup.log();
        from = *toneOf("cam1", killedAt);
    } else {
        const auto reply = Http::post("http://127.0.0.1:" + std::to_string(setup.webPort()) + "/streams.cgi?action=set",
                                      streamsOf({"cam1", "cam4"}), "application/json", "", 30);
        ASSERT_EQ(reply->body, R"({"status": 200, "message": "OK", "data": {}})");
        ASSERT_EQ(setup.parhandclientSet("kestrova.SecondaryAudio", kSecondary), 0);
        from = Clock::now();
    }
    const bool mixed = until([&] { return toneOf("cam4", from).has_value(); }, 30s);
    const double toMix = mixed ? secondsOf(*toneOf("cam4", from) - from) : -1;
    std::printf("%s: cam4's tone in the output %.1f s after %s\n", killed ? "AfterServerKill" : "SetWithItsStream",
                toMix, killed ? "the rebuilt output's first sound" : "the setting");
    EXPECT_TRUE(mixed) << "not within 30 s";
    EXPECT_LE(toMix, 5.0);
    EXPECT_EQ(countOf(setup.log().substr(logBefore), kLeftOut), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputSecondaryAudioJoins,
                         testing::Values(SecondaryMoment::SetWithItsStream, SecondaryMoment::AfterServerKill),
                         [](const testing::TestParamInfo<SecondaryMoment>& info) {
                             return testing::PrintToString(info.param);
                         });

enum class LoopCase { StoppedBeforeStart, FrozenWhileStreaming };
void PrintTo(LoopCase test, std::ostream* out) {
    *out << (test == LoopCase::StoppedBeforeStart ? "StoppedBeforeStart" : "FrozenWhileStreaming");
}

class OutputLoopOfStoppedCameras : public OutputSourcesDown, public testing::WithParamInterface<LoopCase> {};

// A looping playlist of two stopped cameras (cam2, cam3), switched to while
// cam1 plays; they were stopped before kestrova started (never ready), or
// froze while they streamed, 5 s before the switch. Over 30 s cam1 stays on
// the output, each stopped camera is reported lost at most once and no
// switch to either reaches kestrova's events (each would send its PTZ
// preset). When cam2 resumes, the playlist cuts to it.
TEST_P(OutputLoopOfStoppedCameras, TheHealthyCameraStaysOnAir) {
    addCamera("cam1");
    TestCamera& second = addCamera("cam2");
    TestCamera& third = addCamera("cam3");
    writeLocal("streams.txt", streamsOf({"cam1", "cam2", "cam3"}));
    writeLocal("playlists.txt", loopsText({{"playlist0", {"cam1"}}, {"lost", {"cam2", "cam3"}}}));
    if (GetParam() == LoopCase::StoppedBeforeStart) {
        ASSERT_NO_FATAL_FAILURE(fail("cam2", Fault::Stopped));
        ASSERT_NO_FATAL_FAILURE(fail("cam3", Fault::Stopped));
        ASSERT_NO_FATAL_FAILURE(startProgram());
        // Their streams are added, still connecting.
        ASSERT_TRUE(until(
            [&] {
                return pictureOf("cam1", {}) && serverStreams() == std::vector<std::string>{"cam1", "cam2", "cam3"};
            },
            90s))
            << testing::PrintToString(serverStreams()) << setup.log();
    } else {
        ASSERT_NO_FATAL_FAILURE(startProgram());
        // cam2 and cam3 stream to the media server.
        ASSERT_TRUE(until(
            [&] {
                return pictureOf("cam1", {}) && countOf(second.output(), "REQUEST PLAY") > 0 &&
                       countOf(third.output(), "REQUEST PLAY") > 0;
            },
            90s))
            << setup.log();
        ASSERT_NO_FATAL_FAILURE(fail("cam2", Fault::Stopped));
        ASSERT_NO_FATAL_FAILURE(fail("cam3", Fault::Stopped));
        // Silent for longer than the media server takes to find a camera lost.
        runFor(5s);
    }
    ASSERT_NO_FATAL_FAILURE(connectEvents());

    const std::size_t logBefore = setup.log().size();
    const int64_t switchedNs = steadyNowNs();
    const auto switched = Clock::now();
    ASSERT_EQ(web("/playlist_switch.cgi?playlist_name=lost"), kOk + R"(, "data": {}})");
    runFor(30s);
    const std::string log = setup.log().substr(logBefore);
    const auto end = switched + 30s;
    std::printf("%s: over 30 s lost warnings cam2 %u, cam3 %u; switches to them %zu, %zu; "
                "cam1 frames %zu, longest stall %.2f s\n",
                testing::PrintToString(GetParam()).c_str(), countOf(log, "video stream \"cam2\" is lost"),
                countOf(log, "video stream \"cam3\" is lost"), switchesTo("cam2", switchedNs),
                switchesTo("cam3", switchedNs), framesOf("cam1", switched, end),
                secondsOf(longestStall(switched, end)));
    EXPECT_LE(countOf(log, "video stream \"cam2\" is lost"), 1u);
    EXPECT_LE(countOf(log, "video stream \"cam3\" is lost"), 1u);
    EXPECT_EQ(switchesTo("cam2", switchedNs), 0u);
    EXPECT_EQ(switchesTo("cam3", switchedNs), 0u);
    // cam1 stays on the output: 750 frames in 30 s, room for a loaded machine.
    EXPECT_GE(framesOf("cam1", switched, end), 500u);
    EXPECT_EQ(framesOf("cam2", switched, end) + framesOf("cam3", switched, end), 0u);
    EXPECT_LE(longestStall(switched, end), 3s);

    ASSERT_NO_FATAL_FAILURE(resume("cam2", Fault::Stopped));
    const int64_t resumedNs = steadyNowNs();
    const auto resumed = Clock::now();
    const bool cut = until([&] { return switchesTo("cam2", resumedNs) > 0 && pictureOf("cam2", resumed); }, 60s);
    const double toCut = cut ? secondsOf(*pictureOf("cam2", resumed) - resumed) : -1;
    std::printf("%s: cam2 on the output %.1f s after it resumed\n", testing::PrintToString(GetParam()).c_str(), toCut);
    EXPECT_TRUE(cut);
    EXPECT_LE(toCut, 30.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputLoopOfStoppedCameras,
                         testing::Values(LoopCase::StoppedBeforeStart, LoopCase::FrozenWhileStreaming),
                         [](const testing::TestParamInfo<LoopCase>& info) {
                             return testing::PrintToString(info.param);
                         });

// A looping playlist of four cameras, three-second items; `faults` names
// how each camera is down at kestrova's start (none: healthy). Without
// `resumed`, the first healthy camera is switched to within 3.5 s of when
// it could first play (the later of the switcher's creation and its
// stream's readiness), however many cameras are down ahead of it: their
// 2 s waits run side by side. With `resumed`, all were down for a while (a
// power cut) and that one resumes: the same from its readiness (the cut
// that waited for it since the playlist's start goes on air then). Its
// picture is on the output within 10 s of the switch, or of its readiness. (Times from kestrova's start
// would count how long a loaded machine's test camera and player take to
// start; they are printed.)
struct AheadCase {
    const char* name;
    std::vector<std::optional<Fault>> faults;
    std::optional<std::size_t> resumed;
};

void PrintTo(const AheadCase& test, std::ostream* out) {
    *out << test.name;
}

class OutputCamerasDownAhead : public OutputSourcesDown, public testing::WithParamInterface<AheadCase> {};

TEST_P(OutputCamerasDownAhead, TheCameraThatCanPlayIsSwitchedToAtOnce) {
    const AheadCase& test = GetParam();
    const std::vector<std::string> names = {"cam1", "cam2", "cam3", "cam4"};
    for (const std::string& name : names)
        addCamera(name);
    writeLocal("streams.txt", streamsOf(names));
    writeLocal("playlists.txt", loopsText({{"playlist0", names}}));
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (test.faults[i])
            ASSERT_NO_FATAL_FAILURE(fail(names[i], *test.faults[i]));
        else if (expected.empty())
            expected = names[i];
    }
    const auto started = Clock::now();
    auto from = started;
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_NO_FATAL_FAILURE(connectEvents());
    if (test.resumed) {
        expected = names[*test.resumed];
        // The media server holds the four streams, and has tried them for
        // longer than its data watchdog's 5 s.
        ASSERT_TRUE(until([&] { return serverStreams() == names; }, 60s)) << testing::PrintToString(serverStreams());
        runFor(6s);
        ASSERT_NO_FATAL_FAILURE(resume(expected, *test.faults[*test.resumed]));
        from = Clock::now();
    }
    const std::size_t logBefore = test.resumed ? setup.log().size() : 0;
    const std::string camera = R"("stream_name":")" + expected + "\"";
    // The switches to it since kestrova's start: with all cameras down, the
    // cut to the first item is asked for at the playlist's start and waits
    // for its camera; when it resumes, that cut goes on air with no switch
    // told again (the next one comes as the looping playlist comes round to
    // it again, an item later).
    const auto switchTo = [&] { return eventsWith({R"("type":"StreamSwitchVideo")", camera}, 0); };
    const bool onAir = until([&] { return !switchTo().empty() && pictureOf(expected, from); }, 30s);
    const auto ready = eventsWith({R"("type":"StreamAvailable")", camera, R"("state":true)"}, nsOf(from));
    std::printf("%s: %s's stream ready %.1f s after %s, switched to %.1f s after, on the output %.1f s after "
                "(%.1f s after kestrova's start); switcher closed %u times\n",
                test.name, expected.c_str(), ready.empty() ? -1 : secondsOf(timeOf(ready[0]) - from),
                test.resumed ? "it resumed" : "kestrova's start",
                switchTo().empty() ? -1 : secondsOf(timeOf(switchTo()[0]) - from),
                onAir ? secondsOf(*pictureOf(expected, from) - from) : -1,
                onAir ? secondsOf(*pictureOf(expected, from) - started) : -1,
                countOf(setup.log().substr(logBefore), kClosed));
    ASSERT_TRUE(onAir) << "not within 30 s";
    ASSERT_FALSE(ready.empty());
    // The cut that put it on air: the last switch to it before its picture.
    const auto picture = *pictureOf(expected, from);
    auto switched = timeOf(switchTo()[0]);
    for (const WsTestClient::Line& line : switchTo())
        if (timeOf(line) <= picture)
            switched = timeOf(line);
    // The switcher it went to: made before the stream was ready, or after.
    Clock::time_point created = from;
    for (const WsTestClient::Line& line : eventsWith({R"("type":"SwitcherStart")"}, 0))
        if (timeOf(line) <= switched)
            created = std::max(created, timeOf(line));
    // A cut that waited for it counts from its readiness.
    const auto couldPlay = std::max(created, timeOf(ready[0]));
    const double toSwitch = secondsOf(switched - couldPlay);
    const double toPicture = secondsOf(picture - std::max(switched, couldPlay));
    std::printf("%s: switched %.2f s after it could be, picture %.2f s after the switch\n", test.name, toSwitch,
                toPicture);
    EXPECT_LE(toSwitch, 3.5);
    EXPECT_LE(toPicture, 10.0);
}

const auto kStopped = std::optional(Fault::Stopped);
const auto kUnanswered = std::optional(Fault::Unanswered);
const auto kKilled = std::optional(Fault::Killed);
const std::optional<Fault> kHealthy;

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputCamerasDownAhead,
    testing::Values(AheadCase{"ThreeStopped", {kStopped, kStopped, kStopped, kHealthy}, {}},
                    AheadCase{"ThreeUnanswered", {kUnanswered, kUnanswered, kUnanswered, kHealthy}, {}},
                    AheadCase{"ThreeDownEachItsWay", {kUnanswered, kKilled, kStopped, kHealthy}, {}},
                    AheadCase{"AllStoppedFirstResumes", {kStopped, kStopped, kStopped, kStopped}, 0},
                    AheadCase{"AllStoppedSecondResumes", {kStopped, kStopped, kStopped, kStopped}, 1},
                    AheadCase{"AllStoppedThirdResumes", {kStopped, kStopped, kStopped, kStopped}, 2},
                    AheadCase{"AllStoppedFourthResumes", {kStopped, kStopped, kStopped, kStopped}, 3}),
    [](const testing::TestParamInfo<AheadCase>& info) { return std::string(info.param.name); });

// The operator switches to "ptz", a looping playlist of long items; cam1
// goes down while it plays, and other cameras of "ptz" go down and come back
// around that, as the case's steps say. The first camera that can play after
// cam1's loss (`follows`) is switched to within 1 s of when it can be: the
// loss is found after 2 s of silence at the latest (a killed camera's at
// once), and a camera that comes back later is taken as it sends again (one
// started again: once the media server plays it). Its picture follows within
// 2 s of the switch and of when it could be switched to (a key frame each
// second, and asked for at the switch; 1 s of room for the player on a
// loaded machine). The switcher is never closed, the player's session goes
// on, and "ptz" stays the current playlist: the default (cam3) never comes
// back.
struct Step {
    const char* camera;
    Fault fault;
    bool back;                       // back from the fault (started again, continued), else down
    std::chrono::milliseconds after; // from the step before (a start ends when the camera listens)
};

struct LostCase {
    const char* name;
    std::vector<std::string> ptz;  // cameras of the items, 30 s each, or 1 s where named in `brief`
    std::vector<bool> brief;
    std::vector<Step> steps; // cam1 going down is one of them
    std::string follows;
    // Cameras of "ptz" that are never cut to from the first step on.
    std::vector<std::string> passedOver = {};
};

void PrintTo(const LostCase& test, std::ostream* out) {
    *out << test.name;
}

class OutputLostCameraWithAllItsItems : public OutputSourcesDown, public testing::WithParamInterface<LostCase> {};

TEST_P(OutputLostCameraWithAllItsItems, TheNextCameraThatCanPlayFollowsOnTheOperatorsPlaylist) {
    const LostCase& test = GetParam();
    std::set<std::string> names(test.ptz.begin(), test.ptz.end());
    names.insert("cam3");
    for (const std::string& name : names)
        addCamera(name);
    writeLocal("streams.txt", streamsOf({names.begin(), names.end()}));
    std::vector<Item> items;
    for (std::size_t i = 0; i < test.ptz.size(); ++i)
        items.push_back({test.ptz[i], test.ptz[i], i < test.brief.size() && test.brief[i] ? 1s : 30s});
    writeLocal("playlists.txt", playlistsOf({{"playlist0", {{"cam3", "cam3", 30s}}}, {"ptz", items}}));
    ASSERT_NO_FATAL_FAILURE(startProgram(kPatientPlayer));
    ASSERT_TRUE(until([&] { return pictureOf("cam3", {}).has_value(); }, 90s)) << setup.log();
    ASSERT_NO_FATAL_FAILURE(connectEvents());
    const auto switched = Clock::now();
    ASSERT_EQ(web("/playlist_switch.cgi?playlist_name=ptz"), kOk + R"(, "data": {}})");
    ASSERT_TRUE(until([&] { return pictureOf("cam1", switched).has_value(); }, 30s));
    // It plays for a while.
    runFor(*pictureOf("cam1", switched) + 1s - Clock::now());

    const std::size_t logBefore = setup.log().size();
    const std::size_t playerStarts = watch->starts();
    std::map<std::string, Clock::time_point> downAt;
    std::map<std::string, Clock::time_point> backAt;
    auto last = Clock::now();
    for (const Step& step : test.steps) {
        runFor(last + step.after - Clock::now());
        // Down as the fault begins, back once it is over.
        if (step.back) {
            ASSERT_NO_FATAL_FAILURE(resume(step.camera, step.fault));
            backAt[step.camera] = Clock::now();
        } else {
            downAt[step.camera] = Clock::now();
            ASSERT_NO_FATAL_FAILURE(fail(step.camera, step.fault));
        }
        last = Clock::now();
    }
    const auto down = downAt.at("cam1");
    const int64_t downNs = nsOf(down);
    const std::string& next = test.follows;
    const bool follows = until([&] { return pictureOf(next, down).has_value(); }, 30s);
    // Past the 5 s of the media server's data watchdog after the loss, and
    // the last camera back.
    runFor(std::max(down + kSilenceLimit + 6s, last + 6s) - Clock::now());
    const auto end = Clock::now();
    // When `next` could be taken: cam1's loss found, and `next` back (played
    // again by the media server when it was started again).
    auto could = down + kSilenceLimit;
    if (backAt.count(next))
        could = std::max(could, playedAgain.count(next) ? playedAgain.at(next) : backAt.at(next));
    const std::string log = setup.log().substr(logBefore);
    const auto nextSwitches = eventsWith({R"("type":"StreamSwitchVideo")", R"("stream_name":")" + next + "\""}, downNs);
    std::vector<std::string> videoSwitches;
    for (const WsTestClient::Line& line : eventsWith({R"("type":"StreamSwitchVideo")"}, downNs))
        videoSwitches.push_back(line.text);
    const auto ofPtz = eventsWith({R"("type":"StreamSwitchVideo")", R"("playlist_name":"ptz")"}, downNs);
    const double toSwitch = nextSwitches.empty() ? -1 : secondsOf(timeOf(nextSwitches[0]) - could);
    const auto shown = follows ? *pictureOf(next, down) : end;
    const auto sinceDown = [&](const std::map<std::string, Clock::time_point>& times) {
        return times.count(next) ? secondsOf(times.at(next) - down) : -1;
    };
    std::printf("%s: %s back %.2f s, played again %.2f s after cam1 went down\n", test.name, next.c_str(),
                sinceDown(backAt), sinceDown(playedAgain));
    std::printf("%s: %s could follow %.2f s after cam1 went down, switched to %.2f s after that, on the output "
                "%.2f s after the switch (%.2f s after cam1 went down); switcher closed %u times; player starts %zu; "
                "video switches %zu, of \"ptz\" %zu; cam3 frames %zu; longest stall after %s's picture %.2f s\n",
                test.name, next.c_str(), secondsOf(could - down), toSwitch,
                nextSwitches.empty() || !follows ? -1 : secondsOf(shown - timeOf(nextSwitches[0])),
                follows ? secondsOf(shown - down) : -1, countOf(log, kClosed), watch->starts() - playerStarts,
                videoSwitches.size(), ofPtz.size(), framesOf("cam3", down, end), next.c_str(),
                secondsOf(longestStall(shown, end)));
    ASSERT_TRUE(follows) << "not within 30 s";
    ASSERT_FALSE(nextSwitches.empty());
    EXPECT_LE(toSwitch, 1.0);
    EXPECT_LE(secondsOf(shown - timeOf(nextSwitches[0])), 2.0);
    EXPECT_LE(shown - could, 2s);
    EXPECT_EQ(countOf(log, kClosed), 0u);
    EXPECT_EQ(watch->starts(), playerStarts) << watch->errors();
    // While the other cameras play, one follows at once.
    if (downAt.size() == 1) {
        EXPECT_EQ(countOf(log, "no other stream of the playlist can follow"), 0u);
    }
    EXPECT_EQ(ofPtz.size(), videoSwitches.size()) << testing::PrintToString(videoSwitches);
    EXPECT_EQ(framesOf("cam3", down, end), 0u);
    const auto firstStep = std::min_element(downAt.begin(), downAt.end(), [](const auto& a, const auto& b) {
                               return a.second < b.second;
                           })->second;
    for (const std::string& camera : test.passedOver) {
        EXPECT_EQ(eventsWith({R"("type":"StreamSwitchVideo")", R"("stream_name":")" + camera + "\""}, nsOf(firstStep))
                      .size(),
                  0u)
            << camera << " was cut to";
        EXPECT_EQ(framesOf(camera, firstStep, end), 0u) << camera << " was on the output";
    }
    // It plays on: 25 frames a second, room for a loaded machine.
    EXPECT_LE(longestStall(shown, end), 3s);
    EXPECT_GE(framesOf(next, shown, end), static_cast<std::size_t>(secondsOf(end - shown) * 16));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputLostCameraWithAllItsItems,
    testing::Values(
        LostCase{"StoppedOnItsFirstItem", {"cam1", "cam1", "cam2"}, {}, {{"cam1", Fault::Stopped, false, 0ms}}, "cam2"},
        LostCase{"KilledOnItsFirstItem", {"cam1", "cam1", "cam2"}, {}, {{"cam1", Fault::Killed, false, 0ms}}, "cam2"},
        // The playlist goes round to its first item.
        LostCase{"StoppedBeforeTheLoopsEnd",
                 {"cam2", "cam1", "cam1"},
                 {true},
                 {{"cam1", Fault::Stopped, false, 0ms}},
                 "cam2"},
        // cam2 was killed, is started again 4 s later, and cam1 dies just
        // after: cam2 connects again meanwhile.
        LostCase{"TheNextStartedAgainJustBefore",
                 {"cam1", "cam2"},
                 {},
                 {{"cam2", Fault::Killed, false, 0ms},
                  {"cam2", Fault::Killed, true, 4000ms},
                  {"cam1", Fault::Killed, false, 200ms}},
                 "cam2"},
        // cam1's video stops while its session and its audio go on: only
        // its video shows that it sends pictures.
        LostCase{"VideoStoppedItsAudioGoingOn",
                 {"cam1", "cam2"},
                 {},
                 {{"cam1", Fault::VideoStopped, false, 0ms}},
                 "cam2"},
        // cam2 sends only its audio when cam1 dies: it is passed over.
        LostCase{"TheNextSendsOnlyAudio",
                 {"cam1", "cam2", "cam4"},
                 {},
                 {{"cam2", Fault::VideoStopped, false, 0ms}, {"cam1", Fault::Killed, false, 3000ms}},
                 "cam4",
                 {"cam2"}},
        // Every camera of the playlist froze with its connection open (a
        // power cut to a switch); one goes on 20 s later. The output kept
        // its last picture meanwhile, as for cameras whose connections
        // were reset.
        LostCase{"AllFrozenOneContinuedLater",
                 {"cam1", "cam2"},
                 {},
                 {{"cam2", Fault::Stopped, false, 0ms},
                  {"cam1", Fault::Stopped, false, 0ms},
                  {"cam2", Fault::Stopped, true, 20000ms}},
                 "cam2"},
        // cam2 froze 2 s before cam1 dies and goes on 0.5 s after.
        LostCase{"TheNextContinuedJustAfter",
                 {"cam1", "cam2"},
                 {},
                 {{"cam2", Fault::Stopped, false, 0ms},
                  {"cam1", Fault::Killed, false, 2000ms},
                  {"cam2", Fault::Stopped, true, 500ms}},
                 "cam2"},
        // All are down when cam1's loss is found (cam2 killed, cam4 stopped
        // 2 s before cam1 dies); after it they come back in another order:
        // cam4 goes on first, the playlist passing over cam2, which is
        // started again later, and then cam1.
        LostCase{"AllDownTheLastBackFirst",
                 {"cam1", "cam2", "cam4"},
                 {},
                 {{"cam2", Fault::Killed, false, 0ms},
                  {"cam4", Fault::Stopped, false, 0ms},
                  {"cam1", Fault::Killed, false, 2000ms},
                  {"cam4", Fault::Stopped, true, 3000ms},
                  {"cam2", Fault::Killed, true, 1500ms},
                  {"cam1", Fault::Killed, true, 500ms}},
                 "cam4"}),
    [](const testing::TestParamInfo<LostCase>& info) { return std::string(info.param.name); });

// The default playlist's one long item shows cam2 with cam4's audio (its
// own, not the master audio); cam4 is down when the output is built, at
// kestrova's start or after its media server was killed. cam2's picture is
// on the output within 10 s of when it could first play (the later of the
// switcher's creation and cam2's stream's readiness, so that a loaded
// machine's slow start does not count; the times from kestrova's start or
// the new media server's are printed), and cam4's tone joins within 5 s of
// its stream being ready again.
struct ItemAudioCase {
    const char* name;
    Fault fault;
    Moment moment;
};

void PrintTo(const ItemAudioCase& test, std::ostream* out) {
    *out << test.name;
}

class OutputItemAudioDown : public OutputSourcesDown, public testing::WithParamInterface<ItemAudioCase> {};

TEST_P(OutputItemAudioDown, ThePicturePlaysAndTheAudioJoinsWhenItsCameraSends) {
    const ItemAudioCase& test = GetParam();
    addCamera("cam2");
    addCamera("cam4");
    writeLocal("streams.txt", streamsOf({"cam2", "cam4"}));
    writeLocal("playlists.txt", playlistsOf({{"playlist0", {{"cam2", "cam4", 100s}}}}));

    Clock::time_point down;
    if (test.moment == Moment::ServerKilled) {
        ASSERT_NO_FATAL_FAILURE(startProgram());
        ASSERT_NO_FATAL_FAILURE(connectEvents());
        ASSERT_TRUE(until([&] { return pictureOf("cam2", {}) && toneOf("cam4", {}); }, 90s)) << setup.log();
        ASSERT_NO_FATAL_FAILURE(fail("cam4", test.fault));
        down = Clock::now();
        ASSERT_NO_FATAL_FAILURE(killServer());
    } else {
        ASSERT_NO_FATAL_FAILURE(fail("cam4", test.fault));
        down = Clock::now();
        ASSERT_NO_FATAL_FAILURE(startProgram());
        ASSERT_NO_FATAL_FAILURE(connectEvents());
    }
    // The first event of a kind from `from` on (a cached one counts from
    // the connection, later than it was sent).
    const auto firstEvent = [&](const std::vector<std::string>& parts, Clock::time_point from) {
        const auto found = eventsWith(parts, nsOf(from));
        return found.empty() ? std::nullopt : std::optional(timeOf(found[0]));
    };
    const auto ready = [&](const std::string& camera, Clock::time_point from) {
        return firstEvent({R"("type":"StreamAvailable")", R"("stream_name":")" + camera + "\"", R"("state":true)"},
                          from);
    };
    const bool plays = until([&] { return pictureOf("cam2", down).has_value(); }, 30s);
    const auto created = firstEvent({R"("type":"SwitcherStart")"}, down);
    const auto couldPlay = std::max(created.value_or(down), ready("cam2", down).value_or(down));
    const double toPlay = plays ? secondsOf(*pictureOf("cam2", down) - couldPlay) : -1;
    std::printf("%s: cam2's picture on the output %.1f s after it could play (%.1f s after the %s, %.1f s after the "
                "fault)\n",
                test.name, toPlay, plays ? secondsOf(*pictureOf("cam2", down) - buildStart(test.moment, down)) : -1,
                test.moment == Moment::ServerKilled ? "new media server" : "start",
                plays ? secondsOf(*pictureOf("cam2", down) - down) : -1);
    ASSERT_TRUE(plays) << "not within 30 s";
    EXPECT_LE(toPlay, 10.0);

    ASSERT_NO_FATAL_FAILURE(resume("cam4", test.fault));
    const auto back = Clock::now();
    const bool joins = until([&] { return toneOf("cam4", back).has_value(); }, 30s);
    const auto sends = std::max(back, ready("cam4", back).value_or(back));
    const double toJoin = joins ? secondsOf(*toneOf("cam4", back) - sends) : -1;
    std::printf("%s: cam4's tone in the output %.1f s after its stream was ready again (%.1f s after its camera "
                "resumed)\n",
                test.name, toJoin, joins ? secondsOf(*toneOf("cam4", back) - back) : -1);
    ASSERT_TRUE(joins) << "not within 30 s";
    EXPECT_LE(toJoin, 5.0);
    // The picture played on meanwhile.
    EXPECT_LE(longestStall(*pictureOf("cam2", down), Clock::now()), 3s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputItemAudioDown,
    testing::Values(ItemAudioCase{"StoppedAtStart", Fault::Stopped, Moment::ProgramStart},
                    ItemAudioCase{"StoppedAtServerKill", Fault::Stopped, Moment::ServerKilled},
                    ItemAudioCase{"UnansweredAtStart", Fault::Unanswered, Moment::ProgramStart}),
    [](const testing::TestParamInfo<ItemAudioCase>& info) { return std::string(info.param.name); });

// The item shows cam2, whose stream carries no audio, with cam4's audio; the
// silence clip was made through the web API. cam4 is stopped while the item
// plays, and is down when the output is built again after a kill of the
// media server: each time the switcher's default audio, the silence clip,
// stands in, so the picture plays on (no switcher closed for want of audio)
// and is back within 10 s of the new media server; cam4's tone joins once it
// sends again.
TEST_F(OutputSourcesDown, TheSilenceClipStandsInForAnItemsAudioThatIsDown) {
    addCamera("cam2");
    addCamera("cam4");
    writeLocal("streams.txt", outputWorker::streamsText({{"cam2", cameras.at("cam2")->port(), "video", ""},
                                                         {"cam4", cameras.at("cam4")->port(), "av", ""}}));
    writeLocal("playlists.txt", playlistsOf({{"playlist0", {{"cam2", "cam4", 100s}}}}));
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_TRUE(until([&] { return pictureOf("cam2", {}) && toneOf("cam4", {}); }, 90s)) << setup.log();
    ASSERT_EQ(web("/generate_silence.cgi?sample_rate=48000&channels=mono"), kOk + R"(, "data": {}})") << setup.log();

    ASSERT_NO_FATAL_FAILURE(fail("cam4", Fault::Stopped));
    const auto down = Clock::now();
    const std::size_t logBefore = setup.log().size();
    runFor(8s);
    const std::string stopped = setup.log().substr(logBefore);
    EXPECT_EQ(countOf(stopped, kClosed), 0u) << stopped;
    EXPECT_LE(longestStall(down, Clock::now()), 3s) << stopped;

    ASSERT_NO_FATAL_FAILURE(killServer());
    const auto killedAt = Clock::now();
    const bool plays = until([&] { return pictureOf("cam2", killedAt).has_value(); }, 30s);
    std::printf("cam2's picture on the output %.1f s after the new media server\n",
                plays ? secondsOf(*pictureOf("cam2", killedAt) - buildStart(Moment::ServerKilled, killedAt)) : -1);
    ASSERT_TRUE(plays) << "not within 30 s";
    EXPECT_LE(*pictureOf("cam2", killedAt) - buildStart(Moment::ServerKilled, killedAt), 10s);

    ASSERT_NO_FATAL_FAILURE(resume("cam4", Fault::Stopped));
    const auto back = Clock::now();
    EXPECT_TRUE(until([&] { return toneOf("cam4", back).has_value(); }, 30s));
}

// The cut that waits: cam1 plays on a playlist of its own; the operator
// switches to "next", whose first camera, cam2, sends a key frame only every
// so often and refuses key-frame requests (451), so that the cut to it
// waits for its key frame. 1 s after the switch, while the cut waits, a
// camera goes down: cam2 (killed, or stopped: silent, and its session ended
// later by the media server), with cam3 behind it taking no connection (and
// cam4, where named, stopped); or cam1, on air, with cam3 healthy. The
// output plays on what can play (`follows`): cam1 at once; or, when cam1
// went, cam3 once the wait for cam2's key frame has run out. Its pictures
// never stop for more than 3 s, the switcher is never closed and the
// player's session goes on.
struct PendingCutCase {
    const char* name;
    std::string lost;              // the camera that goes down
    Fault fault;                   // how
    std::vector<std::string> next; // the cameras of "next", 30 s each
    bool loops;
    std::set<std::string> down;     // of "next", down from the start
    std::chrono::seconds keyFrames; // cam2's key-frame interval
    std::string follows;
    std::chrono::seconds within; // of the fault, for its first picture
};

void PrintTo(const PendingCutCase& test, std::ostream* out) {
    *out << test.name;
}

class OutputPendingCutLost : public OutputSourcesDown, public testing::WithParamInterface<PendingCutCase> {
protected:
    // The media server gives up a camera's session that sent nothing.
    static inline const std::string kSessionTimeout = "rtspClient - connection timeout";
};

TEST_P(OutputPendingCutLost, TheOutputPlaysOnWhatPlays) {
    const PendingCutCase& test = GetParam();
    addCamera("cam1");
    TestCamera& second = addCamera("cam2", [&](TestCameraOptions& options) {
        options.gop = options.fps * static_cast<int>(test.keyFrames.count());
        options.refuseRenew = true;
        options.sayKeyFrames = true;
    });
    std::vector<std::string> names = {"cam1"};
    for (const std::string& name : test.next) {
        if (name != "cam2")
            addCamera(name);
        names.push_back(name);
    }
    writeLocal("streams.txt", streamsOf(names));
    std::vector<Item> items;
    for (const std::string& name : test.next)
        items.push_back({name, name, 30s});
    writeLocal("playlists.txt", playlistsOf({{"playlist0", {{"cam1", "cam1", 100s}}}, {"next", items}},
                                            test.loops ? std::set<std::string>{} : std::set<std::string>{"next"}));
    if (test.down.count("cam3")) {
        ASSERT_NO_FATAL_FAILURE(fail("cam3", Fault::Unanswered));
    }
    if (test.down.count("cam4")) {
        ASSERT_NO_FATAL_FAILURE(fail("cam4", Fault::Stopped));
    }
    ASSERT_NO_FATAL_FAILURE(startProgram(kPatientPlayer));
    ASSERT_TRUE(until([&] { return pictureOf("cam1", {}) && countOf(second.output(), "REQUEST PLAY") > 0; }, 90s))
        << setup.log();
    ASSERT_NO_FATAL_FAILURE(connectEvents());
    // Just after one of cam2's key frames (the next is far away), once it
    // has surely reached the media server.
    const unsigned keyFrames = countOf(second.output(), "KEY-FRAME");
    ASSERT_TRUE(until([&] { return countOf(second.output(), "KEY-FRAME") > keyFrames; }, test.keyFrames + 10s))
        << second.output();
    runFor(1s);

    const std::size_t logBefore = setup.log().size();
    const std::size_t playerStarts = watch->starts();
    const auto switched = Clock::now();
    ASSERT_EQ(web("/playlist_switch.cgi?playlist_name=next"), kOk + R"(, "data": {}})");
    runFor(switched + 1s - Clock::now());
    // The cut still waits.
    ASSERT_EQ(framesOf("cam2", switched, Clock::now()), 0u);
    ASSERT_NO_FATAL_FAILURE(fail(test.lost, test.fault));
    const auto down = Clock::now();
    const bool follows = until([&] { return pictureOf(test.follows, down).has_value(); }, kKeyFrameWait + 15s);
    const auto shown = follows ? *pictureOf(test.follows, down) : Clock::now();
    // Past the 2 s of silence that make the camera lost and the 5 s of the
    // media server's data watchdog after it, and after the first picture. A
    // stopped camera's session ends later, at the media server's keep-alive
    // (30 to 60 s): past that too.
    runFor(std::max(down + 15s, shown + 8s) - Clock::now());
    if (test.fault == Fault::Stopped) {
        EXPECT_TRUE(until([&] { return countOf(setup.log().substr(logBefore), kSessionTimeout) > 0; }, 70s));
        runFor(8s);
    }
    const auto end = Clock::now();
    const std::string log = setup.log().substr(logBefore);
    std::printf("%s: %s on the output %.2f s after %s went down; longest stall before %.2f s, after its picture "
                "%.2f s; cam1 frames %zu, cam2 frames %zu, %s frames %zu; switcher closed %u times, player starts "
                "%zu; %s lost %u times\n",
                test.name, test.follows.c_str(), follows ? secondsOf(shown - down) : -1, test.lost.c_str(),
                secondsOf(longestStall(switched, down)), secondsOf(longestStall(shown, end)),
                framesOf("cam1", switched, end), framesOf("cam2", switched, end), test.follows.c_str(),
                framesOf(test.follows, shown, end), countOf(log, kClosed), watch->starts() - playerStarts,
                test.lost.c_str(), countOf(log, "video stream \"" + test.lost + "\" is lost"));
    ASSERT_TRUE(follows) << "not within " << (kKeyFrameWait + 15s).count() << " s";
    EXPECT_LE(shown - down, test.within);
    EXPECT_LE(longestStall(switched, down), 3s);
    EXPECT_LE(longestStall(shown, end), 3s);
    EXPECT_EQ(countOf(log, kClosed), 0u);
    EXPECT_EQ(watch->starts(), playerStarts) << watch->errors();
    // It plays on: 25 frames a second, room for a loaded machine.
    EXPECT_GE(framesOf(test.follows, shown, end), static_cast<std::size_t>(secondsOf(end - shown) * 16));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputPendingCutLost,
    testing::Values(
        PendingCutCase{
            "KilledBeforeADeafCamera", "cam2", Fault::Killed, {"cam2", "cam3"}, false, {"cam3"}, 20s, "cam1", 3s},
        PendingCutCase{
            "StoppedBeforeADeafCamera", "cam2", Fault::Stopped, {"cam2", "cam3"}, false, {"cam3"}, 20s, "cam1", 3s},
        // The playlist comes round to cam2 again.
        PendingCutCase{"KilledInALoopOfCamerasDown",
                       "cam2",
                       Fault::Killed,
                       {"cam2", "cam3", "cam4"},
                       true,
                       {"cam3", "cam4"},
                       20s,
                       "cam1",
                       3s},
        // cam2's next key frame comes 39 s after the switch, long after the
        // wait for it runs out.
        PendingCutCase{"OnAirKilledWhileTheCutWaitsInVain",
                       "cam1",
                       Fault::Killed,
                       {"cam2", "cam3"},
                       false,
                       {},
                       40s,
                       "cam3",
                       kKeyFrameWait + 3s}),
    [](const testing::TestParamInfo<PendingCutCase>& info) { return std::string(info.param.name); });

// The operator's queue behind a playlist that does not loop: the operator
// switches to "op" (cam1 for 3 s, then cam2 for long), and once cam2 plays,
// cam4, the one camera of the looping "nxt", goes down (`fault`); "nxt" is
// queued (answered 200) and cam2 dies. "nxt" cannot start: it is kept, and
// "op" waits on what can play, a picture of cam1 within 4 s of cam2's death.
// cam4 comes back 6 s after that death, and "nxt" starts on it: its
// picture within 8 s of its return (a restarted camera's: of when it
// listens again). The switcher is never closed, the player keeps its
// session, and the default playlist (cam3) never comes back.
struct QueuedCase {
    const char* name;
    Fault fault; // cam4's
};

void PrintTo(const QueuedCase& test, std::ostream* out) {
    *out << test.name;
}

class OutputQueuedPlaylistWaits : public OutputSourcesDown, public testing::WithParamInterface<QueuedCase> {};

TEST_P(OutputQueuedPlaylistWaits, TheQueuedPlaylistStartsWhenItsCameraIsBack) {
    const QueuedCase& test = GetParam();
    for (const char* name : {"cam1", "cam2", "cam3", "cam4"})
        addCamera(name);
    writeLocal("streams.txt", streamsOf({"cam1", "cam2", "cam3", "cam4"}));
    writeLocal("playlists.txt", playlistsOf({{"playlist0", {{"cam3", "cam3", 100s}}},
                                             {"op", {{"cam1", "cam1", 3s}, {"cam2", "cam2", 100s}}},
                                             {"nxt", {{"cam4", "cam4", 100s}}}},
                                            {"op"}));
    ASSERT_NO_FATAL_FAILURE(startProgram(kPatientPlayer));
    ASSERT_TRUE(until([&] { return pictureOf("cam3", {}).has_value(); }, 90s)) << setup.log();
    ASSERT_NO_FATAL_FAILURE(connectEvents());
    const auto switched = Clock::now();
    ASSERT_EQ(web("/playlist_switch.cgi?playlist_name=op"), kOk + R"(, "data": {}})");
    ASSERT_TRUE(until([&] { return pictureOf("cam2", switched).has_value(); }, 30s)) << setup.log();
    runFor(1s);

    const std::size_t logBefore = setup.log().size();
    const std::size_t playerStarts = watch->starts();
    ASSERT_NO_FATAL_FAILURE(fail("cam4", test.fault));
    runFor(3s);
    ASSERT_EQ(web("/playlist_queue_push.cgi?playlist_name=nxt"), kOk + R"(, "data": {}})");
    runFor(1s);
    ASSERT_NO_FATAL_FAILURE(fail("cam2", Fault::Killed));
    const auto down = Clock::now();
    const bool waits = until([&] { return pictureOf("cam1", down).has_value(); }, 15s);
    runFor(down + 6s - Clock::now());
    ASSERT_NO_FATAL_FAILURE(resume("cam4", test.fault));
    const auto back = Clock::now();
    const bool starts = until([&] { return pictureOf("cam4", back).has_value(); }, 30s);
    const auto shown = starts ? *pictureOf("cam4", back) : Clock::now();
    runFor(shown + 5s - Clock::now());
    const auto end = Clock::now();
    const std::string log = setup.log().substr(logBefore);
    std::printf("%s: cam1 on the output %.2f s after cam2's death; cam4 %.2f s after it was back; switcher closed %u "
                "times, player starts %zu; cam3 frames %zu; longest stall after cam4's picture %.2f s\n",
                test.name, waits ? secondsOf(*pictureOf("cam1", down) - down) : -1,
                starts ? secondsOf(shown - back) : -1, countOf(log, kClosed), watch->starts() - playerStarts,
                framesOf("cam3", down, end), secondsOf(longestStall(shown, end)));
    EXPECT_TRUE(waits) << "no picture of cam1 within 15 s";
    if (waits) {
        EXPECT_LE(*pictureOf("cam1", down) - down, 4s);
    }
    ASSERT_TRUE(starts) << "not within 30 s";
    EXPECT_LE(shown - back, 8s);
    EXPECT_EQ(countOf(log, kClosed), 0u);
    EXPECT_EQ(watch->starts(), playerStarts) << watch->errors();
    EXPECT_EQ(framesOf("cam3", down, end), 0u);
    EXPECT_LE(longestStall(shown, end), 3s);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputQueuedPlaylistWaits,
                         testing::Values(QueuedCase{"ItsCameraKilled", Fault::Killed},
                                         QueuedCase{"ItsCameraFrozen", Fault::Stopped}),
                         [](const testing::TestParamInfo<QueuedCase>& info) { return std::string(info.param.name); });

// Every camera of the default playlist (cam1, cam2, looping, long items)
// dies and stays down for longer than the longest pause; cam2 is started
// again 75 s later. The output closes once at most in the whole outage
// (the pause's end): an output built again while none of its cameras can
// play waits for them. cam2 is on the output within 4 s of when it listens
// again; it runs its media once before it listens, as a camera up for a
// while does: its own first start on a loaded machine is not the program's.
TEST_F(OutputSourcesDown, AfterALongOutageTheFirstCameraBackPlaysAtOnce) {
    addCamera("cam1");
    addCamera("cam2", [](TestCameraOptions& options) { options.warmUp = true; });
    writeLocal("streams.txt", streamsOf({"cam1", "cam2"}));
    writeLocal("playlists.txt", loopsText({{"playlist0", {"cam1", "cam2"}}}, 30s));
    ASSERT_NO_FATAL_FAILURE(startProgram(kPatientPlayer));
    ASSERT_TRUE(until([&] { return pictureOf("cam1", {}).has_value(); }, 90s)) << setup.log();

    const std::size_t logBefore = setup.log().size();
    ASSERT_NO_FATAL_FAILURE(fail("cam1", Fault::Killed));
    ASSERT_NO_FATAL_FAILURE(fail("cam2", Fault::Killed));
    const auto down = Clock::now();
    runFor(down + 75s - Clock::now());
    ASSERT_NO_FATAL_FAILURE(resume("cam2", Fault::Killed));
    const auto back = Clock::now();
    const bool onAir = until([&] { return pictureOf("cam2", back).has_value(); }, 30s);
    const std::string log = setup.log().substr(logBefore);
    std::printf("cam2 on the output %.2f s after it listened again, 75 s after every camera died; switcher closed "
                "%u times, player starts %zu\n",
                onAir ? secondsOf(*pictureOf("cam2", back) - back) : -1, countOf(log, kClosed), watch->starts());
    ASSERT_TRUE(onAir) << "not within 30 s";
    EXPECT_LE(*pictureOf("cam2", back) - back, 4s);
    EXPECT_LE(countOf(log, kClosed), 1u) << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
}

// Cameras power up in the wrong order: at kestrova's start cam1, the first
// camera of the looping default playlist, is hung (its port takes
// connections, nobody answers: SIGSTOP) and cam2 is off; cam2 is started
// 10 s after kestrova answers. cam2 is on the output within 6 s of its
// start, and no switcher is closed meanwhile.
TEST_F(OutputSourcesDown, CamerasPoweredUpInTheWrongOrderTheFirstThatCanPlayIsOnAir) {
    addCamera("cam1");
    addCamera("cam2");
    writeLocal("streams.txt", streamsOf({"cam1", "cam2"}));
    writeLocal("playlists.txt", loopsText({{"playlist0", {"cam1", "cam2"}}}, 30s));
    ASSERT_NO_FATAL_FAILURE(fail("cam1", Fault::Stopped));
    ASSERT_NO_FATAL_FAILURE(fail("cam2", Fault::Killed));
    ASSERT_NO_FATAL_FAILURE(startProgram(kPatientPlayer));
    ASSERT_NO_FATAL_FAILURE(connectEvents());
    const auto answers = Clock::now();
    runFor(answers + 10s - Clock::now());
    ASSERT_NO_FATAL_FAILURE(resume("cam2", Fault::Killed));
    const auto back = Clock::now();
    const bool onAir = until([&] { return pictureOf("cam2", back).has_value(); }, 30s);
    const std::string log = setup.log();
    std::printf("cam2 on the output %.2f s after it was started, %.2f s after kestrova answered; switcher closed %u "
                "times; player starts %zu\n",
                onAir ? secondsOf(*pictureOf("cam2", back) - back) : -1,
                onAir ? secondsOf(*pictureOf("cam2", back) - answers) : -1, countOf(log, kClosed), watch->starts());
    ASSERT_TRUE(onAir) << "not within 30 s";
    EXPECT_LE(*pictureOf("cam2", back) - back, 6s);
    EXPECT_EQ(countOf(log, kClosed), 0u);
}

// The default playlist loops over cam1 and cam2; the operator queues
// playlists behind it (playlist_queue_push.cgi), of which "nxt" [cam3] is
// healthy; then cam1 and cam2 are killed. cam3 is on the output within 5 s
// of the loss of the playlist's last camera, no switcher is closed and the
// player keeps its session; the queued playlists ahead of "nxt" whose
// cameras are down stay queued, in their order.
struct QueueBehindCase {
    const char* name;
    std::vector<std::string> queue;
    std::vector<std::string> staysQueued;
};

void PrintTo(const QueueBehindCase& test, std::ostream* out) {
    *out << test.name;
}

class OutputQueueBehindADeadLoop : public OutputSourcesDown, public testing::WithParamInterface<QueueBehindCase> {};

TEST_P(OutputQueueBehindADeadLoop, TheFirstQueuedPlaylistThatCanStartPlays) {
    const QueueBehindCase& test = GetParam();
    for (const char* name : {"cam1", "cam2", "cam3", "cam4"})
        addCamera(name);
    writeLocal("streams.txt", streamsOf({"cam1", "cam2", "cam3", "cam4"}));
    writeLocal("playlists.txt", loopsText({{"playlist0", {"cam1", "cam2"}}, {"dead", {"cam4"}}, {"nxt", {"cam3"}}}));
    ASSERT_NO_FATAL_FAILURE(startProgram(kPatientPlayer));
    ASSERT_TRUE(until([&] { return pictureOf("cam1", {}).has_value(); }, 90s)) << setup.log();
    ASSERT_NO_FATAL_FAILURE(connectEvents());
    // "dead"'s camera is down before it is queued.
    ASSERT_NO_FATAL_FAILURE(fail("cam4", Fault::Killed));
    runFor(1s);
    for (const std::string& playlist : test.queue)
        ASSERT_EQ(web("/playlist_queue_push.cgi?playlist_name=" + playlist), kOk + R"(, "data": {}})");
    runFor(1s);

    const std::size_t logBefore = setup.log().size();
    const std::size_t playerStarts = watch->starts();
    ASSERT_NO_FATAL_FAILURE(fail("cam1", Fault::Killed));
    ASSERT_NO_FATAL_FAILURE(fail("cam2", Fault::Killed));
    const auto down = Clock::now();
    const bool plays = until([&] { return pictureOf("cam3", down).has_value(); }, 30s);
    const auto shown = plays ? *pictureOf("cam3", down) : Clock::now();
    runFor(std::max(shown, down + kSilenceLimit) + 6s - Clock::now());
    const auto end = Clock::now();
    const std::string queue = web("/playlist_queue_list.cgi");
    const std::string log = setup.log().substr(logBefore);
    std::printf("%s: cam3 on the output %.2f s after the playlist's last camera died; switcher closed %u times, "
                "player starts %zu; longest stall after cam3's picture %.2f s; queue %s\n",
                test.name, plays ? secondsOf(shown - down) : -1, countOf(log, kClosed), watch->starts() - playerStarts,
                secondsOf(longestStall(shown, end)), queue.c_str());
    ASSERT_TRUE(plays) << "not within 30 s";
    EXPECT_LE(shown - down, 5s);
    EXPECT_EQ(countOf(log, kClosed), 0u);
    EXPECT_EQ(watch->starts(), playerStarts) << watch->errors();
    EXPECT_LE(longestStall(shown, end), 3s);
    EXPECT_EQ(queue.find("nxt"), std::string::npos) << queue;
    for (const std::string& playlist : test.staysQueued)
        EXPECT_NE(queue.find("\"" + playlist + "\""), std::string::npos) << queue;
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputQueueBehindADeadLoop,
                         testing::Values(QueueBehindCase{"AHealthyPlaylist", {"nxt"}, {}},
                                         QueueBehindCase{"ADeadPlaylistAheadOfIt", {"dead", "nxt"}, {"dead"}}),
                         [](const testing::TestParamInfo<QueueBehindCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
