#pragma once

#include "runtime/result.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// Finds where the action is in a camera's picture: compares each grey frame
// with the one before inside an include zone, keeps a short motion history
// per pixel and gives back the box around the densest part of the moving
// pixels (the 80 % nearest to their centroid). When a quarter or more of the
// include zone moves at once (a lighting change, a camera shake), or nothing
// moves, there is no scene.
class Tracker {
public:
    struct DistancePoint {
        int x = 0;
        int y = 0;
        double squaredDistance = 0.0;
    };

    // `includePolygon` in pixels of the frame; empty means the whole frame.
    Tracker(const cv::Size& frameSize, uint8_t motionHistoryFrames, const std::vector<cv::Point>& includePolygon);

    // One detection step on an 8-bit single-channel frame of the construction
    // size; the frame is blurred in place. A frame of another size or type
    // fails and changes nothing.
    Result<void> update(cv::Mat& greyFrame);

    const std::optional<cv::Rect>& getScene() const { return scene; }
    const cv::Mat& getMask() const { return includeMask; }
    size_t getMaxMotionPoints() const { return maxMotionPoints; }

private:
    cv::Mat preprocess(cv::Mat& frame) const;
    static cv::Point centroid(const std::vector<cv::Point>& points);
    static std::vector<DistancePoint> squaredDistances(const cv::Point& centre, const std::vector<cv::Point>& points);
    static std::pair<std::vector<cv::Point>, std::vector<cv::Point>> splitPoints(
        const std::vector<DistancePoint>& sorted, size_t n);

    uint8_t motionHistoryFrames;
    cv::Mat includeMask;
    size_t maxMotionPoints = 0;
    std::optional<cv::Rect> scene;
    cv::Mat previousFrame;
    cv::Mat motionHistory;
    cv::Mat kernel;
    double keepRatio = 0.8;
    size_t maskDivisor = 4;
};
