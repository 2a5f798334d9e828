#include "testSupport/cameraFrameTestHooks.h"
#include "frames/syntheticScene.h"
#include "testSupport/stdoutCapture.h"
#include "testSupport/trackerControllerTestAccess.h"
#include "output/cameraControl.h"
#include "output/outputConfiguration.h"
#include "output/playlistTable.h"
#include "output/trackerCoordinator.h"
#include "runtime/logger.h"
#include "tracker/streamReader.h"
#include "tracker/trackerController.h"
#include "testSupport/trackerViews.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using Hooks = CameraFrameTestHooks::Controls;

namespace {

// Waits for a condition, polling; generous deadlines hold on a loaded machine.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 60s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The camera changes a controller reported, in order.
struct Changes {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> indices;
    std::vector<std::string> names;

    TrackerController::CameraChangeCallback callback() {
        return [this](const std::string& name, int index) {
            std::lock_guard lock(mutex);
            names.push_back(name);
            indices.push_back(index);
            changed.notify_all();
        };
    }
    std::vector<int> seen() {
        std::lock_guard lock(mutex);
        return indices;
    }
    // Waits until `predicate` holds for the indices seen.
    bool waitUntil(const std::function<bool(const std::vector<int>&)>& predicate, std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return predicate(indices); });
    }
};

Hooks sceneHooks(std::function<std::unique_ptr<SyntheticScene>()> make, bool virtualClock) {
    Hooks hooks;
    hooks.source = [make] { return std::unique_ptr<FrameSource>(make()); };
    hooks.virtualClock = virtualClock;
    return hooks;
}

// A channel whose frame service hangs, with trackers t1 and t2 on it; each
// new reader is held until it looked for the channel's earlier readers, and
// the readers' debug lines are captured (shown if the test failed). All is
// put back at the end.
class HungChannel {
public:
    explicit HungChannel(uint32_t channel)
        : channel(channel), waits("StreamReader (channel: " + std::to_string(channel) +
                                  ") - waits for the channel's previous reader to end"),
          level_(Logger::getLevel()) {
        CameraFrameTestHooks::reset();
        CameraFrameTestHooks::setControls(channel, sceneHooks([] { return SyntheticScene::named("still"); }, false));
        CameraFrameTestHooks::setStalled(channel, true);
        Logger::setLevel(Logger::Debug);
        Logger::setConsoleOutput(true);
        StreamReader::holdConstructionUntilLooked(true);
        log_.emplace();
        auto trackers = std::make_shared<OutputConfiguration::Trackers>();
        for (const std::string name : {"t1", "t2"})
            (*trackers)[name] = {name, static_cast<int32_t>(channel), 320, 180, 25, 5, {}, overviewAndThirds()};
        configuration.trackers = trackers;
    }
    ~HungChannel() {
        // The capture takes gtest's failure lines too: they go to the error output.
        if (::testing::Test::HasFailure())
            std::fprintf(stderr, "%s", log_->text().c_str());
        log_.reset();
        StreamReader::holdConstructionUntilLooked(false);
        Logger::setLevel(level_);
        CameraFrameTestHooks::reset();
    }
    HungChannel(const HungChannel&) = delete;
    HungChannel& operator=(const HungChannel&) = delete;

    std::string log() { return log_->text(); }
    CameraFrameTestHooks::Counters counters() const { return CameraFrameTestHooks::counters(channel); }

    const uint32_t channel;
    // What a new reader logs when it waits for the one left behind.
    const std::string waits;
    OutputConfiguration configuration;

private:
    const Logger::LogLevel level_;
    std::optional<StdoutCapture> log_;
};

class TrackerControllerTest : public ::testing::Test {
protected:
    void SetUp() override { CameraFrameTestHooks::reset(); }
    void TearDown() override { CameraFrameTestHooks::reset(); }

    static bool streamReleased(uint32_t channel) {
        const auto c = CameraFrameTestHooks::counters(channel);
        return c.streamsOpen == 0 && c.buffersLent == 0;
    }
};

} // namespace

