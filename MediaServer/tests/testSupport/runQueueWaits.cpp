/*
 * Measures how long the threads of a process were kept waiting for a CPU. The constructor starts a
 * sampler thread that calls sample() once per period, adding each thread's cumulative wait to its
 * list in threads. longestWithin() looks for the largest rise in those lists. The mutex guards
 * threads and ending, and the destructor sets ending and joins.
 */
#include "testSupport/runQueueWaits.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

long long runQueueWaitNs(const std::string& schedstatPath) {
    const int fd = ::open(schedstatPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[128];
    const ssize_t length = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (length <= 0)
        return -1;
    text[length] = '\0';
    long long running = 0;
    long long waiting = -1;
    return std::sscanf(text, "%lld %lld", &running, &waiting) == 2 ? waiting : -1;
}

RunQueueWaits::RunQueueWaits(pid_t pid, std::chrono::milliseconds period) : pid(pid), period(period) {
    sampler = std::thread([this] {
        try {
            std::unique_lock lock(mutex);
            while (!ending) {
                // sample() takes the same non-recursive mutex, so it must not be held here; nor
                // should it be during the sleep.
                lock.unlock();
                sample();
                std::this_thread::sleep_for(this->period);
                lock.lock();
            }
        } catch (...) {
            // A sampler that fails leaves fewer samples: a smaller measure.
        }
    });
}

RunQueueWaits::~RunQueueWaits() {
    {
        // The lock is released before join(), as the sampler needs it to see ending.
        std::lock_guard lock(mutex);
        ending = true;
    }
    sampler.join();
}

void RunQueueWaits::sample() {
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(folder.c_str());
    if (!tasks)
        return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<pid_t, long long>> read;
    while (const dirent* entry = ::readdir(tasks)) {
        // Skips "." and "..".
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const long long waited =
            runQueueWaitNs(folder + "/" + entry->d_name + "/schedstat");
        // A thread that ended since it was listed reads as -1 and gets no sample.
        if (waited >= 0)
            read.emplace_back(static_cast<pid_t>(std::atoi(entry->d_name)), waited);
    }
    ::closedir(tasks);
    // Locked only after the files are read, so that longestWithin() is not held up by them.
    std::lock_guard lock(mutex);
    for (const auto& [thread, waited] : read)
        threads[thread].push_back({now, waited});
}

std::chrono::nanoseconds RunQueueWaits::longestWithin(std::chrono::milliseconds window) const {
    std::lock_guard lock(mutex);
    long long longest = 0;
    for (const auto& [thread, samples] : threads) {
        // For each sample, the wait gained since the earliest sample no
        // more than `window` before it.
        std::size_t first = 0;
        for (std::size_t last = 0; last < samples.size(); ++last) {
            // Samples are in time order, so first only moves forward. With waits of 0, 1, 5 and 6
            // ms at 0, 10, 20 and 30 ms and a 20 ms window, the last sample is compared with the
            // one at 10: 6 - 1 = 5.
            while (samples[last].at - samples[first].at > window)
                ++first;
            longest = std::max(longest, samples[last].waitedNs - samples[first].waitedNs);
        }
    }
    return std::chrono::nanoseconds(longest);
}
