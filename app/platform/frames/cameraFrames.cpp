/*
 * Serves uncompressed YUV frames through the camera's C-style calls, paced at the stream's frame
 * rate. Opening a stream checks the settings, then picks and opens a FrameSource; starting it sets
 * the clock origin; each buffer request then waits until its frame is due, renders it, stamps it
 * and lends it out. The registry, shared by all streams and guarded by its mutex, holds per
 * channel the controls that make calls stall, fail or come up short, and the counters of what
 * happened. The mutex is released before sleeping or rendering, so a slow frame does not hold up
 * other streams.
 */
#include "frames/cameraFrames.h"

#include "frames/frameChannels.h"
#include "frames/frameSource.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

struct CameraFrameMap {
    std::map<std::string, uint32_t> values;
};

struct CameraFrame {
    size_t size = 0;
    int64_t timestamp = 0;
    uint32_t type = 0;
};

// Owns its pixels and remembers its channel instead of its stream, so it can be read and given
// back after the stream is gone.
struct CameraFrameBuffer {
    uint32_t channel = 0;
    std::vector<uint8_t> data;
    CameraFrame frame;
};

struct CameraFrameStream {
    uint32_t channel = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t framerate = 0;
    size_t frameBytes = 0;
    bool virtualClock = false;
    std::unique_ptr<FrameSource> source;
    bool started = false;
    // Capture time of frame 0. With the virtual clock it moves forward whenever the consumer is
    // late.
    int64_t startUs = 0;
    // The frame to render next; its due time is startUs plus nextIndex frame intervals.
    uint64_t nextIndex = 0;
};

namespace FrameChannels {

Registry& registry() {
    static Registry* instance = new Registry; // outlives threads still in a call at exit
    return *instance;
}

} // namespace FrameChannels

namespace {

using FrameChannels::ChannelState;
using FrameChannels::OpenFailure;
using FrameChannels::Registry;
using FrameChannels::registry;

constexpr uint32_t kMaxFramerate = 120;
// The frame type of an uncompressed YUV frame.
constexpr uint32_t kFrameTypeYuv = 0x10;

// Monotonic, so setting the wall clock neither disturbs the pacing nor makes capture times jump. 5
// s and 250000000 ns give 5250000.
int64_t monotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

GQuark errorQuark() {
    return g_quark_from_static_string("camera-frames");
}

// The literal variant takes the text as it is, so a percent sign in a file name is not read as a
// format. A null `error` is allowed by GLib and drops the message.
void setError(GError** error, const std::string& message) {
    g_set_error_literal(error, errorQuark(), 1, message.c_str());
}

} // namespace

size_t yuv420FrameBytes(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0)
        return 0;
    // Both sides are even here, so halving first loses nothing: 640x480 gives 307200 / 2 * 3 =
    // 460800 bytes, of which 307200 are luma.
    const uint64_t bytes = static_cast<uint64_t>(width) * height / 2 * 3;
    if (bytes > SIZE_MAX / 2)
        return 0;
    return static_cast<size_t>(bytes);
}

CameraFrameMap* camera_frame_map_new() {
    return new CameraFrameMap;
}

void camera_frame_map_set_uint32(CameraFrameMap* map, const gchar* key, uint32_t value) {
    if (map && key)
        map->values[key] = value;
}

uint32_t camera_frame_map_get_uint32(const CameraFrameMap* map, const gchar* key, uint32_t defaultValue) {
    if (!map || !key)
        return defaultValue;
    const auto it = map->values.find(key);
    return it == map->values.end() ? defaultValue : it->second;
}

void camera_frame_map_free(CameraFrameMap* map) {
    delete map;
}

