#include "rtp/timestampsProcessor.h"

#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "utils/runtimeError.h"
#include "utils/timeUtils.h"

#include <cstdlib>
#include <ctime>

namespace {

// Extended timestamps start one wrap up, so that a sender report slightly
// older than the first packet never drops below zero.
constexpr uint64_t kExtendedBase = uint64_t(1) << 32;
constexpr int64_t kMaxReportDistance = 99999;
constexpr int64_t kMaxClockSkewSeconds = 5;

} // namespace

TimestampsProcessor::TimestampsProcessor(bool checkWallClock, uint32_t videoClockRate, uint32_t audioClockRate)
    : checkWallClock(checkWallClock), videoClockRate(videoClockRate), audioClockRate(audioClockRate) {}

int64_t TimestampsProcessor::process(const InterleavedMessageContainer& container) {
    const auto& message = container.message;
    if (!message)
        return 0;
    // The channel decides the clock and state, also for parameter-set
    // packets that are not flagged as media.
    const int index = message->GetChannelIndex();
    ChannelState& state = channels[index];
    const uint32_t timestamp = message->GetTimestamp();

    if (message->IsRtcp()) {
        if (!message->IsSenderReport())
            return 0;
        uint64_t extended;
        if (state.rtpSeen)
            extended = state.extendedTimestamp + static_cast<int32_t>(timestamp - state.lastTimestamp);
        else if (state.srSeen)
            extended = state.srExtendedTimestamp + static_cast<int32_t>(timestamp - state.lastSrTimestamp);
        else
            extended = kExtendedBase + timestamp;
        state.srExtendedTimestamp = extended;
        state.lastSrTimestamp = timestamp;
        state.srSeen = true;
        state.pendingSrTime = static_cast<uint64_t>(message->GetNtpTime());
        state.pendingSrTimestamp = extended;
        return 0;
    }

    const uint32_t clock = index == 0 ? videoClockRate : audioClockRate;
    // Extended timestamp of this packet; the front moves only forwards.
    uint64_t extended = 0;
    if (state.rtpSeen) {
        const auto diff = static_cast<int32_t>(timestamp - state.lastTimestamp);
        const int64_t window = maxReorderSeconds * static_cast<int64_t>(clock ? clock : 90000);
        if (diff >= 0) {
            state.extendedTimestamp += static_cast<uint64_t>(diff);
            state.lastTimestamp = timestamp;
            extended = state.extendedTimestamp;
        } else if (-static_cast<int64_t>(diff) <= window) {
            extended = state.extendedTimestamp - static_cast<uint64_t>(-static_cast<int64_t>(diff));
        } else {
            // The source's clock started over: the extended count goes on
            // from the front, anchored on now; reports of the old timeline
            // no longer apply.
            state.lastTimestamp = timestamp;
            extended = state.extendedTimestamp;
            state.anchorTime = 0;
            state.pendingSrTime = 0;
            state.pendingSrTimestamp = 0;
            state.srSeen = false;
        }
    } else {
        state.extendedTimestamp = kExtendedBase + timestamp;
        state.lastTimestamp = timestamp;
        state.rtpSeen = true;
        extended = state.extendedTimestamp;
    }

    if (state.pendingSrTime) {
        const auto distance = static_cast<int64_t>(state.pendingSrTimestamp - state.extendedTimestamp);
        bool plausible = std::llabs(distance) <= kMaxReportDistance;
        if (plausible && checkWallClock) {
            // Compared in microseconds on one clock: whole seconds from two
            // readings let a skew of up to six seconds pass as five.
            const int64_t skewUs = static_cast<int64_t>(state.pendingSrTime) - currentTimeUs();
            plausible = std::llabs(skewUs) <= kMaxClockSkewSeconds * 1000000;
        }
        if (plausible) {
            state.anchorTime = state.pendingSrTime;
            state.anchorTimestamp = state.pendingSrTimestamp;
        }
        state.pendingSrTime = 0;
        state.pendingSrTimestamp = 0;
    }
    if (state.anchorTime == 0) {
        state.anchorTime = static_cast<uint64_t>(currentTimeUs());
        state.anchorTimestamp = extended;
    }

    if (clock == 0) {
        // Without a clock rate the ticks mean nothing: arrival time it is.
        return currentTimeUs();
    }
    const auto ticks = static_cast<int64_t>(extended - state.anchorTimestamp);
    return static_cast<int64_t>(state.anchorTime) +
           static_cast<int64_t>(static_cast<double>(ticks) * 1e6 / static_cast<double>(clock));
}
