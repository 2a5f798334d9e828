/*
 * Carries closures from other threads to a libevent loop through a mutex-guarded list and an
 * eventfd. A post appends its task and bumps the eventfd counter; the loop then finds the
 * descriptor readable and calls onWake, which takes the whole list and runs it with the lock
 * released. The inbox is held by shared pointer, so a Poster can still reach it, and be refused,
 * after the queue is gone.
 */
#include "utils/loopTaskQueue.h"

#include "utils/logger.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

LoopTaskQueue::LoopTaskQueue(event_base* base) {
    if (!base)
        return;
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        LOG_ERROR("LoopTaskQueue - eventfd error: " + std::to_string(errno));
        return;
    }
    wakeEvent = event_new(base, wakeFd, EV_READ | EV_PERSIST, &LoopTaskQueue::onWake, this);
    if (!wakeEvent || event_add(wakeEvent, nullptr) < 0) {
        LOG_ERROR("LoopTaskQueue - event registration error");
        if (wakeEvent)
            event_free(wakeEvent);
        wakeEvent = nullptr;
        close(wakeFd);
        return;
    }
    std::lock_guard<std::mutex> lock(inbox->mutex);
    inbox->wakeFd = wakeFd;
    inbox->open = true;
}

LoopTaskQueue::~LoopTaskQueue() {
    *alive = false;
    if (wakeEvent)
        event_free(wakeEvent);
    // Dropped after the mutex is released: a task may own things whose
    // release posts again.
    std::vector<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        inbox->open = false;
        if (inbox->wakeFd >= 0)
            close(inbox->wakeFd);
        inbox->wakeFd = -1;
        dropped.swap(inbox->tasks);
    }
}

bool LoopTaskQueue::Inbox::post(Task& task) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!open)
        return false;
    tasks.push_back(std::move(task));
    uint64_t one = 1;
    // A full counter (never in practice) still leaves the fd readable.
    ssize_t written = write(wakeFd, &one, sizeof(one));
    (void)written;
    return true;
}

bool LoopTaskQueue::post(Task task) {
    return inbox->post(task);
}

bool LoopTaskQueue::Poster::post(Task task) const {
    return inbox && inbox->post(task);
}

void LoopTaskQueue::onWake(evutil_socket_t fd, short, void* arg) {
    auto* self = static_cast<LoopTaskQueue*>(arg);
    uint64_t count = 0;
    // Reading resets the counter, or the persistent event would fire again at once. It comes
    // before the swap: a post landing between the two costs one empty wake, while the opposite
    // order could clear the wake of a task still in the list.
    ssize_t got = read(fd, &count, sizeof(count));
    (void)got;
    std::vector<Task> ready;
    {
        std::lock_guard<std::mutex> lock(self->inbox->mutex);
        // Tasks that post again fill the emptied inbox list and run on a later wake, so this loop
        // stays finite.
        ready.swap(self->inbox->tasks);
    }
    // A task may destroy the queue's owner, and the queue with it.
    std::shared_ptr<bool> alive = self->alive;
    for (auto& task : ready) {
        if (!*alive)
            return;
        task();
    }
}
