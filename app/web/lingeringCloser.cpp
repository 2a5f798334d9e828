/*
 * Drains and closes sockets on a thread of its own. close() shuts the write side, puts the
 * descriptor with its deadline in a list under the mutex, then writes to an eventfd to wake run().
 * That loop moves the list into a vector only it touches, polls those sockets beside the eventfd,
 * and closes each at its end or limit. A descriptor thus passes from caller to list to thread,
 * with one owner at a time. The destructor sets the stop flag before waking, and joins before
 * closing the eventfd the thread polls.
 */
#include "web/lingeringCloser.h"

#include "runtime/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

LingeringCloser::LingeringCloser(Clock::duration timeLimit, size_t byteLimit)
    : timeLimit(timeLimit), byteLimit(byteLimit), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread([this] { run(); }) {}

LingeringCloser::~LingeringCloser() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    const uint64_t one = 1;
    if (wakeFd >= 0)
        (void)!::write(wakeFd, &one, sizeof(one));
    thread.join();
    for (const Entry& entry : arriving)
        ::close(entry.fd);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void LingeringCloser::close(int fd) {
    if (fd < 0)
        return;
    ::shutdown(fd, SHUT_WR);
    // Without an eventfd the thread could not be told of a new socket, so nothing is queued.
    bool closeNow = wakeFd < 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Read under the lock run() holds for its last swap of the list: a socket is either in
        // that swap or closed here.
        closeNow = closeNow || stopping;
        if (!closeNow)
            arriving.push_back({fd, Clock::now() + timeLimit, 0});
    }
    if (closeNow) {
        ::close(fd);
        return;
    }
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof(one));
}

void LingeringCloser::run() {
    std::vector<Entry> entries;
    std::vector<pollfd> polled;
    std::vector<char> scratch(64 * 1024);
    try {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping)
                    break;
                entries.insert(entries.end(), arriving.begin(), arriving.end());
                arriving.clear();
            }
            const Clock::time_point now = Clock::now();
            Clock::time_point next = Clock::time_point::max();
            // Slot 0 is the eventfd, so entries[i] is answered in polled[i + 1].
            polled.assign(1, pollfd{wakeFd, POLLIN, 0});
            for (const Entry& entry : entries) {
                polled.push_back(pollfd{entry.fd, POLLIN, 0});
                next = std::min(next, entry.deadline);
            }
            int timeout = -1;
            // Rounded up: with 0.4 ms left the wait is 1 ms, where 0 would spin until the
            // deadline. With no sockets it stays -1 and only a wake ends it.
            if (next != Clock::time_point::max())
                timeout = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Clock::duration::zero())).count());
            ::poll(polled.data(), polled.size(), timeout);
            uint64_t count = 0;
            // Reading resets the counter, so several wakes collapse into one pass.
            if (polled[0].revents)
                (void)!::read(wakeFd, &count, sizeof(count));
            const Clock::time_point after = Clock::now();
            std::vector<Entry> kept;
            kept.reserve(entries.size());
            for (size_t i = 0; i < entries.size(); ++i) {
                Entry& entry = entries[i];
                bool more = entry.deadline > after;
                if (more && polled[i + 1].revents) {
                    // One read a pass, so that one flood does not starve the others.
                    const ssize_t got = ::recv(entry.fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
                    if (got > 0)
                        entry.dropped += static_cast<size_t>(got);
                    // Zero means the client closed its side. Dropping exactly byteLimit bytes is
                    // still allowed; one more ends it.
                    more = (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) &&
                           entry.dropped <= byteLimit;
                }
                // The client's end, an error, or a limit: a client still sending is reset.
                if (more)
                    kept.push_back(entry);
                else
                    ::close(entry.fd);
            }
            entries.swap(kept);
        }
    } catch (const std::exception& error) {
        Logger::log(std::string("Http API: lingering close failed: ") + error.what(), Logger::Error);
    } catch (...) {
        Logger::log("Http API: lingering close failed", Logger::Error);
    }
    // Sockets handed over from now on are closed at once; none is left
    // waiting for a thread that has ended.
    std::vector<Entry> left;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        left.swap(arriving);
    }
    for (const Entry& entry : entries)
        ::close(entry.fd);
    for (const Entry& entry : left)
        ::close(entry.fd);
}
