/*
 * One thread sleeps until the earliest deadline in a shared map and shuts down the sockets whose
 * time has passed. Callers change the map under the mutex and wake the thread, which then scans
 * all entries again to find its next wake-up time.
 */
#include "web/connectionDeadlines.h"

#include <sys/socket.h>

// The thread is the last member declared, so the state that run uses exists before it starts.
ConnectionDeadlines::ConnectionDeadlines() : thread([this] { run(); }) {}

ConnectionDeadlines::~ConnectionDeadlines() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void ConnectionDeadlines::add(const void* connection, int fd, Clock::duration limit) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries[connection] = {fd, limit == Clock::duration::zero() ? Clock::time_point::max() : Clock::now() + limit};
    }
    wake.notify_all();
}

// No wake-up is needed: at worst the thread wakes at the old deadline, finds nothing due and
// sleeps again.
void ConnectionDeadlines::remove(const void* connection) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.erase(connection);
}

void ConnectionDeadlines::setLimit(const void* connection, Clock::duration limit) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = entries.find(connection);
        if (found == entries.end())
            return;
        found->second.deadline = limit == Clock::duration::zero() ? Clock::time_point::max() : Clock::now() + limit;
    }
    wake.notify_all();
}

int ConnectionDeadlines::reclaimed() const {
    std::lock_guard<std::mutex> lock(mutex);
    return reclaimedCount;
}

void ConnectionDeadlines::run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (auto& [connection, entry] : entries) {
            if (entry.deadline <= now) {
                // The socket stays open until the server forgets it, so this
                // never reaches another connection's descriptor; the server's
                // thread sees the end and closes the connection.
                ::shutdown(entry.fd, SHUT_RDWR);
                // Keeps the next scan from shutting down and counting the same connection twice.
                entry.deadline = Clock::time_point::max();
                ++reclaimedCount;
            } else if (entry.deadline < next) {
                next = entry.deadline;
            }
        }
        if (next == Clock::time_point::max())
            wake.wait(lock);
        else
            wake.wait_until(lock, next);
    }
}
