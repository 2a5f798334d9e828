#pragma once

#include <cstdint>

class InterleavedMessageContainer;

// Maps the 32-bit RTP timestamps of a received stream to wall-clock
// microseconds, per channel: anchored on the local clock at the first
// packet, then on each plausible RTCP sender report. Timestamps may go back
// a little (H.264 with B-frames carries them in decoding order): such a
// packet gets its earlier time and the front of the channel stays where it
// is. A step back further than any reordering is a new timeline of the
// source, anchored afresh on the local clock.
class TimestampsProcessor {
public:
    struct ChannelState {
        uint64_t pendingSrTime = 0;
        uint64_t pendingSrTimestamp = 0;
        uint64_t anchorTime = 0;
        uint64_t anchorTimestamp = 0;
        // The highest timestamp seen, extended and as received.
        uint64_t extendedTimestamp = 0;
        uint32_t lastTimestamp = 0;
        uint64_t srExtendedTimestamp = 0;
        uint32_t lastSrTimestamp = 0;
        bool rtpSeen = false;
        bool srSeen = false;
    };

    TimestampsProcessor(bool checkWallClock, uint32_t videoClockRate, uint32_t audioClockRate);

    // Wall-clock microseconds of an RTP message, 0 for RTCP. Throws
    // RuntimeError for a message of no medium.
    int64_t process(const InterleavedMessageContainer& container);

    // How far a timestamp may lie behind the highest one and still count as
    // reordered, in seconds of the channel's clock.
    static constexpr int64_t maxReorderSeconds = 5;

    const ChannelState& getChannelState(int channelIndex) const { return channels[channelIndex & 1]; }

private:
    bool checkWallClock;
    uint32_t videoClockRate;
    uint32_t audioClockRate;
    ChannelState channels[2];
};
