#include "output/ptzQueue.h"

#include "runtime/http.h"
#include "runtime/logger.h"

#include <exception>

namespace {

constexpr long kPtzTimeoutSeconds = 5;

int sendRequest(const PtzQueue::Request& request) {
    return Http::get(request.url, "", kPtzTimeoutSeconds)->status;
}

} // namespace

PtzQueue::PtzQueue() : PtzQueue(sendRequest) {}

PtzQueue::PtzQueue(Sender sender) : sender(std::move(sender)), thread([this] { run(); }) {}

PtzQueue::~PtzQueue() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
        pending.clear();
        order.clear();
    }
    wake.notify_all();
    thread.join();
}

void PtzQueue::push(Request request) {
    {
        std::lock_guard lock(mutex);
        if (stopping)
            return;
        if (pending.insert_or_assign(request.camera, request).second)
            order.push_back(request.camera);
    }
    wake.notify_all();
}

std::size_t PtzQueue::waiting() {
    std::lock_guard lock(mutex);
    return pending.size();
}

bool PtzQueue::waitUntilIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, limit, [this] { return stopping || (order.empty() && !sending); });
}

void PtzQueue::run() {
    for (;;) {
        Request request;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !order.empty(); });
            if (stopping)
                return;
            request = std::move(pending.at(order.front()));
            pending.erase(order.front());
            order.pop_front();
            sending = true;
        }
        // The thread's boundary: a failure is logged, never ends the process.
        try {
            if (sender(request) > 299)
                Logger::log("PTZ control: request failed: " + request.displayUrl, Logger::Warning);
        } catch (const std::exception& error) {
            Logger::log("PTZ control: request failed: " + request.displayUrl + ": " + error.what(), Logger::Warning);
        } catch (...) {
            Logger::log("PTZ control: request failed: " + request.displayUrl, Logger::Warning);
        }
        {
            std::lock_guard lock(mutex);
            sending = false;
        }
        wake.notify_all();
    }
}
