#include "tracker/streamReader.h"

#include "frames/cameraFrames.h"
#include "runtime/logger.h"
#include "runtime/utilsSystem.h"
#include "tracker/framePacer.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <string>

namespace {

int64_t monotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string errorText(GError* error) {
    return error && error->message ? error->message : "unknown error";
}

// The readers asked to stop that have not ended yet, per channel (their
// shared state, as identity only). A new reader of the channel opens its
// stream only once they have ended: one stuck in a camera service that does
// not answer is the only one there, however often a tracker is started
// again against it, instead of each start leaving a thread beside it.
struct Stopping {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<unsigned, std::set<const void*>> readers;
};

// Never destroyed: a reader left behind may end after the program's statics.
Stopping& stopping() {
    static Stopping* registry = new Stopping;
    return *registry;
}

std::atomic<bool> holdUntilLooked{false};

} // namespace

StreamReader::StreamReader(unsigned channel, unsigned width, unsigned height, unsigned framerate,
                           FrameCallback frameCallback)
    : channel(channel), framerate(framerate), shared(std::make_shared<Shared>()) {
    shared->callback = std::move(frameCallback);
    thread = std::make_shared<std::thread>([shared = shared, channel, width, height, framerate] {
        // The thread's boundary: a failure ends the reader, not the process.
        try {
            run(shared, channel, width, height, framerate);
        } catch (const std::exception& error) {
            Logger::log("StreamReader (channel: " + std::to_string(channel) + ") - failed: " + error.what(),
                        Logger::Error);
        } catch (...) {
            Logger::log("StreamReader (channel: " + std::to_string(channel) + ") - failed", Logger::Error);
        }
    });
    if (holdUntilLooked) {
        std::unique_lock lock(shared->mutex);
        shared->changed.wait(lock, [&] { return shared->looked || shared->finished; });
    }
}

void StreamReader::holdConstructionUntilLooked(bool hold) {
    holdUntilLooked = hold;
}

std::chrono::milliseconds StreamReader::stopTimeout(unsigned framerate) {
    const int64_t threeFrames = framerate == 0 ? 0 : 3000 / static_cast<int64_t>(framerate);
    return std::chrono::milliseconds(std::clamp<int64_t>(threeFrames, 1000, 3000));
}

bool StreamReader::running() const {
    std::lock_guard lock(shared->mutex);
    return !shared->finished;
}

void StreamReader::requestStop() {
    if (stopDeadline)
        return;
    Logger::log("StreamReader (channel: " + std::to_string(channel) + ") - stop", Logger::Debug);
    stopDeadline = std::chrono::steady_clock::now() + stopTimeout(framerate);
    // Not under the callback's lock: a frame step in progress may take
    // locks of the caller's; the thread checks the flag before each step.
    Stopping& registry = stopping();
    {
        std::lock_guard registryLock(registry.mutex);
        std::lock_guard lock(shared->mutex);
        shared->stopRequested = true;
        // Until its thread ends (which takes both locks after this).
        if (!shared->finished)
            registry.readers[channel].insert(shared.get());
    }
    shared->changed.notify_all();
    // Also ends a thread that waits for the channel's earlier readers.
    registry.changed.notify_all();
}

StreamReader::~StreamReader() {
    const std::string prefix = "StreamReader (channel: " + std::to_string(channel) + ") - ";
    requestStop();
    bool finished = false;
    {
        std::unique_lock lock(shared->mutex);
        finished = shared->changed.wait_until(lock, *stopDeadline, [&] { return shared->finished; });
    }
    if (finished) {
        if (thread->joinable())
            thread->join();
    } else {
        // The camera service does not answer: waiting on would hold the
        // owner (and whatever lock it holds) for as long as the camera
        // stalls. Cut the callback off (waiting for one in progress) and let
        // the thread end by itself.
        {
            std::lock_guard lock(shared->callbackMutex);
            shared->callback = nullptr;
        }
        thread->detach();
        Logger::log(prefix + "camera does not answer, reader left to end by itself", Logger::Warning);
    }
    Logger::log(prefix + "stopped", Logger::Debug);
}

