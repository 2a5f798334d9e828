#include "web/clipDescriptionWriter.h"

#include "runtime/logger.h"
#include "web/clipUploads.h"

#include <algorithm>
#include <exception>
#include <utility>

ClipDescriptionWriter::~ClipDescriptionWriter() {
    stop();
}

void ClipDescriptionWriter::write(Description description) {
    std::lock_guard lock(mutex);
    if (stopping) {
        Logger::log("Clip description " + description.path + " dropped: the notification server stops",
                    Logger::Warning);
        return;
    }
    const auto same = std::find_if(waiting.begin(), waiting.end(), [&](const Description& other) {
        return other.onSdCard == description.onSdCard && other.recording == description.recording;
    });
    if (same != waiting.end())
        *same = std::move(description);
    else
        waiting.push_back(std::move(description));
    if (!thread.joinable()) {
        // Without its thread nothing is written here either (the caller's
        // thread must not wait for a card): what is queued waits for the
        // next write to start it, and stop says what it drops.
        try {
            thread = std::thread(&ClipDescriptionWriter::run, this);
        } catch (const std::exception& error) {
            Logger::log(std::string("Clip descriptions wait: the writer's thread cannot start: ") + error.what(),
                        Logger::Error);
            return;
        }
    }
    queued.notify_one();
}

void ClipDescriptionWriter::stop() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    queued.notify_one();
    // Joined without the lock: the thread takes it for each description.
    if (thread.joinable())
        thread.join();
    // Left only when the thread never started.
    std::deque<Description> dropped;
    {
        std::lock_guard lock(mutex);
        dropped.swap(waiting);
    }
    for (const Description& description : dropped)
        Logger::log("Clip description " + description.path + " dropped: its writer's thread never started",
                    Logger::Error);
}

void ClipDescriptionWriter::run() {
    for (;;) {
        Description description;
        {
            std::unique_lock lock(mutex);
            // Waits for work only; stop wakes it.
            queued.wait(lock, [this] { return stopping || !waiting.empty(); });
            // What was asked for before the stop is still written: the
            // upload that wanted it has answered already.
            if (waiting.empty())
                return;
            description = std::move(waiting.front());
            waiting.pop_front();
        }
        // The thread's boundary: a description that fails is logged and the
        // next one is written.
        try {
            if (ClipUploads::writeDescription(description.onSdCard, description.recording, description.path,
                                              description.text) &&
                description.written)
                description.written();
        } catch (const std::exception& error) {
            Logger::log("Clip description " + description.path + ": " + error.what(), Logger::Error);
        } catch (...) {
            Logger::log("Clip description " + description.path + ": unknown failure", Logger::Error);
        }
    }
}
