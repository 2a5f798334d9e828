// A camera given by a host name whose name server does not answer, against
// the real programs: kestrova and its media server run in a private mount
// namespace whose resolv.conf names the project's test name server, with RTSP
// test cameras and a player of the output. The camera on air by address plays
// on as if the named one were not there: no pause, no closed switcher, no
// new player session, nothing of the media server cleared, its API
// answering at once; and a named camera of the playlist is taken once its
// name resolves, also when that is because resolv.conf was rewritten to
// name another server.
#include "output/msCommunicator.h"
#include "output/msReplies.h"
#include "runtime/http.h"
#include "runtime/msProcessSettings.h"

#include "testSupport/countOf.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/outputWatch.h"
#include "testSupport/outputWorkerFixture.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/testNameServer.h"
#include "testSupport/secondsOf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kName = "cam2.example";
// Plain pictures and tones that tell the cameras apart.
constexpr double kCam1Brightness = 235; // white
constexpr double kCam2Brightness = 16;  // black
const std::vector<int> kTones = {500, 800};
// At 25 fps a picture comes every 40 ms: a pause the eye sees.
constexpr auto kLongestGap = 500ms;
constexpr auto kApiAnswer = 1s;
constexpr auto kWatched = 30s;
// The media server's data watchdog closing the switcher.
const std::string kClosed = "close switcher";

enum class Scene { NotInAPlaylist, InThePlaylistAnsweredLate, InThePlaylistServerChanged };

struct NameCase {
    const char* name;
    Scene scene;
    std::string options; // of the resolv.conf; "" for the resolver's defaults
};

void PrintTo(const NameCase& test, std::ostream* out) {
    *out << test.name;
}

// Asks the media server's API all the time, on a thread of its own: how long
// its answers take, and whether the output's switcher and cam1's stream were
// there at every answer.
class ApiWatch {
public:
    explicit ApiWatch(const KestrovaSetup& setup) {
        settings.apiPort = setup.apiPort();
        settings.rtspPort = setup.rtspPort();
        thread = std::thread([this] { run(); });
    }
    ~ApiWatch() { stop(); }
    void stop() {
        running = false;
        if (thread.joinable())
            thread.join();
    }
    std::string summary() const {
        std::lock_guard lock(mutex);
        char text[200];
        std::snprintf(text, sizeof text,
                      "%d requests, slowest %.2f s, %d unanswered, %d without the output, %d without cam1", requests,
                      slowest, unanswered, withoutSwitcher, withoutCam1);
        return text;
    }

