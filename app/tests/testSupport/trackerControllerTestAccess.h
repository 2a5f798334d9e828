#pragma once

#include "tracker/tracker.h"
#include "tracker/trackerController.h"

#include <cstdint>
#include <optional>
#include <vector>

// Runs a controller's frame step on frames a test made, on the test's thread;
// make the controller on a channel that cannot open, so its reader delivers
// nothing meanwhile.
struct TrackerControllerTestAccess {
    static void frameStep(TrackerController& controller, const std::vector<uint8_t>& yuv, uint32_t width,
                          uint32_t height, int64_t timestampUs) {
        controller.frameStep(yuv.data(), yuv.size(), width, height, timestampUs);
    }
    // Whether the controller made its tracker or its frame reader.
    static bool started(const TrackerController& controller) {
        return controller.tracker != nullptr || controller.streamReader != nullptr;
    }
    static std::optional<cv::Rect> scene(const TrackerController& controller) {
        return controller.tracker ? controller.tracker->getScene() : std::nullopt;
    }
};
