/*
 * Each camera has a lane, which holds at most one waiting request and the thread that sends it.
 * push fills the lane and starts a thread when none runs; runLane sends until the lane is empty
 * and then returns. The lane stays in the map with its ended thread, which the next push for that
 * camera or the destructor joins. The lanes change only under the mutex, while sending and joining
 * happen without it.
 */
#include "output/ptzQueue.h"

#include "runtime/http.h"
#include "runtime/logger.h"

#include <curl/curl.h>

#include <exception>
#include <vector>

namespace {

constexpr long kPtzTimeoutSeconds = 5;

} // namespace

PtzQueue::PtzQueue()
    : PtzQueue([this](const Request& request) {
          // The lambda is only stored during construction; it reads the members through this when
          // a lane's thread calls it.
          return Http::get(request.url, "", kPtzTimeoutSeconds,
                           [this](CURL* handle) { Http::endWhenSet(handle, abandoned); })
              ->status;
      }) {}

PtzQueue::PtzQueue(Sender sender) : sender(std::move(sender)) {}

PtzQueue::~PtzQueue() {
    // The threads are moved out and joined without the lock, because runLane needs it to see
    // stopping and leave its loop.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        abandoned = true;
        for (auto& [camera, lane] : lanes) {
            lane.next.reset();
            threads.push_back(std::move(lane.thread));
        }
    }
    changed.notify_all();
    // Every camera's request in flight ends within its time-out, all at once.
    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.join();
}

void PtzQueue::push(Request request) {
    std::thread ended;
    {
        std::lock_guard lock(mutex);
        if (stopping)
            return;
        // Copied before the request is moved from; the lane's key, the thread and the log all need
        // it.
        const std::string camera = request.camera;
        Lane& lane = lanes[camera];
        lane.next = std::move(request);
        if (!lane.running) {
            // The lane's earlier thread has left its loop; it is joined below.
            ended = std::move(lane.thread);
            try {
                // The new thread blocks on the mutex until push lets go, so running is true before
                // runLane can set it to false.
                lane.thread = std::thread([this, camera] { runLane(camera); });
                lane.running = true;
            } catch (const std::exception& error) {
                // Without a thread nothing would take the request, and waitUntilIdle would wait
                // for it in vain.
                lane.next.reset();
                Logger::log("PTZ control: cannot start a sender for " + camera + ": " + error.what(), Logger::Warning);
            }
        }
    }
    changed.notify_all();
    if (ended.joinable())
        ended.join();
}

std::size_t PtzQueue::waiting() {
    std::lock_guard lock(mutex);
    std::size_t count = 0;
    for (const auto& [camera, lane] : lanes)
        count += lane.next ? 1 : 0;
    return count;
}

bool PtzQueue::idle() const {
    for (const auto& [camera, lane] : lanes)
        if (lane.next || lane.sending)
            return false;
    return true;
}

bool PtzQueue::waitUntilIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return stopping || idle(); });
}

void PtzQueue::runLane(const std::string& camera) {
    for (;;) {
        Request request;
        {
            std::lock_guard lock(mutex);
            Lane& lane = lanes.at(camera);
            // Cleared under the same lock that takes the next request, so idle sees no gap between
            // two sends. If requests 2 and 3 arrive while 1 is being sent, 3 replaces 2 and this
            // thread sends it next.
            lane.sending = false;
            if (stopping || !lane.next) {
                lane.running = false;
                changed.notify_all();
                return;
            }
            request = std::move(*lane.next);
            lane.next.reset();
            lane.sending = true;
        }
        changed.notify_all();
        // The thread's boundary: a failure is logged, never ends the process.
        try {
            if (sender(request) > 299)
                Logger::log("PTZ control: request failed: " + request.displayUrl, Logger::Warning);
        } catch (const std::exception& error) {
            Logger::log("PTZ control: request failed: " + request.displayUrl + ": " + error.what(), Logger::Warning);
        } catch (...) {
            Logger::log("PTZ control: request failed: " + request.displayUrl, Logger::Warning);
        }
    }
}
