#include "testSupport/cameraFrameTestHooks.h"
#include "frames/syntheticScene.h"
#include "testSupport/trackerControllerTestAccess.h"
#include "tracker/trackerController.h"
#include "testSupport/trackerViews.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The controller's frame step on generated scenes, frame by frame with the
// frames' capture times: the frame counts and intervals of the zone choice
// are checked exactly, whatever the machine's load.
namespace {

constexpr uint32_t kSceneWidth = 640;
constexpr uint32_t kSceneHeight = 360;
constexpr uint32_t kFps = 25;
constexpr int64_t kFrameUs = 1000000 / kFps;
// Capture times start far from 0, as the monotonic clock of a running camera.
constexpr int64_t kStartUs = 3600LL * 1000000;
constexpr uint32_t kNoCamera = 99;

struct Frame {
    int64_t ms = 0;
    std::optional<cv::Rect> scene;
    std::optional<int> switchedTo;
};

// Runs `seconds` of the scene through a fresh controller.
std::vector<Frame> runScene(SyntheticScene& scene, double seconds) {
    CameraFrameTestHooks::Controls controls;
    controls.openFailure = CameraFrameTestHooks::OpenFailure::New;
    CameraFrameTestHooks::setControls(kNoCamera, controls);
    std::optional<int> lastChange;
    TrackerController controller("scene", kNoCamera, kSceneWidth, kSceneHeight, kFps, 5, {}, overviewAndThirds(),
                                 [&](const std::string&, int index) { lastChange = index; });
    std::string error;
    EXPECT_TRUE(scene.open(kSceneWidth, kSceneHeight, kFps, error)) << error;
    std::vector<uint8_t> yuv(kSceneWidth * kSceneHeight * 3 / 2);
    std::vector<Frame> frames;
    const int count = static_cast<int>(seconds * kFps);
    for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(scene.render(static_cast<uint64_t>(i), yuv.data(), error)) << error;
        lastChange.reset();
        const int64_t captureUs = kStartUs + i * kFrameUs;
        TrackerControllerTestAccess::frameStep(controller, yuv, kSceneWidth, kSceneHeight, captureUs);
        frames.push_back({captureUs / 1000, TrackerControllerTestAccess::scene(controller), lastChange});
    }
    return frames;
}

// Whether a box lies in the inner 80 % of third `zone` (1 to 3).
bool inInnerThird(const cv::Rect& box, int zone) {
    const double width = kSceneWidth / 3.0;
    const double left = (zone - 1) * width + width * 0.1;
    const double right = zone * width - width * 0.1;
    return box.x >= left && box.x + box.width <= right && box.y >= kSceneHeight * 0.1 &&
           box.y + box.height <= kSceneHeight * 0.9;
}

std::vector<std::pair<size_t, int>> switchesOf(const std::vector<Frame>& frames) {
    std::vector<std::pair<size_t, int>> switches;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].switchedTo)
            switches.emplace_back(i, *frames[i].switchedTo);
    }
    return switches;
}

// A box crossing the frame from left to right in `crossSeconds`, then still.
SyntheticScene crossing(double crossSeconds) {
    SyntheticScene scene;
    SyntheticScene::Shape box;
    box.width = 0.04;
    box.height = 0.2;
    box.path = {{0.0, 0.04, 0.5}, {crossSeconds, 0.96, 0.5}};
    scene.shapes.push_back(box);
    return scene;
}

class TrackerSceneTest : public ::testing::Test {
protected:
    void SetUp() override { CameraFrameTestHooks::reset(); }
    void TearDown() override { CameraFrameTestHooks::reset(); }
};

} // namespace

