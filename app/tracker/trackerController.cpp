/*
 * Turns each camera frame into a decision about which camera view belongs on the output. The
 * constructor checks its settings, builds the motion tracker and the zone choice, and starts the
 * stream reader last, because frames may arrive at once and need the other two. Each frame then
 * passes through onFrame to frameStep, which checks its size, makes a grey copy, lets the tracker
 * find the scene box and hands that box to the zone choice. The owner's callback runs only when
 * the choice changes. Frames that fail are counted and skipped.
 */
#include "tracker/trackerController.h"

#include "runtime/logger.h"
#include "runtime/utilsSystem.h"
#include "tracker/streamReader.h"
#include "tracker/tracker.h"
#include "tracker/vdoImage.h"

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

namespace {

// A fraction of the frame as a pixel coordinate; values no frame has are
// pinned so the conversion stays defined (NaN counts as 0).
int toPixel(int size, float fraction) {
    // For a width of 1920, a fraction of 0.5 gives 960, while 2000 gives 3840000 and is pinned to
    // 1048576.
    const float value = static_cast<float>(size) * fraction;
    if (!std::isfinite(value))
        return std::isnan(value) ? 0 : (value > 0 ? 1 << 20 : -(1 << 20));
    return static_cast<int>(std::clamp(value, -static_cast<float>(1 << 20), static_cast<float>(1 << 20)));
}

} // namespace

// Sides must be even because 4:2:0 video halves the colour planes in both directions, so height /
// 2 * 3 rows come out exact: 1080 gives 1620.
bool TrackerController::validFrameSize(int width, int height) {
    return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 && width <= kMaxFrameSide &&
           height <= kMaxFrameSide;
}

TrackerController::TrackerController(const std::string& name, int cameraViewNumber, int width, int height, int fps,
                                     int motionHistoryFrames, const std::vector<Vector2f>& includeZone,
                                     const std::vector<CameraViewConfiguration>& cameraList,
                                     CameraChangeCallback callback)
    : name(name), width(width), height(height), cameras(cameraList), cameraChangeCallback(std::move(callback)) {
    std::string problem;
    if (!validFrameSize(width, height))
        problem = "frame size " + std::to_string(width) + "x" + std::to_string(height) +
                  " is not a positive even size up to " + std::to_string(kMaxFrameSide);
    else if (cameraViewNumber < 0)
        problem = "camera view number " + std::to_string(cameraViewNumber) + " is negative";
    else if (fps <= 0)
        problem = "frame rate " + std::to_string(fps) + " is not positive";
    else if (motionHistoryFrames < 1 || motionHistoryFrames > 255)
        problem = "motion history of " + std::to_string(motionHistoryFrames) + " frames is not 1 to 255";
    else if (cameras.empty())
        problem = "no camera views";
    else if (!cameraChangeCallback)
        problem = "no camera change callback";
    // The first problem found wins. Returning here leaves tracker and streamReader null, which
    // frameStep and requestStop test for, so a refused controller can still be called and
    // destroyed.
    if (!problem.empty()) {
        Logger::log("TrackerController - " + name + ": " + problem + ", tracker not started", Logger::Error);
        return;
    }

    std::vector<cv::Point> polygon;
    polygon.reserve(includeZone.size());
    for (const Vector2f& vertex : includeZone)
        polygon.emplace_back(toPixel(width, vertex.x), toPixel(height, vertex.y));
    tracker = std::make_shared<Tracker>(cv::Size(width, height), static_cast<uint8_t>(motionHistoryFrames),
                                        polygon);

    // Zones keep the order of the camera list, so an index from the zone choice is also the camera
    // index given to the callback.
    std::vector<ZoneChoice::Zone> zones;
    zones.reserve(cameras.size());
    for (const CameraViewConfiguration& camera : cameras)
        zones.push_back({camera.overview, camera.x1, camera.y1, camera.x2, camera.y2});
    zoneChoice = ZoneChoice(width, height, std::move(zones));

    // Last: the thread may deliver a frame at once.
    streamReader = std::make_shared<StreamReader>(static_cast<unsigned>(cameraViewNumber), static_cast<unsigned>(width),
                                                  static_cast<unsigned>(height), static_cast<unsigned>(fps),
                                                  [this](const VdoImage& image) { onFrame(image); });
}

