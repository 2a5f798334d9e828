#include "utils/threadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using LimiterPtr = std::shared_ptr<ThreadPool::Limiter>;

// Polls a condition that other threads make true; false after the time-out.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Tasks block on it until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        condition.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool opened = false;
};

// Limiters that tasks hand over so the test decides when they are released.
class KeptLimiters {
public:
    void keep(const LimiterPtr& limiter) {
        std::lock_guard<std::mutex> lock(mutex);
        kept.push_back(limiter);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return kept.size();
    }
    void releaseOne() {
        LimiterPtr released;
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = kept.front();
            kept.erase(kept.begin());
        }
    }

private:
    std::mutex mutex;
    std::vector<LimiterPtr> kept;
};

TEST(ThreadPool, StatusWithoutQueues) {
    ThreadPool pool(2, 1000);
    EXPECT_EQ(pool.getStatusJson(), "{\"limiter_count\":0,\"queue_list\":[]}");
}

TEST(ThreadPool, LimiterOnlyWithABudget) {
    for (unsigned budget : {0u, 1000u}) {
        ThreadPool pool(2, budget);
        std::atomic<int> state{-1};
        pool.addTask(1, [&](const LimiterPtr& limiter) { state = limiter ? 1 : 0; });
        ASSERT_TRUE(eventually([&] { return state != -1; }));
        EXPECT_EQ(state, budget ? 1 : 0) << "budget " << budget;
        EXPECT_EQ(pool.getMemoryLimit(), uint64_t(budget) * 1000000u);
    }
}

TEST(ThreadPool, OneWorkerServesEveryQueueOneTaskAtATime) {
    ThreadPool pool(1, 0);
    std::atomic<int> running{0}, maxRunning{0}, done{0};
    std::atomic<int> perQueue[2] = {0, 0};
    for (int i = 0; i < 10; ++i) {
        int queue = 1 + i % 2;
        pool.addTask(queue, [&, queue](const LimiterPtr&) {
            int now = ++running;
            int seen = maxRunning;
            while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(1ms);
            ++perQueue[queue - 1];
            --running;
            ++done;
        });
    }
    ASSERT_TRUE(eventually([&] { return done == 10; }));
    EXPECT_EQ(maxRunning, 1);
    EXPECT_EQ(perQueue[0], 5);
    EXPECT_EQ(perQueue[1], 5);
    EXPECT_TRUE(eventually([&] { return pool.getStatusJson() == "{\"limiter_count\":0,\"queue_list\":[]}"; }));
}

TEST(ThreadPool, BusyQueueLeavesWorkersForOtherQueues) {
    // 4 workers: 2 usable per queue while one queue exists, 1 each with two.
    ThreadPool pool(4, 0);
    Gate gate;
    std::atomic<int> started{0}, done{0};
    for (int i = 0; i < 4; ++i)
        pool.addTask(7, [&](const LimiterPtr&) {
            ++started;
            gate.pass();
            ++done;
        });
    ASSERT_TRUE(eventually([&] { return started == 2; }));
    // The pool's own account: two taken, two held back; then no third ran.
    EXPECT_TRUE(eventually([&] {
        return pool.getStatusJson() ==
               "{\"limiter_count\":0,\"queue_list\":[{\"id\":7,\"queue_size\":2,\"in_thread_pool\":2}]}";
    })) << pool.getStatusJson();
    EXPECT_EQ(started, 2);

    std::atomic<bool> otherRan{false};
    pool.addTask(8, [&](const LimiterPtr&) { otherRan = true; });
    EXPECT_TRUE(eventually([&] { return otherRan.load(); }));

    gate.open();
    EXPECT_TRUE(eventually([&] { return done == 4; }));
}

struct BudgetCase {
    unsigned budgetMb;
    int64_t bytesPerTask;
    const char* usageAfterTwo;
};

class ThreadPoolBudget : public testing::TestWithParam<BudgetCase> {};

// Each task keeps its bytes: the second still starts below the budget, the
// third waits until a limiter is released. Counters are 64-bit: budgets
// above 4 GB and single declarations above 2 GiB neither wrap nor truncate.
TEST_P(ThreadPoolBudget, HoldsBackWorkWhileOverBudget) {
    const auto& c = GetParam();
    ThreadPool pool(3, c.budgetMb);
    KeptLimiters kept;
    std::atomic<int> done{0};
    auto task = [&](const LimiterPtr& limiter) {
        limiter->add(c.bytesPerTask);
        kept.keep(limiter);
        ++done;
    };
    pool.addTask(1, task);
    ASSERT_TRUE(eventually([&] { return done == 1; }));
    pool.addTask(2, task);
    ASSERT_TRUE(eventually([&] { return done == 2; }));
    EXPECT_EQ(pool.getUsage(), uint64_t(2 * c.bytesPerTask));

    pool.addTask(3, task);
    // Held back by the pool, not merely not yet reached.
    const std::string heldBack = std::string("{\"limiter_count\":") + c.usageAfterTwo +
                                 ",\"queue_list\":[{\"id\":3,\"queue_size\":1,\"in_thread_pool\":0}]}";
    EXPECT_TRUE(eventually([&] { return pool.getStatusJson() == heldBack; })) << pool.getStatusJson();
    EXPECT_EQ(done, 2);

    kept.releaseOne();
    EXPECT_TRUE(eventually([&] { return done == 3; }));
    EXPECT_EQ(pool.getUsage(), uint64_t(2 * c.bytesPerTask));
}

