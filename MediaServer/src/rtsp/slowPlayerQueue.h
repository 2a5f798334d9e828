#pragma once

#include "communication/messageContainer.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

// The output pacing of one player: how far its video is behind the source,
// the video held back while it is more than a second behind, and the bytes it
// has not taken yet. Beyond two seconds a key frame drops the held video
// before it, so a slow player loses whole groups of pictures. Loop thread only.
class SlowPlayerQueue {
public:
    // Measures the lag of a video packet from the first one since the
    // transport last drained; without measured (a source that does not pace
    // itself) the lag stays as it was. True when the packet has to wait.
    bool mustHold(uint32_t timestamp, bool measured, uint32_t clockRate);
    // Keeps the packet: shared when its message is immutable, else a copy,
    // since the packet may point into a receive buffer that is reused.
    void hold(const InterleavedMessageContainer& packet, const std::string& sourceName);

    void addSent(size_t bytes) { sentBytes += bytes; }
    // The transport has taken all it was handed.
    void onDrained() { sentBytes = 0; }
    // Lag is measured afresh from the next packet on.
    void restartLag();
    // What was held back goes to the caller (only when something was: a
    // drain after every write must not allocate).
    std::deque<InterleavedMessageContainer> takeHeld();
    void clear();

    size_t getHeldCount() const { return held.size(); }
    // Handed to the transport since it last drained, plus held-back video.
    size_t getUnsentBytes() const { return sentBytes + heldBytes; }

private:
    uint32_t lagAnchor = 0;
    double lagSeconds = 0.0;
    std::deque<InterleavedMessageContainer> held;
    size_t heldBytes = 0;
    size_t sentBytes = 0;
};
