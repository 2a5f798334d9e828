/*
 * Parses arbitrary bytes as a run of interleaved frames and aborts when a parsed offset leaves its
 * frame or the read position goes astray. Each accepted frame is copied, checked again, and passed
 * to a KeyframeBuffer and a TimestampsProcessor that live for the whole input. The read position
 * and the last timestamps carry over from frame to frame, so earlier frames influence later ones.
 */
#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "rtp/keyframeBuffer.h"
#include "rtp/timestampsProcessor.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Every list entry must lie inside the frame: consumers read them blindly.
void checkBounds(const InterleavedMessage& message) {
    // 64-bit sums keep a huge offset plus length from wrapping round to a small value that would
    // pass.
    const uint64_t size = message.GetSize();
    for (const auto& unit : message.GetNalUnits()) {
        // The first four bytes are the '$', channel and length framing, so no unit may start
        // there. Offset 10 with length 5 needs a size of at least 15.
        if (unit.offset < 4 || uint64_t(unit.offset) + unit.length > size)
            abort();
    }
    for (const auto& unit : message.GetAccessUnits()) {
        if (unit.offset < 4 || uint64_t(unit.offset) + unit.size > size)
            abort();
    }
    if (message.IsRtp() && uint64_t(message.GetPayloadOffset()) + message.GetPayloadSize() > size)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ServerLogger::setLevel(0);
    return 0;
}

// The first byte picks the session's channels; the rest is a stream of
// interleaved frames as a reader receives it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // The low two bits give video channel 0, 2, 4 or 6, with audio two above: 0x03 gives 6 and 8.
    const uint8_t videoChannel = (data[0] & 0x03) * 2;
    const uint8_t audioChannel = videoChannel + 2;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    KeyframeBuffer buffer(true, 4096);
    TimestampsProcessor timestamps(data[0] & 0x04, 90000, (data[0] & 0x08) ? 0 : 48000);
    uint32_t last[2] = {0, 0};
    size_t position = 0;
    while (position < bytes.size()) {
        InterleavedMessage message;
        const size_t before = position;
        const int result =
            message.Parse(position, bytes.data(), bytes.size(), videoChannel, audioChannel, last[0], last[1]);
        // No more bytes will come, so an incomplete frame ends the input.
        if (result == InterleavedMessage::ParseNeedMore)
            break;
        if (position < before || position > bytes.size())
            abort();
        if (result == InterleavedMessage::ParseInvalid) {
            // Without progress the same bytes would be parsed forever; after a skip, parsing
            // resumes at the new position.
            if (position == before)
                break;
            continue;
        }
        checkBounds(message);
        auto container = std::make_shared<InterleavedMessageContainer>();
        container->message = std::make_shared<InterleavedMessage>(message);
        // The copy must hold the same bytes, and its own unit lists must pass the bounds check
        // too.
        if (std::memcmp(container->message->GetData(), message.GetData(), message.GetSize()) != 0)
            abort();
        checkBounds(*container->message);
        try {
            if (message.IsRtp())
                last[message.GetChannelIndex()] = message.GetTimestamp();
            buffer.AddMessage(container);
            // A RuntimeError from either consumer is an accepted outcome; the loop carries on with
            // this frame's setters and the next frame.
            timestamps.process(*container);
        } catch (const RuntimeError&) {
        }
        // The setters work on another copy, since the buffer has been given the container. They
        // run on non-RTP frames as well, and the sizes shrink, then grow: 100 asks for 50, then
        // 200.
        auto copy = std::make_shared<InterleavedMessage>(*container->message);
        copy->SetTimestamp(1);
        copy->SetSequenceNumber(2);
        copy->SetPayloadType(0xFF);
        copy->SetSsrc(3);
        copy->SetChannel(9);
        copy->SetSize(copy->GetSize() / 2);
        copy->SetSize(copy->GetSize() * 4);
    }
    // Runs before the last check, so the buffered frames are verified after the sender report
    // update.
    buffer.UpdateSenderReports(videoChannel, audioChannel, 90000, 0);
    for (const auto& entry : buffer.GetMessages())
        checkBounds(*entry->message);
    return 0;
}
