// A camera of the configuration that is down, against the real kestrova_ms
// and RTSP test cameras: the media server drops its stream (at once when it
// cannot connect, or when the camera goes), and the output's worker adds it again about every
// second, not only in its 5-second pass, so that a camera that comes back is
// on the media server within about a second plus its connect. The re-add is
// the stream list and the adds only, and fills no log.
#include "testSupport/outputWorkerFixture.h"

#include "runtime/http.h"
#include "runtime/logger.h"

#include "testSupport/stdoutCapture.h"
#include "testSupport/secondsOf.h"

#include <cstdio>

namespace {

using namespace outputWorker;
using Clock = std::chrono::steady_clock;

// The re-add period (1 s), the camera's connect and its stream's start (the
// media server's RTSP session and the first frames), and a margin for a
// loaded machine; the pass alone would take up to 5 s.
constexpr double kBackLimitSeconds = 3.0;

const std::string kAdd = "/api/stream/add";
// The media server takes the add and drops the stream at once when its
// connect is refused (a stream it never got ready is dropped silently).
const std::string kFailed = "communication error: Connection refused, streamName: cam1,";

class OutputReaddTest : public OutputWorkerFixture {
protected:
    static void SetUpTestSuite() {
        Http::init();
        // The worker's lines, which the tests read.
        Logger::setConsoleOutput(true);
    }
    static void TearDownTestSuite() { Http::cleanup(); }

    void SetUp() override {
        OutputWorkerFixture::SetUp();
        // Every API request logged: the tests count what the worker sent.
        ASSERT_NO_FATAL_FAILURE(restartServerLogged());
    }

