#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <event2/event.h>

// Hands work from other threads to the event loop: Post may be called from
// any thread; the tasks run on the loop thread in posting order. Made and
// destroyed on the loop thread; tasks still queued then are dropped.
class LoopTaskQueue {
public:
    using Task = std::function<void()>;

    explicit LoopTaskQueue(event_base* base);
    ~LoopTaskQueue();

    LoopTaskQueue(const LoopTaskQueue&) = delete;
    LoopTaskQueue& operator=(const LoopTaskQueue&) = delete;

    // False when the queue has no loop to run on (the task is dropped).
    bool Post(Task task);

private:
    static void onWake(evutil_socket_t fd, short, void* arg);

    int wakeFd = -1;
    event* wakeEvent = nullptr;
    std::mutex mutex;
    std::vector<Task> tasks;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};
