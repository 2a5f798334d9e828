/*
 * The setters write controls and faults into the shared registry's state for a channel, holding
 * its mutex, and then notify its condition variable so that a thread waiting there looks at the
 * new state. The single-channel setters share one helper, reset walks over the known channels
 * itself, and counters takes a copy without changing anything.
 */
#include "testSupport/cameraFrameTestHooks.h"

namespace CameraFrameTestHooks {

namespace {

using FrameChannels::ChannelState;
using FrameChannels::Registry;
using FrameChannels::registry;

// `channels[channel]` adds a state for a channel not seen before, so controls can be set before
// its first use. The mutex is held while `f` runs, so `f` must keep to the state it is given.
template <typename F>
void change(uint32_t channel, F&& f) {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        f(r.channels[channel]);
    }
    // Notified after the lock is released, so that a woken thread can take the mutex at once.
    r.changed.notify_all();
}

} // namespace

void setControls(uint32_t channel, Controls controls) {
    change(channel, [&](ChannelState& s) { s.controls = std::move(controls); });
}

void reset() {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        for (auto& [channel, state] : r.channels) {
            state.controls = {};
            state.delayUs = 0;
            state.stalled = false;
            state.failCount = 0;
            state.shortCount = 0;
            // Streams and buffers still out keep their counts.
            state.counters.buffersServed = 0;
            state.counters.failedBuffers = 0;
            // With 2 streams open and an earlier peak of 5, the peak restarts at 2; zero would put
            // it below the streams open now.
            state.counters.mostStreamsOpen = state.counters.streamsOpen;
        }
    }
    r.changed.notify_all();
}

void setDelayUs(uint32_t channel, int64_t delayUs) {
    change(channel, [&](ChannelState& s) { s.delayUs = delayUs; });
}

void setStalled(uint32_t channel, bool stalled) {
    change(channel, [&](ChannelState& s) { s.stalled = stalled; });
}

void failBuffers(uint32_t channel, uint32_t count, const std::string& message) {
    change(channel, [&](ChannelState& s) {
        s.failCount = count;
        s.failMessage = message;
    });
}

void shortenBuffers(uint32_t channel, uint32_t count, size_t missingBytes) {
    change(channel, [&](ChannelState& s) {
        s.shortCount = count;
        s.shortMissing = missingBytes;
    });
}

Counters counters(uint32_t channel) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Looked up with find, so that asking about an unknown channel adds no entry for it.
    const auto it = r.channels.find(channel);
    return it == r.channels.end() ? Counters{} : it->second.counters;
}

} // namespace CameraFrameTestHooks
