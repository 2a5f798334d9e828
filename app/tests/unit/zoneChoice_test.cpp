#include "tracker/zoneChoice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace {

// [Hall (overview), Stage, Door] on a 1000 x 500 frame.
ZoneChoice hallStageDoor() {
    return ZoneChoice(1000, 500,
                      {{true, 0.0f, 0.0f, 1.0f, 1.0f}, {false, 0.0f, 0.0f, 0.5f, 1.0f}, {false, 0.5f, 0.0f, 1.0f, 1.0f}});
}

const ZoneChoice::Box kInStage{100, 100, 200, 200};
const ZoneChoice::Box kInDoor{600, 100, 200, 200};
// Inside Stage's whole area but within its outer tenth on the left.
const ZoneChoice::Box kStageEdge{20, 100, 200, 200};

// Feeds one frame every 40 ms from `startMs`; returns the switches seen with
// the frame number of each.
std::vector<std::pair<int, int>> feed(ZoneChoice& choice, const std::optional<ZoneChoice::Box>& box, int frames,
                                      int64_t& nowMs) {
    std::vector<std::pair<int, int>> switches;
    for (int i = 0; i < frames; ++i, nowMs += 40) {
        if (auto index = choice.update(box, nowMs))
            switches.emplace_back(i, *index);
    }
    return switches;
}

} // namespace

TEST(ZoneChoiceTest, FirstFrameAnnouncesTheOverviewAtOnce) {
    // Times near 0 as well: a steady clock that started recently must not
    // hold the first announcement back.
    for (int64_t start : {int64_t{0}, int64_t{10}, int64_t{123456789}}) {
        ZoneChoice choice = hallStageDoor();
        EXPECT_EQ(choice.update(std::nullopt, start), std::optional<int>(0)) << start;
        EXPECT_EQ(choice.selectedIndex(), 0);
    }
}

TEST(ZoneChoiceTest, ZoneSearch) {
    ZoneChoice choice = hallStageDoor();
    EXPECT_EQ(choice.findBestZone(kInStage), 1);
    EXPECT_EQ(choice.findBestZone(kInDoor), 2);
    // Outer tenth: not in Stage while Stage is not shown.
    EXPECT_EQ(choice.findBestZone(kStageEdge), 0);
    // Spanning both zones: in none.
    EXPECT_EQ(choice.findBestZone({400, 100, 200, 100}), 0);
}

TEST(ZoneChoiceTest, SixFramesInARowAndMoreThanASecondSwitch) {
    ZoneChoice choice = hallStageDoor();
    int64_t now = 100000;
    ASSERT_EQ(choice.update(std::nullopt, now), std::optional<int>(0));
    now += 1001;
    // Frames 0..4 propose Stage: no switch; the 6th (index 5) does.
    auto switches = feed(choice, kInStage, 10, now);
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0], std::make_pair(5, 1));

    // Stage is selected now: the edge box keeps it.
    now += 2000;
    EXPECT_TRUE(feed(choice, kStageEdge, 10, now).empty());
    EXPECT_EQ(choice.selectedIndex(), 1);
}

TEST(ZoneChoiceTest, MinimumIntervalHoldsASwitchBack) {
    ZoneChoice choice = hallStageDoor();
    int64_t now = 100000;
    choice.update(std::nullopt, now);
    now += 1001;
    ASSERT_EQ(feed(choice, kInStage, 6, now).size(), 1u);
    const int64_t switchedAt = now - 40;
    // Door from the next frame on: the 6-frame run is done after 240 ms, the
    // switch waits until more than 1000 ms have passed since Stage.
    auto switches = feed(choice, kInDoor, 40, now);
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].second, 2);
    const int64_t doorAt = switchedAt + 40 + 40 * switches[0].first;
    EXPECT_GT(doorAt - switchedAt, 1000);
    EXPECT_LE(doorAt - switchedAt, 1040);
}

TEST(ZoneChoiceTest, AFrameWithoutDetectionRestartsTheCount) {
    ZoneChoice choice = hallStageDoor();
    int64_t now = 100000;
    choice.update(std::nullopt, now);
    now += 1001;
    EXPECT_TRUE(feed(choice, kInStage, 5, now).empty());
    EXPECT_TRUE(feed(choice, std::nullopt, 1, now).empty());
    EXPECT_TRUE(feed(choice, kInStage, 5, now).empty());
    auto switches = feed(choice, kInStage, 1, now);
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].second, 1);
}

