#pragma once

#include "frames/frameSource.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// The stand-in frame service's state per camera channel: how the channel's
// streams behave and what they did. Only the stand-in reads it; the tests
// change it through their controls of the stand-in (testSupport).
namespace FrameChannels {

enum class OpenFailure { None, New, Start, Info };

struct Controls {
    // The source of the channel's frames (overrides the machine's choice).
    std::function<std::unique_ptr<FrameSource>()> source;
    // Frames are stamped one frame interval apart on a clock that stands
    // still while the consumer is late, instead of on the machine's: every
    // frame reaches a consumer slower than the frame rate, one interval apart
    // in its capture times, however loaded the machine is.
    bool virtualClock = false;
    OpenFailure openFailure = OpenFailure::None;
};

// Counts of what the channel's streams did.
struct Counters {
    uint64_t streamsOpen = 0;    // made and not yet released
    uint64_t mostStreamsOpen = 0; // the most streams open at once
    uint64_t buffersLent = 0;    // handed out and not yet given back
    uint64_t buffersServed = 0;  // frames handed out in all
    uint64_t waiting = 0;        // callers inside camera_frame_stream_get_buffer
    uint64_t failedBuffers = 0;  // buffer requests answered with an error
};

struct ChannelState {
    Controls controls;
    // Frames handed out carry capture times this much older.
    int64_t delayUs = 0;
    // While stalled, buffer requests wait (as a camera that stopped sending).
    bool stalled = false;
    // The next `failCount` buffer requests fail with `failMessage`.
    uint32_t failCount = 0;
    std::string failMessage;
    // The next `shortCount` buffers are `shortMissing` bytes short.
    uint32_t shortCount = 0;
    size_t shortMissing = 0;
    Counters counters;
};

struct Registry {
    std::mutex mutex;
    // Notified when a channel's state changed (a stall ended).
    std::condition_variable changed;
    std::map<uint32_t, ChannelState> channels;
};

Registry& registry();

} // namespace FrameChannels
