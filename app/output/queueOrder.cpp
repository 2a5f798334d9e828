/*
 * Commands and the restore exclude each other through inFlight and restoring, both guarded by one
 * mutex. The restoring side calls quiet, reads the queue, then calls beginRestore with the count
 * it got, and endRestore after each success; without that last call, later commands would run into
 * their time-outs.
 */
#include "output/queueOrder.h"

#include <algorithm>

QueueOrder::Command::Command(QueueOrder& order, Clock::time_point deadline) : order(&order), deadline(deadline) {}

QueueOrder::Command::Command(Command&& other) noexcept : order(other.order), deadline(other.deadline) {
    other.order = nullptr;
}

QueueOrder::Command::~Command() {
    if (order)
        order->end();
}

// The time spent waiting in command counts too: of 5000 ms with 4200 waited, 800 are left, which
// is below 1000 and gives none.
std::optional<std::chrono::milliseconds> QueueOrder::Command::budget() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left < kLeastBudget)
        return std::nullopt;
    return left;
}

void QueueOrder::Command::chose() {
    if (!order)
        return;
    std::lock_guard lock(order->mutex);
    ++order->chosen;
}

std::optional<QueueOrder::Command> QueueOrder::command(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex);
    ++waitingCommands;
    const bool free = restored.wait_until(lock, deadline, [this] { return !restoring; });
    --waitingCommands;
    if (!free)
        return std::nullopt;
    // Counted at the start and never taken back, so a short command is noticed even after it
    // ended: if quiet gave 7 and one came and went, changes is 8 and beginRestore(7) fails.
    ++changes;
    ++inFlight;
    return Command(*this, deadline);
}

void QueueOrder::end() {
    std::lock_guard lock(mutex);
    --inFlight;
}

std::optional<uint64_t> QueueOrder::quiet() const {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex);
        // The hook is copied and run unlocked, so it may itself issue a command without a
        // deadlock.
        hook = quietHook;
    }
    if (hook)
        hook();
    std::lock_guard lock(mutex);
    if (inFlight != 0)
        return std::nullopt;
    return changes;
}

bool QueueOrder::beginRestore(uint64_t expected, uint64_t choices) {
    std::lock_guard lock(mutex);
    if (inFlight != 0 || changes != expected || chosen != choices)
        return false;
    restoring = true;
    return true;
}

void QueueOrder::endRestore() {
    {
        std::lock_guard lock(mutex);
        restoring = false;
    }
    restored.notify_all();
}

uint64_t QueueOrder::choices() const {
    std::lock_guard lock(mutex);
    return chosen;
}

std::size_t QueueOrder::waiting() const {
    std::lock_guard lock(mutex);
    return waitingCommands;
}

void QueueOrder::onQuietForTest(std::function<void()> hook) {
    std::lock_guard lock(mutex);
    quietHook = std::move(hook);
}
