// Work handed to the loop from other threads: delivery and order, and what
// happens to posts that race with the queue's end.
#include "utils/loopTaskQueue.h"

#include "testSupport/testEventLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(LoopTaskQueue, TasksFromManyThreadsRunOnTheLoopInEachThreadsOrder) {
    TestEventLoop loop;
    LoopTaskQueue queue(loop.base());
    constexpr int kThreads = 4;
    constexpr int kTasks = 500;
    const auto loopThread = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(kThreads); // touched on the loop thread only
    std::atomic<int> offThread{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t, poster = queue.poster()] {
            for (int i = 0; i < kTasks; ++i)
                EXPECT_TRUE(poster.post([&, t, i] {
                    if (std::this_thread::get_id() != loopThread)
                        ++offThread;
                    seen[static_cast<size_t>(t)].push_back(i);
                }));
        });
    for (auto& thread : posters)
        thread.join();
    ASSERT_TRUE(loop.runUntil([&] {
        size_t total = 0;
        for (const auto& list : seen)
            total += list.size();
        return total == kThreads * kTasks;
    }));
    EXPECT_EQ(offThread.load(), 0);
    for (const auto& list : seen)
        for (int i = 0; i < kTasks; ++i)
            ASSERT_EQ(list[static_cast<size_t>(i)], i);
}

// A poster kept by a thread that outlives the queue: its posts are refused
// and their tasks released at once, never run, never queued to a closed fd.
TEST(LoopTaskQueue, PostsAfterTheQueueIsGoneAreRefusedAndReleased) {
    TestEventLoop loop;
    auto queue = std::make_unique<LoopTaskQueue>(loop.base());
    LoopTaskQueue::Poster poster = queue->poster();
    auto owned = std::make_shared<int>(0);
    bool ran = false;
    ASSERT_TRUE(poster.post([owned, &ran] { ran = true; })); // queued, never run
    queue.reset();
    EXPECT_EQ(owned.use_count(), 1) << "queued tasks are dropped with the queue";
    std::thread late([&] { EXPECT_FALSE(poster.post([owned, &ran] { ran = true; })); });
    late.join();
    loop.runPasses(3);
    EXPECT_FALSE(ran);
    EXPECT_EQ(owned.use_count(), 1);
    EXPECT_FALSE(LoopTaskQueue::Poster().post([] {}));
}

// Threads keep posting while the loop destroys the queue: every post is
// either run or refused, and nothing touches freed memory (ASan build).
TEST(LoopTaskQueue, QueueDestroyedWhilePostsRace) {
    TestEventLoop loop;
    for (int round = 0; round < 20; ++round) {
        auto queue = std::make_unique<LoopTaskQueue>(loop.base());
        std::atomic<int> accepted{0};
        std::atomic<int> refused{0};
        std::atomic<int> ran{0};
        std::atomic<bool> started{false};
        std::thread poster([&, handle = queue->poster()] {
            for (int i = 0; i < 2000; ++i) {
                (handle.post([&ran] { ++ran; }) ? accepted : refused)++;
                started = true;
            }
        });
        // No early return here: the thread must be joined whatever happens.
        EXPECT_TRUE(loop.runUntil([&] { return started.load(); }, std::chrono::seconds(60)));
        loop.runOnce();
        queue.reset();
        poster.join();
        EXPECT_EQ(accepted + refused, 2000);
        EXPECT_LE(ran.load(), accepted.load());
    }
}

TEST(LoopTaskQueue, TaskThatDestroysTheQueueEndsTheBatch) {
    TestEventLoop loop;
    auto queue = std::make_unique<LoopTaskQueue>(loop.base());
    int after = 0;
    queue->post([&] { queue.reset(); });
    queue->post([&] { ++after; });
    ASSERT_TRUE(loop.runUntil([&] { return !queue; }));
    loop.runPasses(3);
    EXPECT_EQ(after, 0);
}

TEST(LoopTaskQueue, WithoutALoopPostsAreRefused) {
    LoopTaskQueue queue(nullptr);
    EXPECT_FALSE(queue.post([] {}));
    EXPECT_FALSE(queue.poster().post([] {}));
}

} // namespace
