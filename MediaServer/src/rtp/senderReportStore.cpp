#include "rtp/senderReportStore.h"

#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"

SenderReportStore::SenderReportStore() : CommunicatorBase(CommunicatorTypeNone) {}

SenderReportStore::~SenderReportStore() = default;

void SenderReportStore::onInterleavedMessage(const InterleavedMessageContainer& container,
                                             const std::shared_ptr<UserData>&) {
    const auto& message = container.message;
    if (!message || !message->IsSenderReport())
        return;
    if (message->GetMediaType() != MediaTypeVideo && message->GetMediaType() != MediaTypeAudio)
        return;
    // A copy of its own: the container may point into a receive buffer.
    reports[message->GetChannelIndex()] = InterleavedMessageContainer::keep(container);
}