void TrackerController::requestStop() {
    if (streamReader)
        streamReader->requestStop();
}

TrackerController::~TrackerController() {
    // The reader first: no frame step runs once it is gone.
    streamReader.reset();
}

void TrackerController::logFrameProblem(const std::string& what) {
    // Problems 1, 100, 200 and so on of a run are logged, so a camera that keeps failing does not
    // flood the log.
    ++frameProblems;
    if (frameProblems == 1 || frameProblems % 100 == 0)
        Logger::log("TrackerController - " + name + ": frame skipped (" + std::to_string(frameProblems) +
                        " in a row): " + what,
                    Logger::Warning);
}

void TrackerController::onFrame(const VdoImage& image) {
    frameStep(image.data(), image.frameSize(), image.width(), image.height(), image.timestamp());
}

void TrackerController::frameStep(const void* data, size_t size, uint32_t frameWidth, uint32_t frameHeight,
                                  int64_t timestampUs) {
    if (!tracker)
        return;
    // One brightness byte per pixel and half as much again for colour: 1920x1080 needs 3110400
    // bytes. A larger buffer is accepted; a smaller one would be read past its end.
    const size_t needed = static_cast<size_t>(width) * static_cast<size_t>(height) / 2 * 3;
    if (frameWidth != static_cast<uint32_t>(width) || frameHeight != static_cast<uint32_t>(height)) {
        logFrameProblem("frame of " + std::to_string(frameWidth) + "x" + std::to_string(frameHeight) + " instead of " +
                        std::to_string(width) + "x" + std::to_string(height));
        return;
    }
    if (!data || size < needed) {
        logFrameProblem("frame of " + std::to_string(size) + " bytes, " + std::to_string(needed) + " needed");
        return;
    }
    try {
        // The service's buffer is read in place, never written.
        const cv::Mat yuv(height / 2 * 3, width, CV_8UC1, const_cast<void*>(data));
        // The conversion writes the brightness plane into a Mat of its own, so the blur that the
        // tracker does in place does not reach the lent buffer.
        cv::Mat grey;
        cv::cvtColor(yuv, grey, cv::COLOR_YUV2GRAY_420);
        // The time logged below starts after the grey conversion and, as t2 is taken after the
        // callback, includes the callback's own time.
        const int64_t t1 = Utils::steadyMs();
        // A failed update returns before the zone choice, so a broken frame is not taken for one
        // without motion.
        if (const Result<void> updated = tracker->update(grey); !updated) {
            logFrameProblem(updated.error());
            return;
        }
        std::optional<ZoneChoice::Box> box;
        if (const auto& scene = tracker->getScene())
            box = ZoneChoice::Box{scene->x, scene->y, scene->width, scene->height};
        // Intervals run on the frames' capture times (the monotonic clock):
        // how fast frames are processed does not stretch them.
        const int64_t nowMs = timestampUs > 0 ? timestampUs / 1000 : Utils::steadyMs();
        // An empty box is passed on too, since a run of frames without a scene is what brings the
        // overview back.
        const std::optional<int> switchTo = zoneChoice.update(box, nowMs);
        frameProblems = 0;
        if (switchTo) {
            if (Logger::getLevel() > Logger::Debug)
                Logger::log("TrackerController - best zone: " + std::to_string(*switchTo), Logger::Trace);
            cameraChangeCallback(name, *switchTo);
        }
        if (Logger::getLevel() > Logger::Debug) {
            const int64_t t2 = Utils::steadyMs();
            std::string sceneText = "no objects detected";
            if (box)
                sceneText = "AABB(" + std::to_string(box->x) + " " + std::to_string(box->y) + " - " +
                            std::to_string(box->width) + " " + std::to_string(box->height) + ")";
            char text[256];
            std::snprintf(text, sizeof text, "TrackerController - update focus: %ld ms, scene: %s, selectedZone: %d",
                          static_cast<long>(t2 - t1), sceneText.c_str(), zoneChoice.selectedIndex());
            Logger::log(text, Logger::Trace);
        }
    } catch (const cv::Exception& e) {
        // cv::Exception derives from std::exception, so its handler must come before the general
        // one.
        logFrameProblem(std::string("image operation failed: ") + e.what());
    } catch (const std::exception& e) {
        logFrameProblem(e.what());
    }
}
