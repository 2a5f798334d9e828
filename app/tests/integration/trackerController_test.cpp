#include "frames/cameraFrameTestHooks.h"
#include "frames/syntheticScene.h"
#include "tracker/streamReader.h"
#include "tracker/trackerController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Hooks = CameraFrameTestHooks::Controls;

namespace {

// Waits for a condition, polling; generous deadlines hold on a loaded machine.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 60s) {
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

// Overview, then three zones side by side.
std::vector<TrackerController::CameraViewConfiguration> overviewAndThirds() {
    std::vector<TrackerController::CameraViewConfiguration> views(4);
    views[0] = {"Hall", true, 0.0f, 0.0f, 1.0f, 1.0f, "hall", 0, ""};
    views[1] = {"Left", false, 0.0f, 0.0f, 1.0f / 3, 1.0f, "left", 0, ""};
    views[2] = {"Middle", false, 1.0f / 3, 0.0f, 2.0f / 3, 1.0f, "middle", 0, ""};
    views[3] = {"Right", false, 2.0f / 3, 0.0f, 1.0f, 1.0f, "right", 0, ""};
    return views;
}

Hooks sceneHooks(std::function<std::unique_ptr<SyntheticScene>()> make, bool virtualClock) {
    Hooks hooks;
    hooks.source = [make] { return std::unique_ptr<FrameSource>(make()); };
    hooks.virtualClock = virtualClock;
    return hooks;
}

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
    ASSERT_TRUE(waitFor([&] { return CameraFrameTestHooks::counters(channel).waiting == 1; }));
    // The destructor returns although the camera never answers.
    controller.reset();
    EXPECT_TRUE(changes.seen().empty());
    // When the camera answers again, the reader left behind gives its buffer
    // back and releases the stream without calling back.
    CameraFrameTestHooks::setStalled(channel, false);
    EXPECT_TRUE(waitFor([&] { return streamReleased(channel); }));
    EXPECT_TRUE(changes.seen().empty());
}
