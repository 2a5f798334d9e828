#include "rtp/rtpBuffer.h"

#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"

#include <chrono>

RtpBuffer::RtpBuffer(size_t maxBufferedBytes)
    : CommunicatorBase(CommunicatorTypeRtpBuffer), buffer(true, maxBufferedBytes) {}

RtpBuffer::~RtpBuffer() = default;

void RtpBuffer::onInterleavedMessage(const InterleavedMessageContainer& container, const std::shared_ptr<UserData>&) {
    const int64_t nowUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    lastArrivalUs.store(nowUs, std::memory_order_relaxed);
    const auto& message = container.message;
    if (message && message->IsVideo()) {
        lastVideoArrivalUs.store(nowUs, std::memory_order_relaxed);
        if (!videoStarted && !message->IsKeyFrame())
            return;
        videoStarted = true;
        // One owned copy, never rewritten, serves the buffer and every
        // consumer that keeps the packet (start buffers, held-back video).
        auto kept = std::make_shared<InterleavedMessageContainer>(InterleavedMessageContainer::clone(container));
        kept->immutable = true;
        buffer.AddMessage(kept);
        sendInterleavedMessage(*kept);
        return;
    }
    sendInterleavedMessage(container);
}

void RtpBuffer::doAddLink(const std::shared_ptr<CommunicatorBase>& target, const std::shared_ptr<UserData>& userData,
                          bool dataEnabled, bool messagesEnabled) {
    CommunicatorBase::doAddLink(target, userData, dataEnabled, messagesEnabled);
    if (!target || !buffer.IsStarted())
        return;
    // The buffer holds video RTP only (no sender reports). Each consumer
    // gets the buffered messages themselves with timestamps of its own
    // beside them, so any number of joins share one copy of the pictures.
    const auto messages = buffer.GetMessages();
    if (messages.empty())
        return;
    uint32_t timestamp = messages.back()->getTimestamp() - buffer.GetFrameCount(0);
    for (const auto& entry : messages) {
        if (entry->message->IsNewFrame())
            ++timestamp;
        InterleavedMessageContainer replay = *entry;
        replay.outputTimestamp = timestamp;
        target->receiveInterleavedMessage(replay, nullptr);
    }
}
