#pragma once

#include "frames/frameSource.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Controls of the stand-in frame service for tests, per camera channel. A
// channel's controls apply to streams opened after they were set and, for
// the delivery controls, to the buffers asked for after that.
namespace CameraFrameTestHooks {

enum class OpenFailure { None, New, Start, Info };

struct Controls {
    // The source of the channel's frames (overrides the machine's choice).
    std::function<std::unique_ptr<FrameSource>()> source;
    // Frames come as fast as they are asked for, stamped one frame interval
    // apart from the stream's start, instead of at the frame rate.
    bool virtualClock = false;
    OpenFailure openFailure = OpenFailure::None;
};

// Counts of what the channel's streams did.
struct Counters {
    uint64_t streamsOpen = 0;    // made and not yet released
    uint64_t buffersLent = 0;    // handed out and not yet given back
    uint64_t buffersServed = 0;  // frames handed out in all
    uint64_t waiting = 0;        // callers inside camera_frame_stream_get_buffer
    uint64_t failedBuffers = 0;  // buffer requests answered with an error
};

void setControls(uint32_t channel, Controls controls);
// Forgets every channel's controls and delivery faults and zeroes the
// served and failed counts (streams and buffers still out stay counted).
void reset();

// Frames handed out from now on carry capture times this much older.
void setDelayUs(uint32_t channel, int64_t delayUs);
// While stalled, buffer requests wait (as a camera that stopped sending).
void setStalled(uint32_t channel, bool stalled);
// The next `count` buffer requests fail with `message`.
void failBuffers(uint32_t channel, uint32_t count, const std::string& message);
// The next `count` buffers report a frame `missingBytes` shorter than the
// stream's frame size (their data holds only that many bytes).
void shortenBuffers(uint32_t channel, uint32_t count, size_t missingBytes);

Counters counters(uint32_t channel);

} // namespace CameraFrameTestHooks
