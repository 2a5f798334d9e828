#include "rtp/rtpBuffer.h"

#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"

RtpBuffer::RtpBuffer(size_t maxBufferedBytes)
    : CommunicatorBase(CommunicatorTypeRtpBuffer), buffer(true, maxBufferedBytes) {}

RtpBuffer::~RtpBuffer() = default;

void RtpBuffer::onInterleavedMessage(const InterleavedMessageContainer& container, const std::shared_ptr<UserData>&) {
    const auto& message = container.message;
    if (message && message->IsVideo()) {
        if (!videoStarted && !message->IsKeyFrame())
            return;
        videoStarted = true;
        buffer.AddMessage(std::make_shared<InterleavedMessageContainer>(InterleavedMessageContainer::clone(container)));
    }
    sendInterleavedMessage(container);
}

void RtpBuffer::doAddLink(const std::shared_ptr<CommunicatorBase>& target, const std::shared_ptr<UserData>& userData,
                          bool dataEnabled, bool messagesEnabled) {
    CommunicatorBase::doAddLink(target, userData, dataEnabled, messagesEnabled);
    if (!target || !buffer.IsStarted())
        return;
    // The buffer holds video RTP only (no sender reports), so rewriting the
    // timestamps of every entry is safe.
    const auto messages = buffer.GetMessages();
    if (messages.empty())
        return;
    uint32_t timestamp = messages.back()->message->GetTimestamp() - buffer.GetFrameCount(0);
    for (const auto& entry : messages) {
        if (entry->message->IsNewFrame())
            ++timestamp;
        entry->message->SetTimestamp(timestamp);
        target->receiveInterleavedMessage(*entry, nullptr);
    }
}
