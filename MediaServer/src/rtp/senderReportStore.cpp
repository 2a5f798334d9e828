/*
 * Keeps, per medium, the time of the first RTP packet and the latest sender report, and passes
 * nothing on from its handler.
 */
#include "rtp/senderReportStore.h"

#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"

SenderReportStore::SenderReportStore() : CommunicatorBase(CommunicatorTypeNone) {}

SenderReportStore::~SenderReportStore() = default;

void SenderReportStore::onInterleavedMessage(const InterleavedMessageContainer& container,
                                             const std::shared_ptr<UserData>&) {
    const auto& message = container.message;
    // Messages of other media must stop here, since GetChannelIndex throws for them.
    if (!message || (message->GetMediaType() != MediaTypeVideo && message->GetMediaType() != MediaTypeAudio))
        return;
    if (message->IsRtp()) {
        uint64_t& first = firstPacketTimes[message->GetChannelIndex()];
        // Zero means no packet seen yet, so later packets leave the first time unchanged.
        if (first == 0)
            first = container.info.time;
        return;
    }
    if (!message->IsSenderReport())
        return;
    // A copy of its own: the container may point into a receive buffer.
    reports[message->GetChannelIndex()] = InterleavedMessageContainer::keep(container);
}
