/*
 * Lets many consumers share one media message while each sends it with its own channel and
 * timestamp. The overrides stay beside the shared bytes, and outputHead builds the patched leading
 * bytes from them at send time. clone makes a private message with the timestamp written in, and
 * keep chooses between sharing and cloning.
 */
#include "communication/messageContainer.h"

#include "communication/recordingDownload.h"
#include "rtp/interleavedMessage.h"

#include <cstring>

InterleavedMessageContainer InterleavedMessageContainer::clone(const InterleavedMessageContainer& source) {
    InterleavedMessageContainer copy;
    if (source.message)
        copy.message = std::make_shared<InterleavedMessage>(*source.message);
    copy.info = source.info;
    copy.outputChannel = source.outputChannel;
    // The timestamp moves into the copied bytes, so the copy's own outputTimestamp stays -1; the
    // channel is still carried as a field.
    if (copy.message && source.outputTimestamp >= 0 && !copy.message->IsRtcp())
        copy.message->SetTimestamp(static_cast<uint32_t>(source.outputTimestamp));
    // Copying info shared this record, so it is duplicated here; the handled flag stays shared
    // with the source.
    if (source.info.recordingDownload)
        copy.info.recordingDownload = std::make_shared<Metadata::RecordingDownload>(*source.info.recordingDownload);
    return copy;
}

uint32_t InterleavedMessageContainer::getTimestamp() const {
    if (outputTimestamp >= 0)
        return static_cast<uint32_t>(outputTimestamp);
    return message ? message->GetTimestamp() : 0;
}

size_t InterleavedMessageContainer::outputHead(uint8_t (&head)[kOutputHeadSize]) const {
    if (!message)
        return 0;
    // Interleaved header (4 bytes), then the RTP header with the timestamp
    // at its fifth byte; RTCP has no timestamp there to replace.
    const bool retimed = outputTimestamp >= 0 && !message->IsRtcp() && message->GetSize() >= kOutputHeadSize;
    const bool rechanneled = outputChannel >= 0 && message->GetSize() >= InterleavedMessage::GetHeaderSize();
    if (!retimed && !rechanneled)
        return 0;
    // A channel change alone needs just the interleaved header; a new timestamp needs all 12
    // bytes.
    const size_t length = retimed ? kOutputHeadSize : InterleavedMessage::GetHeaderSize();
    std::memcpy(head, message->GetData(), length);
    if (rechanneled)
        head[1] = static_cast<uint8_t>(outputChannel);
    if (retimed) {
        const auto timestamp = static_cast<uint32_t>(outputTimestamp);
        // Network byte order: 0x01020304 fills head[8] to head[11] with 01 02 03 04.
        head[8] = static_cast<uint8_t>(timestamp >> 24);
        head[9] = static_cast<uint8_t>(timestamp >> 16);
        head[10] = static_cast<uint8_t>(timestamp >> 8);
        head[11] = static_cast<uint8_t>(timestamp);
    }
    return length;
}

std::shared_ptr<InterleavedMessageContainer>
InterleavedMessageContainer::keep(const InterleavedMessageContainer& source) {
    if (source.immutable && source.message)
        return std::make_shared<InterleavedMessageContainer>(source);
    return std::make_shared<InterleavedMessageContainer>(clone(source));
}