INSTANTIATE_TEST_SUITE_P(Budgets, ThreadPoolBudget,
                         testing::Values(BudgetCase{1000, 600000000, "1200000000"},
                                         BudgetCase{5000, 3000000000LL, "6000000000"},
                                         BudgetCase{4295, 2500000000LL, "5000000000"}));

TEST(ThreadPool, NegativeAddGivesBackAtMostWhatTheLimiterHolds) {
    ThreadPool pool(1, 1);
    LimiterPtr kept;
    std::atomic<bool> done{false};
    pool.addTask(1, [&](const LimiterPtr& limiter) {
        limiter->add(5000000);
        limiter->add(-2000000);
        kept = limiter;
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(pool.getUsage(), 3000000u);
    EXPECT_EQ(kept->getTotal(), 3000000u);
    kept->add(-10000000);
    EXPECT_EQ(kept->getTotal(), 0u);
    EXPECT_EQ(pool.getUsage(), 0u);
    kept->add(INT64_MIN);
    EXPECT_EQ(pool.getUsage(), 0u);
}

TEST(ThreadPool, DestroyDropsWaitingTasksAndFinishesRunningOnes) {
    // The running task keeps the pool over its budget, so the worker cannot
    // take the waiting one before the pool is destroyed.
    auto pool = std::make_unique<ThreadPool>(1, 1);
    Gate gate;
    KeptLimiters kept;
    std::atomic<bool> started{false}, finished{false}, waitingRan{false};
    pool->addTask(1, [&](const LimiterPtr& limiter) {
        limiter->add(2000000);
        kept.keep(limiter);
        started = true;
        gate.pass();
        finished = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    pool->addTask(2, [&](const LimiterPtr&) { waitingRan = true; });

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        pool.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(destroyed);
    gate.open();
    destroyer.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(waitingRan);

    // The limiter outlives the pool; releasing it must be harmless.
    EXPECT_EQ(kept.size(), 1u);
    kept.releaseOne();
}

TEST(ThreadPool, WaitingTaskCapturingALimiterIsDroppedSafely) {
    auto pool = std::make_unique<ThreadPool>(1, 1);
    Gate gate;
    std::atomic<bool> started{false};
    LimiterPtr captured;
    pool->addTask(1, [&](const LimiterPtr& limiter) {
        captured = limiter;
        limiter->add(2000000);
        started = true;
        gate.pass();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    gate.open();
    ASSERT_TRUE(eventually([&] { return pool->getUsage() == 2000000u; }));
    // A waiting task that owns the last reference to a limiter: dropping it
    // in the destructor releases the limiter, which takes the pool's mutex.
    pool->addTask(2, [owned = std::move(captured)](const LimiterPtr&) {});
    pool.reset();
}

TEST(ThreadPool, ReleaseFromAnotherThreadAlwaysWakesTheWorker) {
    // Every task puts the pool over its budget; the next one can only start
    // after another thread releases that limiter. A lost wake-up hangs here.
    ThreadPool pool(1, 1);
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<LimiterPtr> handed;
    bool finished = false;
    std::thread releaser([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            condition.wait(lock, [&] { return finished || !handed.empty(); });
            if (handed.empty())
                return;
            LimiterPtr limiter = std::move(handed.back());
            handed.pop_back();
            lock.unlock();
            limiter.reset();
            lock.lock();
        }
    });

    constexpr int rounds = 300;
    std::atomic<int> done{0};
    for (int i = 0; i < rounds; ++i)
        pool.addTask(i % 3, [&](const LimiterPtr& limiter) {
            limiter->add(1500000);
            {
                std::lock_guard<std::mutex> lock(mutex);
                handed.push_back(limiter);
            }
            condition.notify_one();
            ++done;
        });
    EXPECT_TRUE(eventually([&] { return done == rounds; }, 30s));
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    condition.notify_one();
    releaser.join();
    EXPECT_EQ(pool.getUsage(), 0u);
}

TEST(ThreadPool, ManyWorkersManyQueuesRunEveryTask) {
    ThreadPool pool(6, 0);
    std::atomic<int> done{0};
    for (int i = 0; i < 500; ++i)
        pool.addTask(i % 5, [&](const LimiterPtr&) { ++done; });
    EXPECT_TRUE(eventually([&] { return done == 500; }));
    EXPECT_TRUE(eventually([&] { return pool.getStatusJson() == "{\"limiter_count\":0,\"queue_list\":[]}"; }));
}

} // namespace