    mutable std::mutex mutex;
    int requests = 0;
    double slowest = 0;
    int unanswered = 0;
    int withoutSwitcher = 0;
    int withoutCam1 = 0;

private:
    void run() {
        const MsCommunicator client("output0", settings);
        while (running) {
            auto start = Clock::now();
            const Result<std::string> streams = client.getStreamList();
            const double streamsTook = secondsOf(Clock::now() - start);
            start = Clock::now();
            const Result<std::string> switchers = client.getSwitcherList();
            const double switchersTook = secondsOf(Clock::now() - start);
            {
                std::lock_guard lock(mutex);
                requests += 2;
                slowest = std::max({slowest, streamsTook, switchersTook});
                unanswered += !streams + !switchers;
                const std::vector<std::string> names =
                    streams ? MsReplies::streamNames(*streams).valueOr({}) : std::vector<std::string>();
                if (std::find(names.begin(), names.end(), "cam1") == names.end())
                    ++withoutCam1;
                const std::vector<std::string> outputs =
                    switchers ? MsReplies::switcherNames(*switchers).valueOr({}) : std::vector<std::string>();
                if (std::find(outputs.begin(), outputs.end(), "output0") == outputs.end())
                    ++withoutSwitcher;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    MediaServerSettings settings;
    std::atomic<bool> running{true};
    std::thread thread;
};

class OutputCameraName : public testing::TestWithParam<NameCase> {
protected:
    static void SetUpTestSuite() { Http::init(); }
    static void TearDownTestSuite() { Http::cleanup(); }

    void SetUp() override {
        if (!names.startOnPort53())
            GTEST_SKIP() << "port 53 cannot be bound here (not root)";
        names.setAnswering(TestNameServer::Answering::Never);
        names.setAddress(kName, "127.0.0.1");
        if (GetParam().scene == Scene::InThePlaylistServerChanged) {
            ASSERT_TRUE(answering.startOnPort53());
            answering.setAddress(kName, "127.0.0.1");
        }
        resolvConf = writeResolvConf(dir.path(), names.nameserverEntry(), GetParam().options);
        wrapper = withResolvConf(resolvConf, {});
        if (wrapper.empty())
            GTEST_SKIP() << "no private mount namespace here";
        ASSERT_NO_FATAL_FAILURE(outputWorker::useTestSettings(setup));
        TestCameraOptions options;
        options.pattern = "white";
        options.tone = kTones[0];
        cam1 = std::make_unique<TestCamera>(options);
        options.pattern = "black";
        options.tone = kTones[1];
        cam2 = std::make_unique<TestCamera>(options);
        ASSERT_TRUE(cam1->start()) << cam1->errorOutput();
        ASSERT_TRUE(cam2->start()) << cam2->errorOutput();
    }

    void TearDown() override {
        if (api)
            api->stop();
        if (setup.kestrovaPid() > 0)
            setup.stopKestrova(SIGTERM);
        if (HasFailure()) {
            const std::string log = setup.log();
            std::printf("kestrova log (end):\n%s\n", log.substr(log.size() > 30000 ? log.size() - 30000 : 0).c_str());
            if (watch)
                std::printf("player: %zu starts, errors:\n%s\n", watch->starts(), watch->errors().c_str());
        }
    }

    std::string stream(const std::string& name, const std::string& host, int port) const {
        return "\"" + name + R"(": {"ip": ")" + host + R"(","port": )" + std::to_string(port) +
               R"(,"auth": "","query": "","channel": "av"})";
    }
    void writeLocal(const std::string& file, const std::string& text) const {
        writeTextFile(setup.packageRoot() + "/localdata/" + file, text);
    }
    // One looping playlist of three-second items.
    static std::string playlist(const std::vector<std::string>& cameras) {
        std::string items;
        for (const std::string& camera : cameras)
            items += std::string(items.empty() ? "" : ",") + R"({"video": {"stream_name": ")" + camera +
                     R"("},"audio": {"stream_name": ")" + camera + R"("},"timeout": 3000000})";
        return R"({"playlist0": {"loop": true,"stream_list": [)" + items + "]}}";
    }

    bool until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        return waitFor(
            [&] {
                watch->poll();
                return condition();
            },
            limit);
    }
    std::optional<Clock::time_point> pictureOf(double brightness, Clock::time_point from) const {
        const OutputWatch::Frame* frame = watch->firstFrame(brightness, from);
        return frame ? std::optional(frame->at) : std::nullopt;
    }
    Clock::duration longestGap(Clock::time_point from, Clock::time_point to) const {
        return watch->longestGap(from, to);
    }
    std::size_t framesOf(double brightness, Clock::time_point from, Clock::time_point to) const {
        std::size_t count = 0;
        for (const OutputWatch::Frame& frame : watch->frames())
            count += frame.at >= from && frame.at <= to && std::abs(frame.brightness - brightness) <= 30;
        return count;
    }

    void startProgram() {
        ASSERT_TRUE(setup.startKestrova(wrapper));
        watch = std::make_unique<OutputWatch>("rtsp://127.0.0.1:" + std::to_string(setup.rtspPort()) + "/BLUE_HERON",
                                              kTones, 15s);
        ASSERT_TRUE(until([&] { return pictureOf(kCam1Brightness, {}).has_value(); }, 90s)) << setup.log();
    }

    TestNameServer names;
    // The server a rewritten resolv.conf names.
    TestNameServer answering;
    TempDir dir{"kestrova_camera_name"};
    std::string resolvConf;
    std::vector<std::string> wrapper;
    KestrovaSetup setup;
    std::unique_ptr<TestCamera> cam1;
    std::unique_ptr<TestCamera> cam2;
    std::unique_ptr<OutputWatch> watch;
    std::unique_ptr<ApiWatch> api;
};