TEST(ZoneChoiceTest, BoxInNoZoneReturnsToTheOverviewOnTheFirstFrame) {
    ZoneChoice choice = hallStageDoor();
    int64_t now = 100000;
    choice.update(std::nullopt, now);
    now += 1001;
    feed(choice, kInStage, 6, now);
    ASSERT_EQ(choice.selectedIndex(), 1);
    now += 1000;
    const ZoneChoice::Box spanning{400, 100, 200, 100};
    EXPECT_EQ(choice.update(spanning, now), std::optional<int>(0));
}

TEST(ZoneChoiceTest, OverviewReturnsFiveSecondsAfterTheLastDetection) {
    ZoneChoice choice = hallStageDoor();
    int64_t now = 100000;
    choice.update(std::nullopt, now);
    now += 1001;
    feed(choice, kInStage, 6, now);
    ASSERT_EQ(choice.selectedIndex(), 1);
    const int64_t lastDetection = now - 40;
    EXPECT_FALSE(choice.update(std::nullopt, lastDetection + 4999));
    EXPECT_EQ(choice.update(std::nullopt, lastDetection + 5000), std::optional<int>(0));
    EXPECT_FALSE(choice.update(std::nullopt, lastDetection + 9000));
}

TEST(ZoneChoiceTest, OverviewIndexChoice) {
    struct Case {
        const char* what;
        std::vector<ZoneChoice::Zone> zones;
        int overview;
    };
    const std::vector<Case> cases = {
        {"none marked: the first", {{false, 0.0f, 0.0f, 0.5f, 1.0f}, {false, 0.5f, 0.0f, 1.0f, 1.0f}}, 0},
        {"two marked: the first of them",
         {{false, 0.0f, 0.0f, 0.5f, 1.0f}, {true, 0.0f, 0.0f, 1.0f, 1.0f}, {true, 0.5f, 0.0f, 1.0f, 1.0f}},
         1},
    };
    for (const Case& c : cases) {
        ZoneChoice choice(1000, 500, c.zones);
        EXPECT_EQ(choice.overviewIndex(), c.overview) << c.what;
    }

    // No overview: index 0 is searched as a zone and, being the fallback,
    // needs no 6-frame run.
    ZoneChoice noOverview(1000, 500, cases[0].zones);
    int64_t now = 100000;
    EXPECT_EQ(noOverview.update(std::nullopt, now), std::optional<int>(0));
    now += 1001;
    auto toRight = feed(noOverview, kInDoor, 6, now);
    ASSERT_EQ(toRight.size(), 1u);
    EXPECT_EQ(toRight[0].second, 1);
    now += 1001;
    EXPECT_EQ(noOverview.update(kInStage, now), std::optional<int>(0));

    // The second overview is never chosen, even for a box inside it.
    ZoneChoice twoOverviews(1000, 500, cases[1].zones);
    now = 100000;
    twoOverviews.update(std::nullopt, now);
    now += 1001;
    EXPECT_TRUE(feed(twoOverviews, kInDoor, 20, now).empty());
}

TEST(ZoneChoiceTest, OverlappingZonesTakeTheFirstInListOrder) {
    ZoneChoice choice(1000, 500,
                      {{true, 0.0f, 0.0f, 1.0f, 1.0f}, {false, 0.0f, 0.0f, 0.6f, 1.0f}, {false, 0.0f, 0.0f, 1.0f, 1.0f}});
    int64_t now = 100000;
    choice.update(std::nullopt, now);
    now += 1001;
    // Right part only: zone 2.
    feed(choice, ZoneChoice::Box{700, 100, 100, 100}, 6, now);
    ASSERT_EQ(choice.selectedIndex(), 2);
    // A box in both 1 and 2 proposes 1 although 2 is shown.
    EXPECT_EQ(choice.findBestZone(kInStage), 1);
}

TEST(ZoneChoiceTest, NanZonesHoldNothing) {
    const float nan = std::nanf("");
    ZoneChoice choice(1000, 500, {{true, 0.0f, 0.0f, 1.0f, 1.0f}, {false, nan, 0.0f, 0.5f, 1.0f}});
    EXPECT_EQ(choice.findBestZone(kInStage), 0);
}