// The unique_ptr frees the half-made stream on each early return; ownership passes to the caller
// only at the end.
CameraFrameStream* camera_frame_stream_new(const CameraFrameMap* settings, GError** error) {
    if (!settings) {
        setError(error, "no settings");
        return nullptr;
    }
    auto stream = std::make_unique<CameraFrameStream>();
    stream->channel = camera_frame_map_get_uint32(settings, "channel", 0);
    stream->width = camera_frame_map_get_uint32(settings, "width", 0);
    stream->height = camera_frame_map_get_uint32(settings, "height", 0);
    stream->framerate = camera_frame_map_get_uint32(settings, "framerate", 0);
    const uint32_t format = camera_frame_map_get_uint32(settings, "format", 0);
    if (format != kCameraFrameFormatYuv420) {
        setError(error, "unsupported format " + std::to_string(format));
        return nullptr;
    }
    stream->frameBytes = yuv420FrameBytes(stream->width, stream->height);
    if (stream->frameBytes == 0) {
        setError(error, "unsupported frame size " + std::to_string(stream->width) + "x" +
                            std::to_string(stream->height));
        return nullptr;
    }
    // Zero has to be refused here because camera_frame_stream_get_buffer divides by the frame
    // rate.
    if (stream->framerate == 0 || stream->framerate > kMaxFramerate) {
        setError(error, "unsupported frame rate " + std::to_string(stream->framerate));
        return nullptr;
    }

    // The controls are copied under the lock and used after it, since making and opening a source
    // may take long or need the registry itself, whose mutex is not recursive. Looking up with
    // find leaves no entry behind for a channel that fails to open.
    FrameChannels::Controls controls;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        const auto it = r.channels.find(stream->channel);
        if (it != r.channels.end())
            controls = it->second.controls;
    }
    if (controls.openFailure == OpenFailure::New) {
        setError(error, "channel " + std::to_string(stream->channel) + " is not available");
        return nullptr;
    }
    std::string message;
    stream->source = controls.source ? controls.source() : FrameSourceChoice::forChannel(stream->channel, message);
    if (!stream->source) {
        // A source function set in the controls has no way to report a reason, so an empty message
        // gets a general one.
        setError(error, message.empty() ? "no frame source" : message);
        return nullptr;
    }
    if (!stream->source->open(stream->width, stream->height, stream->framerate, message)) {
        setError(error, message);
        return nullptr;
    }
    // Fixed for the stream's life: changing the control later affects only streams opened
    // afterwards, whereas the Start and Info failures are looked up at each call.
    stream->virtualClock = controls.virtualClock;
    {
        // Counted only once nothing can fail any more, so the error returns above have nothing to
        // undo and each count is matched by one camera_frame_stream_free.
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        FrameChannels::Counters& counters = r.channels[stream->channel].counters;
        counters.streamsOpen++;
        counters.mostStreamsOpen = std::max(counters.mostStreamsOpen, counters.streamsOpen);
    }
    return stream.release();
}

namespace {

OpenFailure openFailure(uint32_t channel) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.channels.find(channel);
    return it == r.channels.end() ? OpenFailure::None : it->second.controls.openFailure;
}

} // namespace

// Starting again restarts the pictures at frame 0 with a new clock origin.
gboolean camera_frame_stream_start(CameraFrameStream* stream, GError** error) {
    if (!stream) {
        setError(error, "no stream");
        return FALSE;
    }
    if (openFailure(stream->channel) == OpenFailure::Start) {
        setError(error, "stream cannot start");
        return FALSE;
    }
    stream->started = true;
    stream->startUs = monotonicUs();
    stream->nextIndex = 0;
    return TRUE;
}

CameraFrameMap* camera_frame_stream_get_info(CameraFrameStream* stream, GError** error) {
    if (!stream) {
        setError(error, "no stream");
        return nullptr;
    }
    if (openFailure(stream->channel) == OpenFailure::Info) {
        setError(error, "stream information not available");
        return nullptr;
    }
    CameraFrameMap* info = camera_frame_map_new();
    camera_frame_map_set_uint32(info, "rotation", 0);
    camera_frame_map_set_uint32(info, "width", stream->width);
    camera_frame_map_set_uint32(info, "height", stream->height);
    camera_frame_map_set_uint32(info, "framerate", stream->framerate);
    return info;
}

