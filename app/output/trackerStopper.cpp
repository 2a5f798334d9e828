#include "output/trackerStopper.h"

#include "runtime/logger.h"
#include "tracker/trackerController.h"

#include <exception>

TrackerStopper::TrackerStopper() : thread([this] { run(); }) {}

TrackerStopper::~TrackerStopper() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

void TrackerStopper::stop(std::shared_ptr<TrackerController> tracker) {
    if (!tracker)
        return;
    tracker->requestStop();
    {
        std::lock_guard lock(mutex);
        waiting.push_back(std::move(tracker));
    }
    changed.notify_all();
}

std::size_t TrackerStopper::pending() const {
    std::lock_guard lock(mutex);
    return waiting.size() + ending;
}

void TrackerStopper::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !waiting.empty(); });
        if (waiting.empty())
            return;
        std::deque<std::shared_ptr<TrackerController>> batch;
        batch.swap(waiting);
        ending = batch.size();
        lock.unlock();
        // The thread's boundary: a tracker that fails to end is logged; the
        // next one is still ended.
        for (auto& tracker : batch) {
            try {
                tracker.reset();
            } catch (const std::exception& error) {
                Logger::log(std::string("TrackerStopper - stop failed: ") + error.what(), Logger::Error);
            } catch (...) {
                Logger::log("TrackerStopper - stop failed", Logger::Error);
            }
        }
        lock.lock();
        ending = 0;
    }
}
