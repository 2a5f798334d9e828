/*
 * Counts held turns per camera under one mutex; waiters look at the count again when give frees a
 * turn or a step runs out.
 */
#include "web/cameraSlots.h"

#include <algorithm>

bool CameraSlots::take(const std::string& camera, std::chrono::steady_clock::time_point deadline,
                       const std::atomic<bool>& stop) {
    // In short steps, so that a server that stops is not held up.
    constexpr auto kStep = std::chrono::milliseconds(100);
    std::unique_lock lock(mutex);
    for (;;) {
        if (stop.load())
            return false;
        const auto found = held.find(camera);
        // Checked before the deadline, so a free turn is granted even when the deadline has
        // passed.
        if (found == held.end() || found->second < perCamera) {
            ++held[camera];
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        freed.wait_until(lock, std::min(deadline, now + kStep));
    }
}

void CameraSlots::give(const std::string& camera) {
    {
        std::lock_guard lock(mutex);
        const auto found = held.find(camera);
        if (found == held.end())
            return;
        if (--found->second <= 0)
            held.erase(found);
    }
    // All cameras share one condition variable, so waking a single waiter could pick one for
    // another camera.
    freed.notify_all();
}
