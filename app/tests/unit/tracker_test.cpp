#include "tracker/tracker.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

cv::Mat blank(int value = 40) {
    return cv::Mat(180, 320, CV_8UC1, cv::Scalar(value));
}

cv::Mat withSquare(int x, int y, int side, int value = 220) {
    cv::Mat frame = blank();
    cv::rectangle(frame, cv::Rect(x, y, side, side), cv::Scalar(value), cv::FILLED);
    return frame;
}

// Updates with a copy (the detector blurs its input) and returns the scene.
std::optional<cv::Rect> step(Tracker& tracker, const cv::Mat& frame) {
    cv::Mat copy = frame.clone();
    EXPECT_EQ(tracker.update(copy).error(), "");
    return tracker.getScene();
}

} // namespace

TEST(TrackerTest, IncludeMaskAndPointBudget) {
    struct Case {
        const char* what;
        std::vector<cv::Point> polygon;
        size_t maxMotionPoints;
    };
    const std::vector<Case> cases = {
        {"empty polygon: whole frame", {}, 320 * 180 / 4},
        {"a 100 x 60 rectangle", {{10, 10}, {109, 10}, {109, 69}, {10, 69}}, 100 * 60 / 4},
        // fillPoly draws the single pixel: 1 / 4 = 0, no scene ever.
        {"fewer than 4 pixels", {{5, 5}, {5, 5}, {5, 5}}, 0},
    };
    for (const Case& c : cases) {
        Tracker tracker(cv::Size(320, 180), 5, c.polygon);
        EXPECT_EQ(tracker.getMaxMotionPoints(), c.maxMotionPoints) << c.what;
    }
}

TEST(TrackerTest, FirstUpdateOnlyStoresTheFrame) {
    Tracker tracker(cv::Size(320, 180), 5, {});
    EXPECT_FALSE(step(tracker, withSquare(50, 50, 30)));
    // The next frame differs: the square went away.
    const auto scene = step(tracker, blank());
    ASSERT_TRUE(scene);
    EXPECT_TRUE((cv::Rect(40, 40, 50, 50) & *scene) == *scene) << *scene;
    EXPECT_GE(scene->width, 20);
}

TEST(TrackerTest, MotionHistoryLastsItsFramesAndAnEmptyMotionSetClearsTheScene) {
    // A square appears once: it counts as moving in that frame and the two
    // after it (history 3), then nothing moves and the scene is cleared,
    // not a box of nothing at the corner.
    Tracker tracker(cv::Size(320, 180), 3, {});
    step(tracker, blank());
    const cv::Mat square = withSquare(200, 80, 40);
    std::vector<bool> present;
    for (int i = 0; i < 5; ++i)
        present.push_back(step(tracker, square).has_value());
    EXPECT_EQ(present, (std::vector<bool>{true, true, true, false, false}));
}

TEST(TrackerTest, AQuarterOfTheIncludeZoneMovingGivesNoScene) {
    struct Case {
        const char* what;
        cv::Rect changed;
        bool scene;
    };
    // 320 x 180 = 57600 pixels, a quarter is 14400.
    const std::vector<Case> cases = {
        {"a fifth of the frame", cv::Rect(0, 0, 64, 180), true},
        {"a third of the frame", cv::Rect(0, 0, 107, 180), false},
        {"the whole frame", cv::Rect(0, 0, 320, 180), false},
    };
    for (const Case& c : cases) {
        Tracker tracker(cv::Size(320, 180), 5, {});
        step(tracker, blank());
        cv::Mat lit = blank();
        lit(c.changed).setTo(200);
        EXPECT_EQ(step(tracker, lit).has_value(), c.scene) << c.what;
    }
}

