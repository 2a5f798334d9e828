#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Runs blocking work (file reads) on worker threads, grouped into numbered
// queues so one busy queue cannot take every worker, and holds back new work
// while the memory kept by finished work is above a budget.
class ThreadPool {
    struct SharedState;

public:
    // The bytes one task keeps after it returns. They count against the
    // pool's budget until the last holder releases the limiter; it may
    // outlive the pool.
    class Limiter {
    public:
        explicit Limiter(std::shared_ptr<SharedState> state);
        ~Limiter();
        Limiter(const Limiter&) = delete;
        Limiter& operator=(const Limiter&) = delete;

        // A negative count gives back bytes declared earlier (never more than
        // this limiter holds).
        void add(int64_t bytes);
        uint64_t getTotal() const { return total; }

    private:
        std::shared_ptr<SharedState> state;
        uint64_t total = 0;
    };

    using Task = std::function<void(const std::shared_ptr<Limiter>&)>;

    struct QueueInfo {
        int id = 0;
        int in_thread_pool = 0;
        std::deque<Task> tasks;
    };

    ThreadPool(unsigned threads, unsigned memoryLimitMb);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void addTask(int queueId, Task task);
    std::string getStatusJson();

    uint64_t getMemoryLimit() const { return memoryLimit; }
    uint64_t getUsage() const;

private:
    // What the workers and every limiter share. Limiters keep it alive, so a
    // limiter released after the pool is gone still has a counter to update
    // and a mutex to notify under.
    struct SharedState {
        std::mutex mutex;
        std::condition_variable condition;
        std::atomic<uint64_t> usage{0};
        // Bumped under the mutex whenever a worker that found nothing to do
        // may now find something: a task added or finished, a limiter released.
        uint64_t changes = 0;
    };

    void workerLoop();
    bool canTakeWork() const;

    const unsigned threadCount;
    const uint64_t memoryLimit;
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    std::shared_ptr<SharedState> state;
    std::vector<std::shared_ptr<QueueInfo>> queues;
};

using ThreadPoolTask = ThreadPool::Task;
