#pragma once

#include "tracker/vdoImage.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// Reads the uncompressed frames of one camera channel on a thread of its own
// and hands each to a frame callback, skipping frames that fell behind (see
// FramePacer). Destroying the reader stops its thread; after the destructor
// returns the callback is never called again.
class StreamReader {
public:
    using FrameCallback = std::function<void(const VdoImage&)>;

    // Starts the thread as its last step; failures of the camera service are
    // logged by the thread. `frameCallback` must not be empty.
    StreamReader(unsigned channel, unsigned width, unsigned height, unsigned framerate, FrameCallback frameCallback);
    // Waits for a frame step in progress and for the thread to end. A thread
    // stuck in the camera service (a stalled camera) is given at most
    // stopTimeout() from the stop request; it is then left to end by itself
    // when the service answers, with its callback cut off. A reader opens
    // its stream only once the channel's readers asked to stop before it
    // have ended: at most one is left waiting per channel.
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Asks the thread to stop without waiting for it: it starts no frame
    // step once it sees the request (one under way still finishes), and the
    // destructor's time for a stalled camera counts from here. The
    // destructor asks when nobody did.
    void requestStop();

    static std::chrono::milliseconds stopTimeout(unsigned framerate);
    // Back-off after a failed buffer request: the first pause and the
    // longest one.
    static constexpr std::chrono::milliseconds kFirstRetryPause{10};
    static constexpr std::chrono::milliseconds kLongestRetryPause{1000};

    // Whether the thread still runs (it ends by itself when the stream
    // cannot be opened).
    bool running() const;

    // For tests of the callers' order: while set, the constructor returns
    // only once its thread has looked for the channel's readers asked to
    // stop (and so decided to wait for them or to open its stream), so that
    // whatever the caller does next comes after that look.
    static void holdConstructionUntilLooked(bool hold);

private:
    // What the thread uses: it may outlive the reader when left behind.
    struct Shared {
        std::atomic<bool> stopRequested{false};
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
        // The thread has looked for the channel's earlier readers.
        bool looked = false;
        std::mutex callbackMutex;
        FrameCallback callback;
    };

    static void run(const std::shared_ptr<Shared>& shared, unsigned channel, unsigned width, unsigned height,
                    unsigned framerate);

    // The frame size goes to the thread alone.
    unsigned channel;
    unsigned framerate;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<std::thread> thread;
    std::optional<std::chrono::steady_clock::time_point> stopDeadline;
};
