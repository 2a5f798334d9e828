/*
 * Decides whether a player's video packet has to wait and keeps those that do. mustHold turns the
 * distance from an anchor timestamp into a lag in seconds; hold reads that stored lag, so mustHold
 * has to run first for the packet. The byte total changes together with the queue.
 */
#include "rtsp/slowPlayerQueue.h"

#include "rtp/interleavedMessage.h"
#include "utils/logger.h"

namespace {

size_t sizeOf(const InterleavedMessageContainer& container) {
    return container.message ? container.message->GetSize() : 0;
}

} // namespace

bool SlowPlayerQueue::mustHold(uint32_t timestamp, bool measured, uint32_t clockRate) {
    if (lagAnchor == 0)
        lagAnchor = timestamp;
    if (measured) {
        // Without a clock rate the lag cannot be measured; a timestamp a
        // little behind the anchor is no lag.
        const int32_t ticks = static_cast<int32_t>(timestamp - lagAnchor);
        // The signed difference survives a timestamp wrap. At 90000 Hz, 99000 ticks give 1.1
        // seconds and the packet waits; 90000 ticks give exactly 1.0 and it does not.
        lagSeconds = clockRate != 0 && ticks > 0 ? static_cast<double>(ticks) / clockRate : 0.0;
    }
    return lagSeconds > 1.0;
}

void SlowPlayerQueue::hold(const InterleavedMessageContainer& packet, const std::string& sourceName) {
    InterleavedMessageContainer copy =
        packet.immutable && packet.message ? packet : InterleavedMessageContainer::clone(packet);
    const InterleavedMessage* message = copy.message.get();
    if (message && message->IsKeyFrame() && lagSeconds > 2.0 && !held.empty()) {
        // Parameter sets held just before the key frame belong to it.
        const uint32_t timestamp = copy.getTimestamp();
        size_t keepFrom = held.size();
        // With held timestamps 10, 20, 30, 30 and a key frame at 30, keepFrom stops at 2, so only
        // the first two packets are dropped.
        while (keepFrom > 0 && held[keepFrom - 1].message && held[keepFrom - 1].getTimestamp() == timestamp)
            --keepFrom;
        if (keepFrom > 0) {
            LOG_DEBUG(sourceName + " - connection too slow, packets dropped");
            for (size_t i = 0; i < keepFrom; ++i)
                heldBytes -= sizeOf(held[i]);
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(keepFrom));
        }
    }
    heldBytes += sizeOf(copy);
    held.push_back(std::move(copy));
}

void SlowPlayerQueue::restartLag() {
    // Zero means no anchor yet; the next mustHold call takes its own timestamp.
    lagAnchor = 0;
    lagSeconds = 0.0;
}

std::deque<InterleavedMessageContainer> SlowPlayerQueue::takeHeld() {
    std::deque<InterleavedMessageContainer> taken;
    taken.swap(held);
    heldBytes = 0;
    return taken;
}

void SlowPlayerQueue::clear() {
    held.clear();
    heldBytes = 0;
}
