/*
 * Turns the changes between consecutive grey frames into one bounding box, kept in scene. update()
 * blurs and masks the frame, marks the pixels that differ from previousFrame, merges them with the
 * fading marks in motionHistory and boxes the points nearest their centroid. The first accepted
 * frame only fills previousFrame, so a box takes at least two, and frames must arrive in order.
 */
#include "tracker/tracker.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

Tracker::Tracker(const cv::Size& frameSize, uint8_t motionHistoryFrames, const std::vector<cv::Point>& includePolygon)
    : motionHistoryFrames(motionHistoryFrames),
      includeMask(frameSize, CV_8UC1, cv::Scalar(0)),
      motionHistory(frameSize, CV_8UC1, cv::Scalar(0)),
      kernel(cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3), cv::Point(-1, -1))) {
    if (includePolygon.empty()) {
        includeMask.setTo(255);
    } else {
        std::vector<std::vector<cv::Point>> contours{includePolygon};
        cv::fillPoly(includeMask, contours, cv::Scalar(255), cv::LINE_8, 0, cv::Point(0, 0));
    }
    // Upper limit for moving pixels, scaled to the included area: a change at or above it, such as
    // the whole picture shifting, counts as no detection.
    maxMotionPoints = static_cast<size_t>(cv::countNonZero(includeMask)) / maskDivisor;
}

cv::Mat Tracker::preprocess(cv::Mat& frame) const {
    cv::GaussianBlur(frame, frame, cv::Size(5, 5), 0, 0, cv::BORDER_DEFAULT);
    // A buffer of its own, since update() keeps it as previousFrame while the caller's frame,
    // blurred in place, may be reused. Excluded pixels are 0 in each result and so never differ.
    cv::Mat result(frame.size(), frame.type(), cv::Scalar(0));
    frame.copyTo(result, includeMask);
    return result;
}

// Needs at least one point, as it divides by their number; update() ensures this through
// keepCount.
cv::Point Tracker::centroid(const std::vector<cv::Point>& points) {
    float sumX = 0.0f;
    float sumY = 0.0f;
    for (const cv::Point& p : points) {
        sumX += static_cast<float>(p.x);
        sumY += static_cast<float>(p.y);
    }
    const float n = static_cast<float>(points.size());
    return {static_cast<int>(lrintf(sumX / n)), static_cast<int>(lrintf(sumY / n))};
}

std::vector<Tracker::DistancePoint> Tracker::squaredDistances(const cv::Point& centre,
                                                              const std::vector<cv::Point>& points) {
    std::vector<DistancePoint> records;
    records.reserve(points.size());
    for (const cv::Point& p : points) {
        const int dx = p.x - centre.x;
        const int dy = p.y - centre.y;
        // Widened to double before multiplying, so large offsets cannot overflow int.
        records.push_back({p.x, p.y, static_cast<double>(dx) * dx + static_cast<double>(dy) * dy});
    }
    return records;
}

std::pair<std::vector<cv::Point>, std::vector<cv::Point>> Tracker::splitPoints(const std::vector<DistancePoint>& sorted,
                                                                                 size_t n) {
    std::pair<std::vector<cv::Point>, std::vector<cv::Point>> parts;
    // Without this cap the unsigned subtraction below would wrap for an n beyond the list.
    n = std::min(n, sorted.size());
    parts.first.reserve(n);
    parts.second.reserve(sorted.size() - n);
    for (size_t i = 0; i < sorted.size(); ++i)
        (i < n ? parts.first : parts.second).emplace_back(sorted[i].x, sorted[i].y);
    return parts;
}

Result<void> Tracker::update(cv::Mat& greyFrame) {
    if (greyFrame.size() != includeMask.size() || greyFrame.type() != CV_8UC1)
        return fail("frame of another size or type than the tracker's");
    cv::Mat current = preprocess(greyFrame);
    if (!previousFrame.empty()) {
        cv::Mat difference;
        cv::absdiff(current, previousFrame, difference);
        cv::Mat motion;
        // Otsu's method picks the threshold from the difference itself, so the 0 is ignored;
        // moving pixels get motionHistoryFrames as their value.
        cv::threshold(difference, motion, 0, motionHistoryFrames, cv::THRESH_BINARY | cv::THRESH_OTSU);
        cv::morphologyEx(motion, motion, cv::MORPH_CLOSE, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT);
        cv::morphologyEx(motion, motion, cv::MORPH_OPEN, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT);
        cv::max(motionHistory, motion, motion);
        // Marks fade by one per frame and saturate at 0: with motionHistoryFrames 3, a pixel that
        // moved once reads 3, 2, 1, then 0.
        cv::subtract(motion, cv::Scalar(1), motionHistory);

        std::vector<cv::Point> points;
        cv::findNonZero(motion, points);
        const size_t keepCount = static_cast<size_t>(static_cast<double>(points.size()) * keepRatio);
        // No moving pixel, or too few to keep one, is no detection: a box
        // made of nothing would sit at the frame's corner and hold back the
        // return to the overview.
        if (maxMotionPoints > points.size() && keepCount > 0) {
            std::vector<DistancePoint> records = squaredDistances(centroid(points), points);
            std::sort(records.begin(), records.end(), [](const DistancePoint& a, const DistancePoint& b) {
                return a.squaredDistance < b.squaredDistance;
            });
            // Leaving out the farthest points keeps stray pixels from stretching the box.
            scene = cv::boundingRect(splitPoints(records, keepCount).first);
        } else {
            scene.reset();
        }
    }
    previousFrame = current;
    return {};
}