TEST_F(TrackerControllerTest, StartsAnnouncesTheOverviewAndStopsCleanly) {
    const uint32_t channel = 21;
    CameraFrameTestHooks::setControls(channel, sceneHooks([] { return SyntheticScene::named("still"); }, false));
    Changes changes;
    auto controller = std::make_shared<TrackerController>("hall-tracker", channel, 320, 180, 25, 5,
                                                          std::vector<Vector2f>{}, overviewAndThirds(),
                                                          changes.callback());
    EXPECT_EQ(controller->getName(), "hall-tracker");
    ASSERT_TRUE(changes.waitUntil([](const std::vector<int>& seen) { return !seen.empty(); }, 60s));
    controller.reset();
    EXPECT_TRUE(streamReleased(channel));
    const auto afterStop = changes.seen();
    EXPECT_EQ(afterStop, std::vector<int>{0});
    {
        std::lock_guard lock(changes.mutex);
        EXPECT_EQ(changes.names, std::vector<std::string>{"hall-tracker"});
    }
}

TEST_F(TrackerControllerTest, AStalledCameraCannotHoldTheOwner) {
    const uint32_t channel = 22;
    CameraFrameTestHooks::setControls(channel, sceneHooks([] { return SyntheticScene::named("sweep"); }, false));
    CameraFrameTestHooks::setStalled(channel, true);
    Changes changes;
    auto controller = std::make_shared<TrackerController>("stalled", channel, 320, 180, 25, 5, std::vector<Vector2f>{},
                                                          overviewAndThirds(), changes.callback());
    ASSERT_TRUE(pollUntil([&] { return CameraFrameTestHooks::counters(channel).waiting == 1; }));
    // The destructor returns although the camera never answers.
    controller.reset();
    EXPECT_TRUE(changes.seen().empty());
    // When the camera answers again, the reader left behind gives its buffer
    // back and releases the stream without calling back.
    CameraFrameTestHooks::setStalled(channel, false);
    EXPECT_TRUE(pollUntil([&] { return streamReleased(channel); }));
    EXPECT_TRUE(changes.seen().empty());
}

TEST_F(TrackerControllerTest, FollowsABoxAcrossTheZonesAndReturnsToTheOverview) {
    // Every frame reaches the tracker, stamped 40 ms apart however slow the
    // machine is: the zone choice runs on the scene's time, not the machine's.
    const uint32_t channel = 23;
    CameraFrameTestHooks::setControls(channel, sceneHooks(
                                                   [] {
                                                       auto scene = std::make_unique<SyntheticScene>();
                                                       SyntheticScene::Shape box;
                                                       box.width = 0.04;
                                                       box.height = 0.2;
                                                       box.path = {{0.0, 0.04, 0.5}, {9.0, 0.96, 0.5}};
                                                       scene->shapes.push_back(box);
                                                       return scene;
                                                   },
                                                   true));
    Changes changes;
    auto controller = std::make_shared<TrackerController>("crossing", channel, 640, 360, 25, 5, std::vector<Vector2f>{},
                                                          overviewAndThirds(), changes.callback());
    const auto zonesThenOverview = [](const std::vector<int>& seen) {
        std::vector<int> zones;
        for (int index : seen) {
            if (index != 0)
                zones.push_back(index);
        }
        return zones == std::vector<int>{1, 2, 3} && seen.back() == 0;
    };
    EXPECT_TRUE(changes.waitUntil(zonesThenOverview, 120s)) << ::testing::PrintToString(changes.seen());
    controller.reset();
    EXPECT_TRUE(streamReleased(channel));
    const auto seen = changes.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0);
    // Never the same view twice in a row.
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_NE(seen[i], seen[i - 1]);
}