// Goes through three phases: under the lock it waits out a stall and takes its share of the
// channel's planned failures; without the lock it paces and renders; under the lock again it
// counts the buffer. The stream's own fields are changed without a lock, so one stream must not be
// used by two threads at once.
CameraFrameBuffer* camera_frame_stream_get_buffer(CameraFrameStream* stream, GError** error) {
    if (!stream) {
        setError(error, "no stream");
        return nullptr;
    }
    Registry& r = registry();
    int64_t delayUs = 0;
    size_t missing = 0;
    {
        std::unique_lock lock(r.mutex);
        // This reference is kept across the wait below. Other threads may add channels meanwhile,
        // as std::map keeps references valid on insertion, but this entry must not be erased.
        ChannelState& state = r.channels[stream->channel];
        // The lock is held except inside the wait, so other threads see this raised only while a
        // caller is held up by a stall.
        state.counters.waiting++;
        // Whoever ends a stall must clear `stalled` under the mutex and notify `changed`, or the
        // caller sleeps on.
        r.changed.wait(lock, [&] { return !state.stalled; });
        state.counters.waiting--;
        // Checked before `started`, so a planned failure is used up even by a stream that was
        // never started.
        if (state.failCount > 0) {
            state.failCount--;
            state.counters.failedBuffers++;
            setError(error, state.failMessage);
            return nullptr;
        }
        if (!stream->started) {
            setError(error, "stream not started");
            return nullptr;
        }
        delayUs = state.delayUs;
        if (state.shortCount > 0) {
            state.shortCount--;
            // Capped at the frame size so that the subtraction when the buffer is cut below cannot
            // wrap around.
            missing = std::min(state.shortMissing, stream->frameBytes);
        }
    }

    // The rate is 1 to 120, so this is never zero. The division rounds down: 30 frames per second
    // give 33333 microseconds.
    const int64_t intervalUs = 1000000 / stream->framerate;
    int64_t captureUs = stream->startUs + static_cast<int64_t>(stream->nextIndex) * intervalUs;
    if (!stream->virtualClock) {
        const int64_t now = monotonicUs();
        // A camera that could not send (a stall) goes on with the frame of
        // now rather than a burst of old ones.
        if (now - captureUs > intervalUs) {
            // At 25 frames per second the interval is 40000. With frame 3 due at 120000 after the
            // start and now at 250000, the index becomes 6, due at 240000, and frames 3 to 5 are
            // skipped. A lag of up to one interval skips nothing.
            stream->nextIndex = static_cast<uint64_t>((now - stream->startUs) / intervalUs);
            captureUs = stream->startUs + static_cast<int64_t>(stream->nextIndex) * intervalUs;
        }
        if (captureUs > now)
            std::this_thread::sleep_for(std::chrono::microseconds(captureUs - now));
    }

    auto buffer = std::make_unique<CameraFrameBuffer>();
    buffer->channel = stream->channel;
    buffer->data.resize(stream->frameBytes);
    std::string message;
    // On failure nextIndex stays as it is, so the frame is not counted as delivered.
    if (!stream->source->render(stream->nextIndex, buffer->data.data(), message)) {
        std::lock_guard lock(r.mutex);
        r.channels[stream->channel].counters.failedBuffers++;
        setError(error, message);
        return nullptr;
    }
    stream->nextIndex++;
    if (stream->virtualClock) {
        // A camera that waits for its consumer: its clock stands still while
        // the consumer is late, so a slow consumer meets fresh frames (and
        // skips none), and a fast one is held to the frame rate.
        const int64_t now = monotonicUs();
        if (captureUs > now)
            std::this_thread::sleep_for(std::chrono::microseconds(captureUs - now));
        else if (captureUs < now) {
            // Moving the origin by the lag puts the next frame one interval after now. At 25
            // frames per second, a frame due at 1000000 but fetched at 1030000 is stamped 1030000,
            // and the next is due at 1070000.
            stream->startUs += now - captureUs;
            captureUs = now;
        }
    }
    // Cut only now, because render writes the full frame whatever length is handed out.
    buffer->data.resize(stream->frameBytes - missing);
    buffer->frame.size = buffer->data.size();
    // The delay only makes the stamp older; it does not make the caller wait longer.
    buffer->frame.timestamp = captureUs - delayUs;
    buffer->frame.type = kFrameTypeYuv;
    {
        std::lock_guard lock(r.mutex);
        ChannelState& state = r.channels[stream->channel];
        state.counters.buffersLent++;
        state.counters.buffersServed++;
    }
    return buffer.release();
}

// Finds the counter through the buffer's own channel, which is why no stream is needed.
void camera_frame_buffer_unref(CameraFrameBuffer* buffer) {
    if (!buffer)
        return;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.channels[buffer->channel].counters.buffersLent--;
    }
    delete buffer;
}

void camera_frame_stream_buffer_unref(CameraFrameStream*, CameraFrameBuffer* buffer) {
    camera_frame_buffer_unref(buffer);
}

// Buffers still lent are left alone. No thread may still be inside a call on this stream, stalled
// ones included, since they go on using it after waking.
void camera_frame_stream_free(CameraFrameStream* stream) {
    if (!stream)
        return;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.channels[stream->channel].counters.streamsOpen--;
    }
    delete stream;
}

void* camera_frame_buffer_get_data(CameraFrameBuffer* buffer) {
    return buffer ? buffer->data.data() : nullptr;
}

// Points into the buffer, so it ends with the buffer and is not freed by itself.
CameraFrame* camera_frame_buffer_get_frame(CameraFrameBuffer* buffer) {
    return buffer ? &buffer->frame : nullptr;
}

size_t camera_frame_get_size(const CameraFrame* frame) {
    return frame ? frame->size : 0;
}

int64_t camera_frame_get_timestamp(const CameraFrame* frame) {
    return frame ? frame->timestamp : 0;
}

uint32_t camera_frame_get_frame_type(const CameraFrame* frame) {
    return frame ? frame->type : 0;
}
