#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <event2/event.h>

// Hands work from other threads to the event loop: post may be called from
// any thread; the tasks run on the loop thread in posting order. Made and
// destroyed on the loop thread; tasks still queued then are dropped.
class LoopTaskQueue {
    struct Inbox;

public:
    using Task = std::function<void()>;

    // A handle for threads that may outlive the queue (thread-pool work):
    // posts while the queue lives, refuses (and drops the task on the
    // calling thread) once it is gone.
    class Poster {
    public:
        Poster() = default;
        bool post(Task task) const;

    private:
        friend class LoopTaskQueue;
        explicit Poster(std::shared_ptr<Inbox> inbox) : inbox(std::move(inbox)) {}
        std::shared_ptr<Inbox> inbox;
    };

    explicit LoopTaskQueue(event_base* base);
    ~LoopTaskQueue();

    LoopTaskQueue(const LoopTaskQueue&) = delete;
    LoopTaskQueue& operator=(const LoopTaskQueue&) = delete;

    // False when the queue has no loop to run on (the task is dropped).
    bool post(Task task);
    Poster poster() const { return Poster(inbox); }

private:
    // What posting threads share with the loop. Closed (under its mutex) when
    // the queue goes, so a late post neither queues nor writes to a closed fd.
    struct Inbox {
        std::mutex mutex;
        std::vector<Task> tasks;
        int wakeFd = -1;
        bool open = false;
        bool post(Task& task);
    };

    static void onWake(evutil_socket_t fd, short, void* arg);

    event* wakeEvent = nullptr;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};