TEST_F(TrackerControllerTest, FailingBufferRequestsBackOffThenFramesFlowAgain) {
    const uint32_t channel = 24;
    CameraFrameTestHooks::setControls(channel, sceneHooks([] { return SyntheticScene::named("still"); }, false));
    CameraFrameTestHooks::failBuffers(channel, 6, "sensor busy");
    Changes changes;
    const auto start = std::chrono::steady_clock::now();
    auto controller = std::make_shared<TrackerController>("retrying", channel, 320, 180, 25, 5, std::vector<Vector2f>{},
                                                          overviewAndThirds(), changes.callback());
    ASSERT_TRUE(pollUntil([&] { return CameraFrameTestHooks::counters(channel).buffersServed > 0; }));
    // Six failures were each followed by a growing pause: 10 + 20 + ... +
    // 320 ms at least before the first frame (a busy loop takes micro-
    // seconds).
    EXPECT_GE(std::chrono::steady_clock::now() - start, 630ms);
    EXPECT_EQ(CameraFrameTestHooks::counters(channel).failedBuffers, 6u);
    EXPECT_TRUE(changes.waitUntil([](const std::vector<int>& seen) { return !seen.empty(); }, 60s));
}

TEST_F(TrackerControllerTest, ShortBuffersAreSkipped) {
    // Buffers that hold less than a frame are never read past their end
    // (the sanitizer build would stop on it); frames after them are used.
    const uint32_t channel = 25;
    CameraFrameTestHooks::setControls(channel, sceneHooks([] { return SyntheticScene::named("sweep"); }, true));
    CameraFrameTestHooks::shortenBuffers(channel, 5, 1);
    Changes changes;
    auto controller = std::make_shared<TrackerController>("short", channel, 320, 180, 25, 5, std::vector<Vector2f>{},
                                                          overviewAndThirds(), changes.callback());
    EXPECT_TRUE(changes.waitUntil([](const std::vector<int>& seen) { return !seen.empty(); }, 60s));
    EXPECT_GT(CameraFrameTestHooks::counters(channel).buffersServed, 5u);
}

TEST_F(TrackerControllerTest, ConfigurationsThatCannotTrackStartNothing) {
    struct Case {
        const char* what;
        int channel, width, height, fps, motionHistory;
        bool noViews, noCallback;
    };
    const Case cases[] = {
        {"odd width", 30, 321, 180, 25, 5, false, false},
        {"odd height", 31, 320, 181, 25, 5, false, false},
        {"zero height", 32, 320, 0, 25, 5, false, false},
        {"negative width", 33, -320, 180, 25, 5, false, false},
        {"too large", 34, 8192, 4320, 25, 5, false, false},
        {"negative channel", -1, 320, 180, 25, 5, false, false},
        {"zero frame rate", 36, 320, 180, 0, 5, false, false},
        {"no views", 37, 320, 180, 25, 5, true, false},
        {"no callback", 38, 320, 180, 25, 5, false, true},
        {"no motion history", 39, 320, 180, 25, 0, false, false},
        {"motion history past 255", 40, 320, 180, 25, 256, false, false},
    };
    // Every channel has a moving scene: a controller that started anyway
    // would open it and report changes.
    const auto start = [&](const Case& c, Changes& changes) {
        if (c.channel >= 0)
            CameraFrameTestHooks::setControls(static_cast<uint32_t>(c.channel),
                                              sceneHooks([] { return SyntheticScene::named("sweep"); }, true));
        auto views = c.noViews ? std::vector<TrackerController::CameraViewConfiguration>{} : overviewAndThirds();
        return std::make_shared<TrackerController>(c.what, c.channel, c.width, c.height, c.fps, c.motionHistory,
                                                   std::vector<Vector2f>{}, views,
                                                   c.noCallback ? nullptr : changes.callback());
    };
    // The probe itself: the same set-up with valid values starts (history
    // 1 and 255 are the edges).
    for (const int history : {1, 255}) {
        Changes changes;
        auto controller = start({"valid", 41, 320, 180, 25, history, false, false}, changes);
        EXPECT_TRUE(TrackerControllerTestAccess::started(*controller)) << history;
    }
    for (const Case& c : cases) {
        Changes changes;
        auto controller = start(c, changes);
        EXPECT_EQ(controller->getName(), c.what);
        EXPECT_FALSE(TrackerControllerTestAccess::started(*controller)) << c.what;
        if (c.channel >= 0) {
            EXPECT_EQ(CameraFrameTestHooks::counters(static_cast<uint32_t>(c.channel)).buffersServed, 0u) << c.what;
        }
        controller.reset();
        EXPECT_TRUE(changes.seen().empty()) << c.what;
    }
}

