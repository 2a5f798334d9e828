#include "output/trackerStopper.h"

#include "runtime/logger.h"
#include "tracker/trackerController.h"

#include <exception>

TrackerStopper::TrackerStopper()
    : thread([this] {
          // The thread's boundary: a failure is logged, never ends the process.
          try {
              run();
          } catch (const std::exception& error) {
              Logger::log(std::string("TrackerStopper - failed: ") + error.what(), Logger::Error);
          } catch (...) {
              Logger::log("TrackerStopper - failed", Logger::Error);
          }
      }) {}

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

void TrackerStopper::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !waiting.empty(); });
        if (waiting.empty())
            return;
        std::deque<std::shared_ptr<TrackerController>> batch;
        batch.swap(waiting);
        lock.unlock();
        // Each waits at most what is left of its stop time-out, which began
        // when it was handed over.
        for (auto& tracker : batch)
            tracker.reset();
        batch.clear();
        lock.lock();
    }
}
