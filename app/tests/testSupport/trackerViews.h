#pragma once

#include "tracker/trackerController.h"

#include <vector>

// A tracker's views of a hall: the overview, then its left, middle and right
// thirds.
inline std::vector<TrackerController::CameraViewConfiguration> overviewAndThirds() {
    std::vector<TrackerController::CameraViewConfiguration> views(4);
    views[0] = {"Hall", true, 0.0f, 0.0f, 1.0f, 1.0f, "hall", 0, ""};
    views[1] = {"Left", false, 0.0f, 0.0f, 1.0f / 3, 1.0f, "left", 0, ""};
    views[2] = {"Middle", false, 1.0f / 3, 0.0f, 2.0f / 3, 1.0f, "middle", 0, ""};
    views[3] = {"Right", false, 2.0f / 3, 0.0f, 1.0f, 1.0f, "right", 0, ""};
    return views;
}