TEST_F(TrackerControllerTest, IncludeZoneVerticesOutOfRangeAreSafe) {
    // Vertices far outside the frame, infinite or NaN make a defined polygon.
    const uint32_t channel = 26;
    CameraFrameTestHooks::setControls(channel, sceneHooks([] { return SyntheticScene::named("sweep"); }, true));
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Vector2f> zone = {{-1e30f, -1.0f}, {inf, 0.0f}, {2.0f, std::nanf("")}, {0.5f, 1e30f}};
    Changes changes;
    auto controller = std::make_shared<TrackerController>("odd-zone", channel, 320, 180, 25, 5, zone,
                                                          overviewAndThirds(), changes.callback());
    EXPECT_TRUE(changes.waitUntil([](const std::vector<int>& seen) { return !seen.empty(); }, 60s));
}

TEST(StreamReaderTest, ACameraThatCannotOpenEndsTheThreadByItself) {
    CameraFrameTestHooks::reset();
    using Failure = CameraFrameTestHooks::OpenFailure;
    uint32_t channel = 40;
    for (Failure failure : {Failure::New, Failure::Start, Failure::Info}) {
        Hooks hooks = sceneHooks([] { return SyntheticScene::named("still"); }, false);
        hooks.openFailure = failure;
        CameraFrameTestHooks::setControls(channel, hooks);
        std::atomic<int> frames{0};
        StreamReader reader(channel, 320, 180, 25, [&](const VdoImage&) { ++frames; });
        EXPECT_TRUE(pollUntil([&] { return !reader.running(); })) << static_cast<int>(failure);
        EXPECT_EQ(CameraFrameTestHooks::counters(channel).streamsOpen, 0u);
        EXPECT_EQ(frames, 0);
        ++channel;
    }
    CameraFrameTestHooks::reset();
}

// A tracker replaced again and again on one camera view, as the output's
// coordinator replaces it, against a hung frame service: the reader left
// behind in the service is the only one there, each later reader of the
// channel waits for it instead of opening a stream beside it. Every new
// reader looks for the channel's earlier readers before the coordinator
// goes on (held so by construction), so a coordinator that made the new
// tracker before it asked the old one to stop would open a second stream.
// A stop and a later start count as a replacement too.
// When the service answers, the reader left behind ends and the current
// one reads; replacements while frames flow keep one stream open too.
TEST(StreamReaderTest, AtMostOneReaderIsLeftWaitingOnAHungChannel) {
    HungChannel hung(46);
    const auto count = [](const std::string& text, const std::string& needle) {
        std::size_t found = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++found;
        return found;
    };
    const auto counters = [&] { return hung.counters(); };

    PlaylistTable playlists;
    CameraControl cameras;
    {
        TrackerCoordinator coordinator("test", nullptr, playlists, cameras, nullptr);
        coordinator.start(hung.configuration, "t1");
        ASSERT_TRUE(pollUntil([&] { return counters().waiting == 1; }));
        std::size_t replacements = 0;
        // Every third time stopped first, then started.
        const auto replace = [&] {
            ++replacements;
            if (replacements % 3 == 0)
                coordinator.stop();
            coordinator.start(hung.configuration, replacements % 2 == 1 ? "t2" : "t1");
        };
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(replacements + 1);
            replace();
            // The new reader has looked: it either waits for the one left
            // behind or opens a stream beside it.
            ASSERT_TRUE(
                pollUntil([&] { return count(hung.log(), hung.waits) == replacements || counters().streamsOpen > 1; }));
            EXPECT_EQ(counters().mostStreamsOpen, 1u);
            EXPECT_EQ(counters().waiting, 1u);
        }
        EXPECT_EQ(counters().buffersServed, 0u);

        // The service answers: the one left behind ends, the current reads.
        CameraFrameTestHooks::setStalled(hung.channel, false);
        EXPECT_TRUE(pollUntil([&] { return counters().buffersServed >= 3; }));
        EXPECT_EQ(counters().streamsOpen, 1u);
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(replacements + 1);
            const uint64_t served = counters().buffersServed;
            replace();
            EXPECT_TRUE(pollUntil([&] { return counters().buffersServed >= served + 3; }));
        }
        EXPECT_EQ(counters().mostStreamsOpen, 1u);
    }
    EXPECT_EQ(counters().streamsOpen, 0u);
    EXPECT_EQ(counters().waiting, 0u);
}

