#include "output/ptzQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A camera link the test holds up: each request waits until released.
struct HeldSender {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> sent;
    bool open = false;
    bool busy = false;

    int send(const PtzQueue::Request& request) {
        std::unique_lock lock(mutex);
        busy = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        sent.push_back(request.url);
        return 200;
    }
    bool waitBusy() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return busy; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

} // namespace

// While a camera does not answer, pushes return at once; of the requests
// that wait, only the newest per camera is sent, each camera's in the order
// it asked.
TEST(PtzQueueTest, NewestRequestPerCameraWins) {
    HeldSender sender;
    PtzQueue queue([&](const PtzQueue::Request& request) { return sender.send(request); });
    queue.push({"a", "a1", "a1"});
    ASSERT_TRUE(sender.waitBusy());
    const auto start = std::chrono::steady_clock::now();
    queue.push({"a", "a2", "a2"});
    queue.push({"b", "b1", "b1"});
    queue.push({"a", "a3", "a3"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_GE(queue.waiting(), 1u);
    sender.release();
    ASSERT_TRUE(queue.waitUntilIdle(30s));
    std::lock_guard lock(sender.mutex);
    std::vector<std::string> a, b;
    for (const std::string& url : sender.sent)
        (url[0] == 'a' ? a : b).push_back(url);
    EXPECT_EQ(a, (std::vector<std::string>{"a1", "a3"}));
    EXPECT_EQ(b, (std::vector<std::string>{"b1"}));
}

// A sender that throws does not end the thread: later requests still go.
TEST(PtzQueueTest, FailedSendIsLoggedAndTheNextGoesOut) {
    std::mutex mutex;
    std::vector<std::string> sent;
    PtzQueue queue([&](const PtzQueue::Request& request) -> int {
        if (request.url == "bad")
            throw std::runtime_error("broken link");
        std::lock_guard lock(mutex);
        sent.push_back(request.url);
        return request.url == "refused" ? 404 : 200;
    });
    for (const char* url : {"bad", "refused", "good"}) {
        queue.push({url, url, url});
        ASSERT_TRUE(queue.waitUntilIdle(30s));
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(sent, (std::vector<std::string>{"refused", "good"}));
}
