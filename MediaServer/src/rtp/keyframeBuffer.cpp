/*
 * Holds a run of RTP messages that restarts at each key frame, plus the latest sender report per
 * medium. AddMessage decides what is kept and Append does the counting; Clear empties the run but
 * leaves the sender reports. Nothing here locks, so callers must serialize access.
 */
#include "rtp/keyframeBuffer.h"

#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "utils/logger.h"

KeyframeBuffer::KeyframeBuffer(bool waitForKeyframe, size_t maxBytes)
    : started(!waitForKeyframe), maxBytes(maxBytes) {}

KeyframeBuffer::~KeyframeBuffer() = default;

void KeyframeBuffer::AddMessage(const std::shared_ptr<InterleavedMessageContainer>& container) {
    if (!container || !container->message)
        return;
    const auto& message = container->message;
    if (message->IsKeyFrame()) {
        // What came just before the slice with the same timestamp (access
        // unit delimiter, parameter sets) belongs to the key frame's picture.
        std::vector<std::shared_ptr<InterleavedMessageContainer>> sameUnit;
        if (started) {
            size_t first = messages.size();
            // Walks back over the tail before Clear discards it: with video at 9000, 12000, 12000
            // and a key slice at 12000, the last two are carried over. Further key slices of one
            // picture pass here too and so keep the earlier ones.
            while (first > 0 && messages[first - 1]->message->GetMediaType() == message->GetMediaType() &&
                   messages[first - 1]->getTimestamp() == container->getTimestamp())
                --first;
            sameUnit.assign(messages.begin() + static_cast<std::ptrdiff_t>(first), messages.end());
        }
        started = true;
        Clear();
        for (const auto& earlier : sameUnit)
            Append(earlier);
    }
    if (started && message->IsRtp()) {
        Append(container);
        // The packet is counted before the test: with a cap of 1000, 900 held and 200 arriving,
        // 1100 drops the whole run, the new packet included. A cap of 0 means no limit.
        if (maxBytes && bufferedBytes > maxBytes) {
            LOG_WARNING("KeyframeBuffer - group of pictures over " + std::to_string(maxBytes) +
                        " bytes, buffering stops until the next key frame");
            Clear();
            started = false;
        }
    } else if (message->IsRtcp() && message->IsSenderReport()) {
        senderReports[message->GetChannelIndex()] = container;
    }
}

void KeyframeBuffer::Append(const std::shared_ptr<InterleavedMessageContainer>& container) {
    const auto& message = container->message;
    // Throws for a medium other than video or audio, before anything is changed.
    const int index = message->GetChannelIndex();
    messages.push_back(container);
    bufferedBytes += message->GetSize();
    lastTimestamp[index] = container->getTimestamp();
    if (baseTimestamp[index] == 0)
        baseTimestamp[index] = container->getTimestamp();
    if (message->IsNewFrame())
        ++frameCount[index];
    if (message->IsFrameEnd())
        ++frameEndCount[index];
}

std::vector<std::shared_ptr<InterleavedMessageContainer>> KeyframeBuffer::GetMessages() const {
    std::vector<std::shared_ptr<InterleavedMessageContainer>> result;
    result.reserve(messages.size() + 2);
    for (const auto& report : senderReports) {
        if (report)
            result.push_back(report);
    }
    result.insert(result.end(), messages.begin(), messages.end());
    return result;
}

void KeyframeBuffer::UpdateSenderReports(uint8_t videoChannel, uint8_t audioChannel, uint32_t videoClockRate,
                                         uint32_t audioClockRate) {
    for (int index = 0; index < 2; ++index) {
        auto& report = senderReports[index];
        if (!report || !report->message)
            continue;
        const auto& source = *report->message;
        // Replaces the message inside the shared container, so holders of a container from
        // GetMessages see the moved report too.
        report->message = InterleavedMessage::MoveSenderReport(source, baseTimestamp[index],
                                                               index == 0 ? videoClockRate : audioClockRate,
                                                               source.GetChannel(), videoChannel, audioChannel);
    }
}

void KeyframeBuffer::Clear() {
    messages.clear();
    bufferedBytes = 0;
    for (int index = 0; index < 2; ++index) {
        frameCount[index] = 0;
        frameEndCount[index] = 0;
        // Append sets a base only while it is 0, so this value persists: after a last packet at
        // 9000, a key frame at 12000 leaves the base at 9000.
        baseTimestamp[index] = lastTimestamp[index];
    }
}

void KeyframeBuffer::Reset() {
    started = false;
    Clear();
    for (int index = 0; index < 2; ++index) {
        senderReports[index].reset();
        // Must follow Clear, which refills the base from the last timestamp.
        baseTimestamp[index] = 0;
    }
}
