#pragma once

#include <cstdint>

class InterleavedMessageContainer;

// Maps the 32-bit RTP timestamps of a received stream to wall-clock
// microseconds, per channel: anchored on the local clock at the first
// packet, then on each plausible RTCP sender report.
class TimestampsProcessor {
public:
    struct ChannelState {
        uint64_t pendingSrTime = 0;
        uint64_t pendingSrTimestamp = 0;
        uint64_t anchorTime = 0;
        uint64_t anchorTimestamp = 0;
        uint64_t extendedTimestamp = 0;
        uint32_t lastTimestamp = 0;
        uint64_t srExtendedTimestamp = 0;
        uint32_t lastSrTimestamp = 0;
        bool rtpSeen = false;
        bool srSeen = false;
    };

    TimestampsProcessor(bool checkWallClock, uint32_t videoClockRate, uint32_t audioClockRate);

    // Wall-clock microseconds of an RTP message, 0 for RTCP. Throws
    // RuntimeError when a channel's RTP timestamp goes backwards.
    int64_t process(const InterleavedMessageContainer& container);

    const ChannelState& GetChannelState(int channelIndex) const { return channels[channelIndex & 1]; }

private:
    bool checkWallClock;
    uint32_t videoClockRate;
    uint32_t audioClockRate;
    ChannelState channels[2];
};
