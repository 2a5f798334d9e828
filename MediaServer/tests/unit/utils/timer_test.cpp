#include "utils/timer.h"

#include "communication/communicatorBase.h"
#include "serverContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A real libevent loop installed as the server's loop for the test.
class TimerTest : public testing::Test {
protected:
    void SetUp() override {
        base = event_base_new();
        ASSERT_NE(base, nullptr);
        ServerContext::instance().eventBase = base;
    }
    void TearDown() override {
        ServerContext::instance().eventBase = nullptr;
        event_base_free(base);
    }
    // Runs the loop until no event is left; a timer that is never stopped
    // ends the run after a while instead of hanging the test.
    void runLoop() {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline)
            if (event_base_loop(base, EVLOOP_ONCE) != 0)
                return;
        ADD_FAILURE() << "events still pending";
    }

    event_base* base = nullptr;
};

TEST_F(TimerTest, ZeroDelayRunsOnceOnTheNextPass) {
    int calls = 0;
    auto data = std::make_shared<UserDataString>("payload");
    std::string seen;
    Timer timer(
        [&](const std::shared_ptr<UserData>& userData) {
            ++calls;
            seen = std::dynamic_pointer_cast<UserDataString>(userData)->value;
        },
        data);
    EXPECT_TRUE(timer.isPending());
    EXPECT_EQ(calls, 0);
    event_base_loop(base, EVLOOP_ONCE);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, "payload");
    EXPECT_FALSE(timer.isPending());
    EXPECT_EQ(event_base_loop(base, EVLOOP_NONBLOCK), 1); // nothing left
    EXPECT_EQ(calls, 1);
}

TEST_F(TimerTest, OneShotFiresOnceAfterItsTimeout) {
    int calls = 0;
    auto start = Clock::now();
    Clock::time_point firedAt;
    Timer timer(
        timeval{0, 30000},
        [&](const std::shared_ptr<UserData>&) {
            ++calls;
            firedAt = Clock::now();
        },
        nullptr);
    runLoop();
    EXPECT_EQ(calls, 1);
    EXPECT_GE(firedAt - start, std::chrono::milliseconds(25));
}

TEST_F(TimerTest, PeriodicFiresUntilDestroyedFromItsOwnCallback) {
    std::unique_ptr<Timer> timer;
    std::vector<Clock::time_point> fired;
    auto start = Clock::now();
    timer = std::make_unique<Timer>(
        timeval{0, 50000}, EV_PERSIST,
        [&](const std::shared_ptr<UserData>&) {
            fired.push_back(Clock::now());
            if (fired.size() == 3)
                timer.reset();
        },
        nullptr);
    runLoop();
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(timer, nullptr);
    // Lower bounds only: the period's grid starts when the timer is made
    // (a late first call does not move the later ones back).
    EXPECT_GE(fired[0] - start, std::chrono::milliseconds(45));
    EXPECT_GE(fired[2] - start, std::chrono::milliseconds(145));
}

TEST_F(TimerTest, DestroyingCancels) {
    int calls = 0;
    auto count = [&](const std::shared_ptr<UserData>&) { ++calls; };
    {
        Timer zeroDelay(count, nullptr);
        Timer oneShot(timeval{0, 1000}, count, nullptr);
        Timer periodic(timeval{0, 1000}, EV_PERSIST, count, nullptr);
    }
    runLoop();
    EXPECT_EQ(calls, 0);
}

TEST_F(TimerTest, PeriodicStoppedByAnotherTimer) {
    int ticks = 0;
    auto periodic = std::make_unique<Timer>(
        timeval{0, 10000}, EV_PERSIST, [&](const std::shared_ptr<UserData>&) { ++ticks; }, nullptr);
    int stopAt = -1;
    Timer stopper(
        timeval{0, 100000},
        [&](const std::shared_ptr<UserData>&) {
            stopAt = ticks;
            periodic.reset();
        },
        nullptr);
    runLoop();
    EXPECT_GE(stopAt, 1);
    EXPECT_EQ(ticks, stopAt);
}

// The owner of the timer goes away inside the callback; the user data the
// callback got stays valid for the whole call.
TEST_F(TimerTest, CallbackMayReleaseItsOwner) {
    struct Owner {
        std::unique_ptr<Timer> timer;
    };
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> watch = owner;
    std::string afterRelease;
    owner->timer = std::make_unique<Timer>(
        [&](const std::shared_ptr<UserData>& userData) {
            owner.reset();
            afterRelease = std::dynamic_pointer_cast<UserDataString>(userData)->value;
        },
        std::make_shared<UserDataString>("kept"));
    runLoop();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(afterRelease, "kept");
}

TEST_F(TimerTest, ExplicitBaseAndNoBase) {
    event_base* other = event_base_new();
    int calls = 0;
    {
        Timer timer(
            other, timeval{0, 0}, 0, [&](const std::shared_ptr<UserData>&) { ++calls; }, nullptr);
        event_base_loop(base, EVLOOP_NONBLOCK);
        EXPECT_EQ(calls, 0);
        event_base_loop(other, EVLOOP_ONCE);
        EXPECT_EQ(calls, 1);
    }
    event_base_free(other);

    // Without a loop the timer stays inert instead of crashing.
    ServerContext::instance().eventBase = nullptr;
    Timer inert([&](const std::shared_ptr<UserData>&) { ++calls; }, nullptr);
    EXPECT_FALSE(inert.isPending());
    ServerContext::instance().eventBase = base;
}

} // namespace
