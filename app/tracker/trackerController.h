#pragma once

#include <string>

// One running motion tracker: follows the action in one camera's picture and
// reports which of its camera views should be on the output.
class TrackerController {
public:
    // One camera view of a tracker. The controller reads only `overview` and
    // the zone; the rest is what the owner plays and where it turns a PTZ
    // camera when the view is chosen.
    struct CameraViewConfiguration {
        std::string name;
        bool overview = false;
        // The view's zone in fractions (0 to 1) of the tracker's frame:
        // left, top, right, bottom.
        float x1 = 0.0f;
        float y1 = 0.0f;
        float x2 = 0.0f;
        float y2 = 0.0f;
        std::string playlist_name;
        int ptz_preset_pos_no = 0;
        std::string ptz_preset_pos_name;

        bool operator==(const CameraViewConfiguration&) const = default;
    };
};
