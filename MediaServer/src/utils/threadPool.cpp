#include "utils/threadPool.h"

#include <algorithm>
#include <cstdlib>

ThreadPool::Limiter::Limiter(std::shared_ptr<SharedState> state) : state(std::move(state)) {}

ThreadPool::Limiter::~Limiter() {
    state->usage.fetch_sub(total);
    // Notified under the mutex: a worker that has just seen the old usage
    // is either still before its wait (and sees the new value) or already
    // waiting (and gets this wake-up).
    std::lock_guard<std::mutex> lock(state->mutex);
    ++state->changes;
    state->condition.notify_all();
}

void ThreadPool::Limiter::add(int64_t bytes) {
    if (bytes >= 0) {
        total += static_cast<uint64_t>(bytes);
        state->usage.fetch_add(static_cast<uint64_t>(bytes));
        return;
    }
    uint64_t released = std::min<uint64_t>(total, static_cast<uint64_t>(-(bytes + 1)) + 1);
    total -= released;
    state->usage.fetch_sub(released);
    std::lock_guard<std::mutex> lock(state->mutex);
    ++state->changes;
    state->condition.notify_all();
}

ThreadPool::ThreadPool(unsigned threads, unsigned memoryLimitMb)
    : threadCount(threads), memoryLimit(static_cast<uint64_t>(memoryLimitMb) * 1000000u),
      state(std::make_shared<SharedState>()) {
    workers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        stop = true;
        ++state->changes;
    }
    state->condition.notify_all();
    for (auto& worker : workers)
        worker.join();
    // Dropped without the mutex held: a waiting task may own a limiter, and
    // its release locks the mutex.
    std::vector<std::shared_ptr<QueueInfo>> dropped;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        dropped.swap(queues);
    }
}

uint64_t ThreadPool::getUsage() const {
    return state->usage.load();
}

bool ThreadPool::canTakeWork() const {
    return !queues.empty() && (memoryLimit == 0 || state->usage.load() < memoryLimit);
}

void ThreadPool::addTask(int queueId, Task task) {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        auto it = std::find_if(queues.begin(), queues.end(), [&](const auto& q) { return q->id == queueId; });
        if (it == queues.end()) {
            auto queue = std::make_shared<QueueInfo>();
            queue->id = queueId;
            queues.push_back(queue);
            it = queues.end() - 1;
        }
        (*it)->tasks.push_back(std::move(task));
        ++state->changes;
    }
    // Every worker, not one: a woken worker may find the new task's queue
    // at its limit while another queue's worker could have used it.
    state->condition.notify_all();
}

std::string ThreadPool::getStatusJson() {
    std::lock_guard<std::mutex> lock(state->mutex);
    std::string json = "{\"limiter_count\":" + std::to_string(state->usage.load()) + ",\"queue_list\":[";
    bool first = true;
    for (const auto& queue : queues) {
        if (!first)
            json += ',';
        first = false;
        json += "{\"id\":" + std::to_string(queue->id) + ",\"queue_size\":" + std::to_string(queue->tasks.size()) +
                ",\"in_thread_pool\":" + std::to_string(queue->in_thread_pool) + "}";
    }
    json += "]}";
    return json;
}

void ThreadPool::workerLoop() {
    const int usable = static_cast<int>(static_cast<double>(threadCount) * 0.7);
    for (;;) {
        Task task;
        int queueId = 0;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->condition.wait(lock, [&] { return stop.load() || canTakeWork(); });
            if (stop)
                return;

            const int queueCount = static_cast<int>(queues.size());
            const int perQueueLimit = std::max(1, usable / queueCount);
            const int start = rand();
            std::shared_ptr<QueueInfo> chosen;
            for (int i = 0; i < queueCount; ++i) {
                const auto& queue = queues[static_cast<size_t>((static_cast<unsigned>(start) + i) % queueCount)];
                if (!queue->tasks.empty() && queue->in_thread_pool < perQueueLimit) {
                    chosen = queue;
                    break;
                }
            }
            if (!chosen) {
                // Nothing eligible: sleep until something changes rather than re-scan.
                uint64_t seen = state->changes;
                state->condition.wait(lock, [&] { return stop.load() || state->changes != seen; });
                continue;
            }
            task = std::move(chosen->tasks.front());
            chosen->tasks.pop_front();
            ++chosen->in_thread_pool;
            queueId = chosen->id;
        }

        {
            std::shared_ptr<Limiter> limiter;
            if (memoryLimit != 0)
                limiter = std::make_shared<Limiter>(state);
            task(limiter);
            // The task and the worker's limiter reference go before the
            // mutex is taken again: either may release a limiter.
            task = nullptr;
        }

        {
            std::lock_guard<std::mutex> lock(state->mutex);
            auto it = std::find_if(queues.begin(), queues.end(), [&](const auto& q) { return q->id == queueId; });
            if (it != queues.end()) {
                --(*it)->in_thread_pool;
                if ((*it)->in_thread_pool == 0 && (*it)->tasks.empty())
                    queues.erase(it);
            }
            ++state->changes;
        }
        state->condition.notify_all();
    }
}