    // Starts the camera again on its port right away, and gives the time
    // from when it listens until its stream is on the media server's list
    // and has started (again).
    double cameraBack(TestCamera& camera, int port) {
        const std::size_t starts = notifications("InStreamStart", "cam1").size();
        const auto starting = Clock::now();
        EXPECT_TRUE(camera.start(port)) << camera.errorOutput();
        const auto listening = Clock::now();
        std::fprintf(stderr, "the camera took %.2f s to listen\n", secondsOf(listening - starting));
        const bool back = until(
            [&] {
                const std::vector<std::string> listed = streams();
                return std::find(listed.begin(), listed.end(), "cam1") != listed.end() &&
                       notifications("InStreamStart", "cam1").size() > starts;
            },
            30s);
        return back ? secondsOf(Clock::now() - listening) : -1;
    }
};

enum class Down { AtItsFirstAdd, WhileItPlays };

struct BackCase {
    const char* name;
    Down down;
};

void PrintTo(const BackCase& test, std::ostream* out) {
    *out << test.name;
}

class OutputReaddBack : public OutputReaddTest, public testing::WithParamInterface<BackCase> {};

// The camera comes back right after an add of its stream failed: its
// stream is on the media server and started within the re-add period plus
// its start, where the next pass would have come up to 5 s later. Down at its
// first add the failed add is the pass's; gone while it played, the media
// server's report of the stopped stream (as the notification handling passes
// it on) makes the worker add it again at once, and that fails.
TEST_P(OutputReaddBack, ACameraThatComesBackIsOnTheMediaServerWithinASecondAndItsStart) {
    const BackCase& test = GetParam();
    // It runs its media once before it listens, as a camera up for a while
    // does: its own first start on a loaded machine is not the worker's.
    TestCameraOptions warm;
    warm.warmUp = true;
    TestCamera& camera = addCamera(warm);
    addCamera();
    const int port = portOf(0);
    StdoutCapture log;
    if (test.down == Down::AtItsFirstAdd) {
        camera.stop();
        makeOutput(true, {"cam2"});
        ASSERT_TRUE(until([&] { return occurrences(server.output(), kFailed) >= 1; })) << server.output();
    } else {
        makeOutput(true, {"cam2"});
        ASSERT_TRUE(until([&] { return built({"cam1", "cam2"}, kTokens) && started({"cam1", "cam2"}); }))
            << server.output();
        camera.stop();
        ASSERT_TRUE(until([&] { return !notifications("InStreamStop", "cam1").empty(); })) << server.output();
        const std::size_t failed = occurrences(server.output(), kFailed);
        output->onInStreamStop("cam1");
        ASSERT_TRUE(until([&] { return occurrences(server.output(), kFailed) > failed; }, 30s)) << server.output();
    }
    const double back = cameraBack(camera, port);
    std::fprintf(stderr, "%s: the stream back on the media server %.2f s after the camera listened\n", test.name, back);
    ASSERT_GE(back, 0) << server.output();
    EXPECT_LE(back, kBackLimitSeconds);
    // Tried every second, said at most once.
    EXPECT_LE(occurrences(log.text(), "cam1"), 1u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputReaddBack,
                         testing::Values(BackCase{"down at its first add", Down::AtItsFirstAdd},
                                         BackCase{"gone while it plays", Down::WhileItPlays}),
                         [](const testing::TestParamInfo<BackCase>& info) {
                             return info.param.down == Down::AtItsFirstAdd ? "DownAtItsFirstAdd" : "GoneWhileItPlays";
                         });

// While a camera stays down, its stream is tried about every second (one
// stream list, and an add whose connect fails), and so is a stream the media
// server refuses (an address it cannot use), whose refusal is logged once;
// the pass keeps its 5-second cadence: no switcher, audio or alias request
// comes in between, and the stream of the camera that runs is not added
// again.
TEST_F(OutputReaddTest, MissingStreamsAreTriedEverySecondAndThePassKeepsItsCadence) {
    TestCamera& camera = addCamera();
    addCamera();
    camera.stop();
    StdoutCapture log;
    addresses = [](const std::string&) { return std::string("bad[host"); };
    makeOutput(false, {"cam2"});
    const std::string ports[] = {std::to_string(portOf(0)), std::to_string(portOf(1))};
    ASSERT_EQ(output->setStreams(R"({"cam1": {"ip": "127.0.0.1","port": )" + ports[0] +
                                 R"(,"auth": "user:password","query": "","channel": "av"},)"
                                 R"("cam2": {"ip": "127.0.0.1","port": )" + ports[1] +
                                 R"(,"auth": "user:password","query": "","channel": "av"},)"
                                 R"("odd": {"ip": "","mdnsName": "lobby","port": )" + ports[1] +
                                 R"(,"auth": "user:password","query": "","channel": "av"}})")
                  .error(),
              "");
    output->Start();
    const std::string refused = "output0 - stream odd refused";
    ASSERT_TRUE(until([&] {
        return switchers() == std::vector<std::string>{"output0"} && started({"cam2"}) &&
               log.text().find(refused) != std::string::npos;
    })) << server.output();

    const std::size_t adds = requestsTo(kAdd);
    const std::size_t failed = occurrences(server.output(), kFailed);
    const std::size_t passes = requestsTo("/api/switcher/list");
    const std::size_t aliasLists = requestsTo("/api/alias/list");
    const std::size_t masters = requestsTo("/api/switcher/set_master_audio");
    const auto from = Clock::now();
    until([&] { return Clock::now() - from >= 12s; }, 20s);
    const double span = secondsOf(Clock::now() - from);
    const std::size_t tried = requestsTo(kAdd) - adds;
    const std::size_t camTries = occurrences(server.output(), kFailed) - failed;
    const std::size_t passed = requestsTo("/api/switcher/list") - passes;
    std::fprintf(stderr, "over %.1f s: %zu adds (%zu of cam1), %zu passes\n", span, tried, camTries, passed);
    // About one each a second; a loaded machine may stretch a few.
    EXPECT_GE(camTries, 8u);
    EXPECT_LE(camTries, 14u);
    EXPECT_GE(tried, 16u);
    EXPECT_LE(tried, 28u);
    // One pass every 5 s.
    EXPECT_GE(passed, 2u);
    EXPECT_LE(passed, 3u);
    EXPECT_EQ(requestsTo("/api/alias/list") - aliasLists, passed);
    EXPECT_EQ(requestsTo("/api/switcher/set_master_audio"), masters);
    EXPECT_EQ(notifications("InStreamStart", "cam2").size(), 1u) << "cam2 added again";
    EXPECT_EQ(streams(), std::vector<std::string>{"cam2"});
    // Tried every second, said once (or not at all for the failed connect).
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, refused), 1u) << text;
    EXPECT_LE(occurrences(text, "cam1"), 1u) << text;
}

} // namespace