// A start that comes while a stop is under way, once the stop has released
// the coordinator's lock (put there by construction), against a hung frame
// service: the stopped tracker's reader was asked to stop before, so the new
// reader waits for it instead of opening a second stream beside it.
TEST(StreamReaderTest, AStartDuringAStopWaitsForTheStoppedReader) {
    HungChannel hung(47);
    const auto counters = [&] { return hung.counters(); };

    PlaylistTable playlists;
    CameraControl cameras;
    {
        TrackerCoordinator coordinator("test", nullptr, playlists, cameras, nullptr);
        coordinator.start(hung.configuration, "t1");
        ASSERT_TRUE(pollUntil([&] { return counters().waiting == 1; }));
        bool started = false;
        coordinator.onStopReleasedForTest([&] {
            if (!std::exchange(started, true))
                coordinator.start(hung.configuration, "t2");
        });
        coordinator.stop();
        coordinator.onStopReleasedForTest(nullptr);
        ASSERT_TRUE(started);
        EXPECT_EQ(coordinator.running(), "t2");
        // The new reader has looked: it either waits for the stopped one or
        // opened a stream beside it.
        ASSERT_TRUE(
            pollUntil([&] { return hung.log().find(hung.waits) != std::string::npos || counters().streamsOpen > 1; }));
        EXPECT_EQ(counters().mostStreamsOpen, 1u);

        CameraFrameTestHooks::setStalled(hung.channel, false);
        EXPECT_TRUE(pollUntil([&] { return counters().buffersServed >= 3; }));
        EXPECT_EQ(counters().streamsOpen, 1u);
        EXPECT_EQ(counters().mostStreamsOpen, 1u);
    }
    EXPECT_EQ(counters().streamsOpen, 0u);
}

TEST(StreamReaderTest, FramesThatFellBehindAreGivenBackUndelivered) {
    CameraFrameTestHooks::reset();
    const uint32_t channel = 45;
    CameraFrameTestHooks::setControls(channel, sceneHooks([] { return SyntheticScene::named("still"); }, false));
    std::atomic<uint64_t> delivered{0};
    std::atomic<int64_t> lastTimestamp{0};
    {
        StreamReader reader(channel, 320, 180, 25, [&](const VdoImage& image) {
            EXPECT_EQ(image.width(), 320u);
            EXPECT_EQ(image.height(), 180u);
            EXPECT_EQ(image.frameSize(), 320u * 180 * 3 / 2);
            EXPECT_GT(image.timestamp(), lastTimestamp.load());
            lastTimestamp = image.timestamp();
            ++delivered;
        });
        ASSERT_TRUE(pollUntil([&] { return delivered >= 3; }));
        // From now on every frame is half a second older than any before.
        CameraFrameTestHooks::setDelayUs(channel, 500000);
        const uint64_t deliveredBefore = delivered;
        const uint64_t served = CameraFrameTestHooks::counters(channel).buffersServed;
        ASSERT_TRUE(pollUntil([&] { return CameraFrameTestHooks::counters(channel).buffersServed >= served + 10; }));
        // One frame may have been on its way when the delay changed.
        EXPECT_LE(delivered, deliveredBefore + 1);
        EXPECT_LE(CameraFrameTestHooks::counters(channel).buffersLent, 1u);
    }
    const auto counters = CameraFrameTestHooks::counters(channel);
    EXPECT_EQ(counters.streamsOpen, 0u);
    EXPECT_EQ(counters.buffersLent, 0u);
    CameraFrameTestHooks::reset();
}
