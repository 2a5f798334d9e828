/*
 * Sorts a delivered message by kind and then by medium, and raises the matching counters. A
 * container without a message is ignored.
 */
#include "rtsp/streamStatistics.h"

#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "utils/timeUtils.h"

StreamStatistics::StreamStatistics() : lastRestartTime(static_cast<uint64_t>(currentTimeUs())) {}

void StreamStatistics::addMessage(const InterleavedMessageContainer& container) {
    const auto& message = container.message;
    if (!message)
        return;
    if (message->IsRtp()) {
        // The three tests are independent: a video key frame packet raises both keyframeCount and
        // videoPacketCount.
        if (message->IsKeyFrame())
            ++keyframeCount;
        if (message->IsVideo())
            ++videoPacketCount;
        if (message->IsAudio())
            ++audioPacketCount;
    } else if (message->IsRtcp()) {
        if (message->IsRtcpVideo())
            ++videoRtcpCount;
        else if (message->IsRtcpAudio())
            ++audioRtcpCount;
    }
}
