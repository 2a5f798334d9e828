#pragma once

#include <cstdint>

class InterleavedMessageContainer;

// Counters of one received stream, reported by the control API. The two
// "frame" counts of the API are packet counts.
struct StreamStatistics {
    // Every counter 0, lastRestartTime now.
    StreamStatistics();

    // Counts one delivered message by kind and medium.
    void addMessage(const InterleavedMessageContainer& container);

    uint64_t keyframeCount = 0;
    uint64_t videoPacketCount = 0;
    uint64_t audioPacketCount = 0;
    uint32_t videoRtcpCount = 0;
    uint32_t audioRtcpCount = 0;
    uint32_t restartCount = 0;
    uint64_t lastRestartTime = 0;
};