TEST(TrackerTest, OutsideTheIncludeZoneNothingMoves) {
    // Include only the left half; a square on the right is never seen.
    Tracker tracker(cv::Size(320, 180), 5, {{0, 0}, {159, 0}, {159, 179}, {0, 179}});
    step(tracker, blank());
    EXPECT_FALSE(step(tracker, withSquare(220, 60, 40)));
    const auto scene = step(tracker, withSquare(40, 60, 40));
    ASSERT_TRUE(scene);
    EXPECT_LT(scene->x + scene->width, 160);
}

TEST(TrackerTest, FarOutliersDoNotWidenTheScene) {
    // A large moving square and a small far-away speck: the speck's pixels
    // are among the fifth farthest from the centroid and left out.
    Tracker tracker(cv::Size(320, 180), 5, {});
    step(tracker, blank());
    cv::Mat frame = withSquare(40, 40, 50);
    cv::rectangle(frame, cv::Rect(290, 150, 6, 6), cv::Scalar(220), cv::FILLED);
    const auto scene = step(tracker, frame);
    ASSERT_TRUE(scene);
    EXPECT_LT(scene->x + scene->width, 120) << *scene;
    EXPECT_LT(scene->y + scene->height, 120) << *scene;
}

TEST(TrackerTest, RefusesFramesOfAnotherSizeOrType) {
    Tracker tracker(cv::Size(320, 180), 5, {});
    cv::Mat small(90, 160, CV_8UC1, cv::Scalar(0));
    EXPECT_EQ(tracker.update(small).error(), "frame of another size or type than the tracker's");
    cv::Mat colour(180, 320, CV_8UC3, cv::Scalar(0, 0, 0));
    EXPECT_EQ(tracker.update(colour).error(), "frame of another size or type than the tracker's");
}

TEST(TrackerTest, TheFrameIsBlurredInPlaceBeforeItIsCompared) {
    Tracker tracker(cv::Size(320, 180), 5, {});
    for (const cv::Mat& original : {withSquare(50, 50, 30), blank()}) {
        cv::Mat frame = original.clone();
        EXPECT_EQ(tracker.update(frame).error(), "");
        cv::Mat expected;
        cv::GaussianBlur(original, expected, cv::Size(5, 5), 0, 0, cv::BORDER_DEFAULT);
        EXPECT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0.0);
    }
}

// A 40 x 40 include zone allows fewer than 400 moving pixels. A uniform
// change of a rectangle well inside the zone moves exactly its own pixels.
const std::vector<cv::Point> kSmallZone = {{50, 50}, {89, 50}, {89, 89}, {50, 89}};

TEST(TrackerTest, ExactlyMaxMotionPointsMovingGiveNoScene) {
    struct Case {
        cv::Rect changed;
        bool scene;
    };
    const std::vector<Case> cases = {
        {cv::Rect(60, 60, 20, 20), false}, // 400 pixels
        {cv::Rect(60, 60, 21, 19), true},  // 399
        {cv::Rect(60, 60, 19, 21), true},  // 399
    };
    for (const Case& c : cases) {
        Tracker tracker(cv::Size(320, 180), 5, kSmallZone);
        ASSERT_EQ(tracker.getMaxMotionPoints(), 400u);
        step(tracker, blank());
        cv::Mat lit = blank();
        lit(c.changed).setTo(200);
        EXPECT_EQ(step(tracker, lit).has_value(), c.scene) << c.changed;
    }
}

TEST(TrackerTest, OpeningRemovesStreaksThinnerThanTheKernel) {
    // A moving square of 361 pixels and, apart from it, a streak two pixels
    // wide. Kept, the streak's pixels would bring the count past the zone's
    // 400 and clear the scene; removed, the scene is the square's.
    Tracker tracker(cv::Size(320, 180), 5, kSmallZone);
    step(tracker, blank());
    cv::Mat frame = blank();
    frame(cv::Rect(53, 53, 19, 19)).setTo(200);
    frame(cv::Rect(80, 53, 2, 32)).setTo(200);
    const auto scene = step(tracker, frame);
    ASSERT_TRUE(scene);
    EXPECT_LE(scene->x + scene->width, 72) << *scene;
}
