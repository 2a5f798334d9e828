#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Writes the descriptions of uploaded clips' recordings to their storage
// on a thread of its own, one after the other, so that the notification
// thread never waits for a card's flush. Started with the first
// description (again with the next one when it could not start, which is
// logged); stop (or the destructor) writes what was asked for and joins it,
// and logs each description it drops.
class ClipDescriptionWriter {
public:
    struct Description {
        bool onSdCard = false;
        std::string recording;
        std::string path;
        std::string text;
        // Called on the writer's thread once the description is written.
        std::function<void()> written;
    };

    ClipDescriptionWriter() = default;
    ~ClipDescriptionWriter();
    ClipDescriptionWriter(const ClipDescriptionWriter&) = delete;
    ClipDescriptionWriter& operator=(const ClipDescriptionWriter&) = delete;

    // Queues the description; one of the same recording still waiting is
    // replaced (the media server's latest counts), so the queue holds at
    // most one per recording an upload wants. Any thread; dropped after
    // stop.
    void write(Description description);
    void stop();

private:
    void run();

    std::mutex mutex;
    std::condition_variable queued;
    std::deque<Description> waiting;
    bool stopping = false;
    std::thread thread;
};
