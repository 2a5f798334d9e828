#include "rtsp/playerOutput.h"

#include "communication/communicatorBase.h"
#include "utils/logger.h"

void PlayerOutput::setSource(const std::string& name, bool paced) {
    sourceName = name;
    sourcePaced = paced;
}

bool PlayerOutput::holdVideo(const InterleavedMessageContainer& packet, uint32_t clockRate) {
    if (!queue.mustHold(packet.getTimestamp(), sourcePaced, clockRate))
        return false;
    // Held video outlives the sender's buffer: it is kept shared when the
    // source's copy never changes, else copied.
    queue.hold(packet, sourceName);
    checkUnsent();
    return true;
}

void PlayerOutput::releaseHeld() {
    queue.restartLag();
    if (queue.getHeldCount() == 0)
        return;
    for (const auto& packet : queue.takeHeld()) {
        if (owner.playerClosed())
            return;
        owner.sendHeld(packet);
    }
}

bool PlayerOutput::onTransportEvent(unsigned type, const std::string& message, bool playing) {
    if (type == Closed) {
        // The transport has ended: nothing is left to write.
        drop(message);
        return false;
    }
    if (type == OutputDrained) {
        queue.onDrained();
        if (!playing)
            return false;
        // The transport has room again; the player may still be behind.
        releaseHeld();
        if (owner.playerClosed())
            return false;
    }
    return true;
}

void PlayerOutput::checkUnsent() {
    if (owner.playerClosed() || queue.getUnsentBytes() <= maxUnsentBytes)
        return;
    LOG_WARNING(name + " - client does not read: " + std::to_string(queue.getUnsentBytes()) + " bytes not sent");
    drop(name + " - close connection");
}

void PlayerOutput::end(const std::string& reason, bool graceful) {
    if (owner.playerClosed())
        return;
    queue.clear();
    owner.endPlayer(reason, graceful);
}