TEST_F(TrackerSceneTest, ABoxCrossingTheZonesSelectsEachAfterSixFramesAndASecond) {
    SyntheticScene scene = crossing(9.0);
    const std::vector<Frame> frames = runScene(scene, 16.0);
    const auto switches = switchesOf(frames);
    ASSERT_FALSE(switches.empty());
    // The first frame announces the overview.
    EXPECT_EQ(switches.front(), std::make_pair(size_t{0}, 0));

    std::vector<int> zonesInOrder;
    for (size_t s = 1; s < switches.size(); ++s) {
        const auto [frame, zone] = switches[s];
        const int64_t sincePrevious = frames[frame].ms - frames[switches[s - 1].first].ms;
        EXPECT_GT(sincePrevious, 1000) << "switch " << s;
        if (zone == 0)
            continue;
        zonesInOrder.push_back(zone);
        // The box has been in the zone's inner part for at least six frames
        // in a row, and the switch came on the first frame that both the run
        // and the interval allowed.
        size_t runStart = frame;
        while (runStart > 0 && frames[runStart - 1].scene && inInnerThird(*frames[runStart - 1].scene, zone))
            --runStart;
        for (size_t i = runStart; i <= frame; ++i)
            ASSERT_TRUE(frames[i].scene && inInnerThird(*frames[i].scene, zone)) << "frame " << i;
        EXPECT_GE(frame - runStart + 1, 6u) << "zone " << zone;
        size_t allowed = runStart + 5;
        while (frames[allowed].ms - frames[switches[s - 1].first].ms <= 1000)
            ++allowed;
        EXPECT_EQ(frame, allowed) << "zone " << zone;
    }
    EXPECT_EQ(zonesInOrder, (std::vector<int>{1, 2, 3}));

    // The box stopped at the right: the overview returns on the first frame
    // at least five seconds after the last one with a scene.
    size_t lastScene = frames.size();
    while (lastScene > 0 && !frames[lastScene - 1].scene)
        --lastScene;
    ASSERT_GT(lastScene, 0u);
    --lastScene;
    ASSERT_EQ(switches.back().second, 0);
    const int64_t after = frames[switches.back().first].ms - frames[lastScene].ms;
    EXPECT_GE(after, 5000);
    EXPECT_LT(after, 5000 + 1000 / kFps);
}

TEST_F(TrackerSceneTest, AFlickeringLightOverAQuarterOfTheZoneDoesNotSwitch) {
    // The box moves to and fro inside the left zone; a light flickers over
    // the right third for three seconds. A smaller flicker, under a quarter
    // of the frame, is what the detector reports as the action (control).
    struct Case {
        const char* what;
        double x1, y1, x2, y2;
        bool switchesRight;
    };
    const Case cases[] = {
        {"the whole right third", 2.0 / 3, 0.0, 1.0, 1.0, false},
        {"a sixth of the frame, inside the right third", 0.72, 0.15, 0.94, 0.85, true},
    };
    for (const Case& c : cases) {
        SyntheticScene scene;
        SyntheticScene::Shape box;
        box.width = 0.04;
        box.height = 0.2;
        box.path = {{0.0, 0.1, 0.5}, {1.0, 0.22, 0.5}, {2.0, 0.1, 0.5}};
        box.loopSeconds = 2.0;
        scene.shapes.push_back(box);
        SyntheticScene::Flash flash;
        flash.x1 = c.x1;
        flash.y1 = c.y1;
        flash.x2 = c.x2;
        flash.y2 = c.y2;
        flash.startSeconds = 4.0;
        flash.endSeconds = 7.0;
        flash.blinkFrames = 1;
        scene.flashes.push_back(flash);

        const std::vector<Frame> frames = runScene(scene, 8.0);
        std::vector<int> zones;
        for (const auto& [frame, zone] : switchesOf(frames))
            zones.push_back(zone);
        if (c.switchesRight) {
            // To the flicker, and back to the box once it ended.
            EXPECT_EQ(zones, (std::vector<int>{0, 1, 3, 1})) << c.what;
        } else {
            EXPECT_EQ(zones, (std::vector<int>{0, 1})) << c.what;
            // While it flickers there is no scene at all.
            for (size_t i = 4 * kFps + 1; i < 7 * kFps; ++i)
                EXPECT_FALSE(frames[i].scene) << c.what << ", frame " << i;
        }
    }
}
