#include "tracker/framePacer.h"

#include <gtest/gtest.h>

#include <optional>

TEST(FramePacerTest, FramesLaterThanTheSmallestDelayPlusAnIntervalAreSkipped) {
    FramePacer pacer(25, 0);
    EXPECT_EQ(pacer.frameIntervalUs(), 40000);
    // The first frame always passes and sets the minimum.
    EXPECT_TRUE(pacer.admit(90000));
    EXPECT_EQ(pacer.minDelayUs(), 90000);
    EXPECT_TRUE(pacer.admit(90000));
    EXPECT_TRUE(pacer.admit(130000));
    EXPECT_FALSE(pacer.admit(130001));
    // A fresher frame lowers the minimum.
    EXPECT_TRUE(pacer.admit(20000));
    EXPECT_FALSE(pacer.admit(60001));
    EXPECT_TRUE(pacer.admit(60000));
}

TEST(FramePacerTest, ZeroFrameRateDeliversOnlyFramesAtOrBelowTheMinimum) {
    FramePacer pacer(0, 0);
    EXPECT_TRUE(pacer.admit(5000));
    EXPECT_TRUE(pacer.admit(5000));
    EXPECT_FALSE(pacer.admit(5001));
    for (int i = 0; i < 10; ++i)
        pacer.delivered(i);
    EXPECT_FALSE(pacer.delivered(120000));
}

TEST(FramePacerTest, OverloadWindow) {
    struct Case {
        const char* what;
        uint32_t framerate;
        int64_t windowMs;
        int delivered;
        std::optional<int64_t> missed;
    };
    const Case cases[] = {
        {"too few", 25, 60500, 1300, 200},
        {"enough", 25, 60500, 1400, std::nullopt},
        // 10 fps over 100 s expects 1000; 800 delivered are more than a
        // minute's 600, so the frames missed in the window are shown.
        {"long window", 10, 100000, 800, 200},
    };
    for (const Case& c : cases) {
        FramePacer pacer(c.framerate, 1000);
        for (int i = 1; i < c.delivered; ++i)
            EXPECT_FALSE(pacer.delivered(1000 + 100)) << c.what;
        EXPECT_EQ(pacer.delivered(1000 + c.windowMs), c.missed) << c.what;
        // A new window starts.
        EXPECT_FALSE(pacer.delivered(1000 + c.windowMs + 30000)) << c.what;
    }
}

TEST(FramePacerTest, AWindowOfExactlyAMinuteIsNotYetClosed) {
    FramePacer pacer(25, 0);
    EXPECT_FALSE(pacer.delivered(60000));
    EXPECT_EQ(pacer.delivered(60001), std::optional<int64_t>(1500 - 2));
}
