#pragma once

#include "tracker/vector2f.h"
#include "tracker/zoneChoice.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class StreamReader;
class Tracker;
class VdoImage;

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

    // Called on the frame-reading thread with the tracker's name and the index
    // (into the camera list) of each newly chosen view. It must not wait for a
    // lock that the owner holds while it destroys the controller.
    using CameraChangeCallback = std::function<void(const std::string& trackerName, int cameraIndex)>;

    // Starts reading camera channel `cameraViewNumber` at width x height and
    // fps at once. A size the frames cannot have (not positive and even, or
    // too large) or an empty camera list is logged and the tracker then never
    // reads nor calls back.
    TrackerController(const std::string& name, int cameraViewNumber, int width, int height, int fps,
                      int motionHistoryFrames, const std::vector<Vector2f>& includeZone,
                      const std::vector<CameraViewConfiguration>& cameraList, CameraChangeCallback callback);
    // Stops the frame-reading thread: a frame step in progress finishes first,
    // no callback follows. Returns within a bounded time even when the camera
    // stalls (see StreamReader).
    ~TrackerController();
    TrackerController(const TrackerController&) = delete;
    TrackerController& operator=(const TrackerController&) = delete;

    // Asks the frame thread to stop without waiting for it; the destructor
    // then waits at most what is left of the stop time-out.
    void requestStop();

    const std::string& getName() const { return name; }

    // Largest width and height accepted.
    static constexpr int kMaxFrameSide = 4096;
    static bool validFrameSize(int width, int height);

private:
    friend struct TrackerControllerTestAccess;

    void onFrame(const VdoImage& image);
    // One frame: YUV 4:2:0 bytes as the service lent them, checked against
    // the tracker's size before they are read.
    void frameStep(const void* data, size_t size, uint32_t frameWidth, uint32_t frameHeight, int64_t timestampUs);
    void logFrameProblem(const std::string& what);

    std::shared_ptr<StreamReader> streamReader;
    const std::string name;
    int width = 0;
    int height = 0;
    std::vector<CameraViewConfiguration> cameras;
    CameraChangeCallback cameraChangeCallback;
    std::shared_ptr<Tracker> tracker;
    ZoneChoice zoneChoice;
    // Frames refused or failed in a row; only the first of a run is logged
    // in full.
    uint64_t frameProblems = 0;
};