void StreamReader::run(const std::shared_ptr<Shared>& shared, unsigned channel, unsigned width, unsigned height,
                       unsigned framerate) {
    const std::string prefix = "StreamReader (channel: " + std::to_string(channel) + ") - ";
    const std::string size = "width: " + std::to_string(width) + ", height: " + std::to_string(height);
    struct Finish {
        Shared& shared;
        unsigned channel;
        ~Finish() {
            {
                std::lock_guard lock(shared.mutex);
                shared.finished = true;
            }
            shared.changed.notify_all();
            Stopping& registry = stopping();
            {
                std::lock_guard lock(registry.mutex);
                const auto found = registry.readers.find(channel);
                if (found != registry.readers.end()) {
                    found->second.erase(&shared);
                    if (found->second.empty())
                        registry.readers.erase(found);
                }
            }
            registry.changed.notify_all();
        }
    } finish{*shared, channel};

    {
        Stopping& registry = stopping();
        std::unique_lock lock(registry.mutex);
        const bool wait = registry.readers.count(channel) != 0 && !shared->stopRequested;
        {
            std::lock_guard looked(shared->mutex);
            shared->looked = true;
        }
        shared->changed.notify_all();
        if (wait) {
            Logger::log(prefix + "waits for the channel's previous reader to end", Logger::Debug);
            registry.changed.wait(lock, [&] { return registry.readers.count(channel) == 0 || shared->stopRequested; });
        }
    }
    if (shared->stopRequested)
        return;
    Logger::log(prefix + "started, " + size, Logger::Debug);
    GError* error = nullptr;
    CameraFrameMap* settings = camera_frame_map_new();
    camera_frame_map_set_uint32(settings, "format", kCameraFrameFormatYuv420);
    camera_frame_map_set_uint32(settings, "channel", channel);
    camera_frame_map_set_uint32(settings, "width", width);
    camera_frame_map_set_uint32(settings, "height", height);
    camera_frame_map_set_uint32(settings, "framerate", framerate);
    camera_frame_map_set_uint32(settings, "rotation", 0);
    CameraFrameStream* stream = camera_frame_stream_new(settings, &error);
    camera_frame_map_free(settings);
    const auto openFailed = [&](const char* what) {
        Logger::log(prefix + what + ", " + size + ", message: " + errorText(error), Logger::Error);
        g_clear_error(&error);
        camera_frame_stream_free(stream);
    };
    if (!stream) {
        openFailed("create stream error");
        return;
    }
    if (!camera_frame_stream_start(stream, &error)) {
        openFailed("start stream error");
        return;
    }
    CameraFrameMap* info = camera_frame_stream_get_info(stream, &error);
    if (!info) {
        openFailed("get stream info error");
        return;
    }
    const uint32_t rotation = camera_frame_map_get_uint32(info, "rotation", 0);
    camera_frame_map_free(info);

    FramePacer pacer(framerate, Utils::steadyMs());
    std::chrono::milliseconds retryPause{0};
    while (!shared->stopRequested) {
        CameraFrameBuffer* buffer = camera_frame_stream_get_buffer(stream, &error);
        if (!buffer) {
            Logger::log(prefix + errorText(error), Logger::Warning);
            g_clear_error(&error);
            // A service that keeps failing is asked again after a growing
            // pause instead of in a busy loop.
            retryPause = std::clamp(retryPause * 2, kFirstRetryPause, kLongestRetryPause);
            std::unique_lock lock(shared->mutex);
            shared->changed.wait_for(lock, retryPause, [&] { return shared->stopRequested.load(); });
            continue;
        }
        retryPause = std::chrono::milliseconds{0};
        if (shared->stopRequested) {
            camera_frame_stream_buffer_unref(stream, buffer);
            break;
        }
        VdoImage image(stream, buffer, width, height, rotation);
        const int64_t delayUs = monotonicUs() - image.timestamp();
        if (!pacer.admit(delayUs)) {
            if (Logger::getLevel() > Logger::Debug) {
                char text[128];
                std::snprintf(text, sizeof text, "StreamReader - dropped frame, delay: %f s, sdkDelay: %f s",
                              static_cast<double>(delayUs) * 0.000001,
                              static_cast<double>(pacer.minDelayUs()) * 0.000001);
                Logger::log(text, Logger::Trace);
            }
            continue;
        }
        {
            std::lock_guard lock(shared->callbackMutex);
            if (shared->callback && !shared->stopRequested) {
                try {
                    shared->callback(image);
                } catch (const std::exception& e) {
                    Logger::log(prefix + "frame callback failed: " + e.what(), Logger::Warning);
                }
            }
        }
        if (const auto missed = pacer.delivered(Utils::steadyMs()))
            Logger::log("StreamReader - possibly overloaded camera, dropped " + std::to_string(*missed) +
                            " frames in a minute.",
                        Logger::Warning);
    }
    g_clear_error(&error);
    camera_frame_stream_free(stream);
}
