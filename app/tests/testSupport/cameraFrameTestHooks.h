#pragma once

#include "frames/frameChannels.h"

#include <cstdint>
#include <string>

// The tests' controls of the stand-in frame service, per camera channel. A
// channel's controls apply to streams opened after they were set and, for
// the delivery controls, to the buffers asked for after that.
namespace CameraFrameTestHooks {

using OpenFailure = FrameChannels::OpenFailure;
using Controls = FrameChannels::Controls;
using Counters = FrameChannels::Counters;

void setControls(uint32_t channel, Controls controls);
// Forgets every channel's controls and delivery faults and zeroes the
// served and failed counts (streams and buffers still out stay counted; the
// most streams open at once starts again from those open now).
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