// cam1, by address, plays alone in a looping playlist, and a streams set adds
// cam2 by its name, in no playlist; or cam2 by its name is in the playlist
// from the start, and its name server answers 8 s after the watch begins, or
// resolv.conf is rewritten in place then to name a server that answers.
// Over the 30 s after the set (until the answer), the output's
// pictures never pause for 0.5 s, the switcher is never closed, the player
// keeps its one session, the output's switcher and cam1's stream stay on the
// media server and its API answers within 1 s. In the playlist, cam2 is
// taken once its name resolves.
TEST_P(OutputCameraName, TheCameraOnAirPlaysOnWhileANameDoesNotResolve) {
    const NameCase& test = GetParam();
    const bool inPlaylist = test.scene != Scene::NotInAPlaylist;
    const bool serverChanged = test.scene == Scene::InThePlaylistServerChanged;
    const std::string both =
        "{" + stream("cam1", "127.0.0.1", cam1->port()) + "," + stream("cam2", kName, cam2->port()) + "}";
    // In the playlist from the start: cam1 plays while cam2's name is asked.
    writeLocal("streams.txt", inPlaylist ? both : "{" + stream("cam1", "127.0.0.1", cam1->port()) + "}");
    writeLocal("playlists.txt",
               playlist(inPlaylist ? std::vector<std::string>{"cam1", "cam2"} : std::vector<std::string>{"cam1"}));
    ASSERT_NO_FATAL_FAILURE(startProgram());
    // It plays for a moment.
    until([] { return false; }, 2s);

    const std::size_t logBefore = setup.log().size();
    const std::size_t playerStarts = watch->starts();
    api = std::make_unique<ApiWatch>(setup);
    const auto set = Clock::now();
    // Sent beside the player's polling: the player notes a picture's arrival
    // when it is polled, and the set waits for a disk write.
    std::future<std::pair<std::string, Clock::time_point>> setting;
    if (!inPlaylist)
        setting = std::async(std::launch::async, [&] {
            const std::string web = "http://127.0.0.1:" + std::to_string(setup.webPort());
            std::string body = Http::post(web + "/streams.cgi?action=set", both, "application/json", "", 30)->body;
            return std::make_pair(std::move(body), Clock::now());
        });

    std::optional<Clock::time_point> answered;
    until(
        [&] {
            if (inPlaylist && !answered && Clock::now() - set >= 8s) {
                if (serverChanged)
                    writeResolvConf(dir.path(), answering.nameserverEntry(), test.options);
                else
                    names.setAnswering(TestNameServer::Answering::AtOnce);
                answered = Clock::now();
            }
            return Clock::now() - set >= kWatched;
        },
        kWatched + 10s);
    const auto end = Clock::now();
    api->stop();
    auto asked = set;
    if (setting.valid()) {
        const auto [answer, at] = setting.get();
        ASSERT_EQ(answer, R"({"status": 200, "message": "OK", "data": {}})");
        asked = at;
    }
    const std::string log = setup.log().substr(logBefore);
    // Until the name resolves, or over the whole 30 s.
    const auto quietEnd = answered ? *answered : end;
    const double gap = secondsOf(longestGap(set, quietEnd));
    std::printf("%s: longest gap %.2f s over %.1f s after the set (set answered in %.2f s); switcher closed %u "
                "times; player sessions %zu; media server API: %s; questions for %s: %d\n",
                test.name, gap, secondsOf(quietEnd - set), secondsOf(asked - set), countOf(log, kClosed),
                watch->starts() - playerStarts + 1, api->summary().c_str(), kName.c_str(),
                names.questionsSeenFor(kName));
    EXPECT_LT(gap, secondsOf(kLongestGap));
    EXPECT_EQ(countOf(log, kClosed), 0u);
    EXPECT_EQ(watch->starts(), playerStarts) << watch->errors();
    EXPECT_GT(names.questionsSeenFor(kName), 0);
    {
        std::lock_guard lock(api->mutex);
        EXPECT_LT(api->slowest, secondsOf(kApiAnswer));
        EXPECT_EQ(api->unanswered, 0);
        EXPECT_EQ(api->withoutSwitcher, 0);
        EXPECT_EQ(api->withoutCam1, 0);
        EXPECT_GT(api->requests, 20);
    }
    if (inPlaylist) {
        ASSERT_TRUE(answered.has_value());
        EXPECT_EQ(framesOf(kCam2Brightness, set, *answered), 0u);
        const auto onAir = pictureOf(kCam2Brightness, *answered);
        std::printf("%s: cam2 on the output %.2f s after its name server answered; the new server was asked %d "
                    "times\n",
                    test.name, onAir ? secondsOf(*onAir - *answered) : -1.0, answering.questionsSeenFor(kName));
        ASSERT_TRUE(onAir.has_value()) << "cam2 not on the output within " << secondsOf(end - *answered) << " s";
        // A look-up asked just before the answer runs out (5 s), the next
        // try (about a second), the camera's connect and the cut at the
        // next item (3 s), with room for a loaded machine.
        EXPECT_LT(secondsOf(*onAir - *answered), serverChanged ? 10.0 : 14.0);
        if (serverChanged) {
            EXPECT_GT(answering.questionsSeenFor(kName), 0);
        }
        // Once there, the output goes on between the two.
        EXPECT_LT(secondsOf(longestGap(*onAir, end)), secondsOf(kLongestGap));
        // Meanwhile too: from the change until cam2 is on air.
        EXPECT_LT(secondsOf(longestGap(*answered, *onAir)), secondsOf(kLongestGap));
    }
}

std::string caseName(const testing::TestParamInfo<NameCase>& info) {
    const char* const names[] = {"NotInAPlaylist", "NotInAPlaylistDefaultOptions", "InThePlaylistAnsweredLate",
                                 "InThePlaylistServerChanged"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputCameraName,
    testing::Values(NameCase{"not in a playlist, timeout 3 s x 2", Scene::NotInAPlaylist, "timeout:3 attempts:2"},
                    NameCase{"not in a playlist, the resolver's defaults", Scene::NotInAPlaylist, ""},
                    NameCase{"in the playlist, answered after 8 s", Scene::InThePlaylistAnsweredLate,
                             "timeout:3 attempts:2"},
                    NameCase{"in the playlist, resolv.conf names an answering server after 8 s",
                             Scene::InThePlaylistServerChanged, "timeout:3 attempts:2"}),
    caseName);

} // namespace
