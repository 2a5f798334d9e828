// The switcher's times alone, on a real event loop: the close comes on a
// later pass and may end the owner from within, the watchdog runs again and
// again until its owner goes, and an item times out only once started.
#include "switcher/switcherTimers.h"

#include "switcher/switcherClock.h"
#include "testSupport/testEventLoop.h"
#include "unit/switcher/switcherTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(SwitcherTimers, CloseComesOnALaterPassAndMayEndTheOwner) {
    TestEventLoop loop;
    int closes = 0;
    std::unique_ptr<SwitcherTimers> timers;
    switchertest::TestOwner owner;
    owner.closeDue = [&] {
        ++closes;
        timers.reset(); // what the switcher's removal from the registry does
    };
    timers = std::make_unique<SwitcherTimers>(owner);
    EXPECT_FALSE(timers->isClosing());
    timers->requestClose();
    EXPECT_TRUE(timers->isClosing());
    EXPECT_EQ(closes, 0) << "not within the call that asks for it";
    ASSERT_TRUE(loop.runUntil([&] { return closes == 1; }));
    EXPECT_EQ(timers, nullptr);
    loop.runPasses(3);
    EXPECT_EQ(closes, 1);
}

TEST(SwitcherTimers, WatchdogRunsUntilItsOwnerGoes) {
    TestEventLoop loop;
    int checks = 0;
    switchertest::TestOwner owner;
    owner.watchdog = [&] { ++checks; };
    auto timers = std::make_unique<SwitcherTimers>(owner, 20000);
    EXPECT_FALSE(timers->hasWatchdog());
    timers->startWatchdog();
    timers->startWatchdog(); // keeps the running one
    EXPECT_TRUE(timers->hasWatchdog());
    ASSERT_TRUE(loop.runUntil([&] { return checks >= 3; }));
    timers.reset();
    const int seen = checks;
    loop.runPasses(5);
    EXPECT_EQ(checks, seen);
}

TEST(SwitcherTimers, ItemTimeOutAndSilence) {
    TestEventLoop loop;
    switchertest::TestOwner owner;
    SwitcherTimers timers(owner);
    EXPECT_FALSE(timers.itemTimedOut(1)) << "no item started";
    timers.markItemStart();
    EXPECT_NE(timers.getItemStartUs(), 0);
    EXPECT_FALSE(timers.itemTimedOut(0)) << "no time-out";
    EXPECT_FALSE(timers.itemTimedOut(3600LL * 1000000));
    ASSERT_TRUE(loop.runUntil([&] { return timers.itemTimedOut(20000); }));

    // On the switcher's clock, when it is given one.
    int64_t now = 1000000;
    SwitcherTimers driven(owner, SwitcherTimers::watchdogPeriodUs, [&] { return now; });
    driven.markItemStart();
    EXPECT_EQ(driven.getItemStartUs(), 1000000);
    now += 2999999;
    EXPECT_FALSE(driven.itemTimedOut(3000000));
    now += 1;
    EXPECT_TRUE(driven.itemTimedOut(3000000));

    struct Case {
        int64_t lastSendUs;
        int64_t nowUs;
        bool silent;
    };
    const Case cases[] = {
        {0, SwitcherTimers::silenceLimitUs, false},
        {0, SwitcherTimers::silenceLimitUs + 1, true},
        {10000000, 10000000, false},
        {0, 60000000, true}, // nothing sent yet at all
    };
    for (const auto& c : cases)
        EXPECT_EQ(SwitcherTimers::isSilent(c.lastSendUs, c.nowUs), c.silent) << c.lastSendUs << " " << c.nowUs;

    // After a pause, a track has the silence limit from the resumption.
    const int64_t sent = 10000000;
    const int64_t resumed = sent + 9000000;
    EXPECT_TRUE(driven.isTrackSilent(sent, resumed + 1));
    driven.markResumed(resumed);
    EXPECT_FALSE(driven.isTrackSilent(sent, resumed + SwitcherTimers::silenceLimitUs));
    EXPECT_TRUE(driven.isTrackSilent(sent, resumed + SwitcherTimers::silenceLimitUs + 1));
    EXPECT_FALSE(driven.isTrackSilent(resumed + 1000000, resumed + SwitcherTimers::silenceLimitUs + 1));
}

} // namespace
