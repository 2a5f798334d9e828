/*
 * Turns the AAC access units of one message into PCM frames with libavcodec. Decode checks each
 * unit's bounds against the message, and DecodeUnit copies it into a padded buffer, sends it to
 * the codec and collects the resulting frames. The codec context, packet and buffer are reused
 * between calls, so units must arrive in stream order and calls must not overlap.
 */
#include "decoders/aacDecoder.h"

#include "decoders/decoderSupport.h"
#include "rtp/interleavedMessage.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

AACDecoder::AACDecoder(int channels, int sampleRate) {
    context = openAudioDecoder(AV_CODEC_ID_AAC, channels, sampleRate);
    packet = av_packet_alloc();
    if (!context || !packet) {
        // The destructor does not run when a constructor throws, so whichever of the two was
        // allocated is released here. Both free functions accept a null pointer.
        avcodec_free_context(&context);
        av_packet_free(&packet);
        THROW_RUNTIME_ERROR("AACDecoder - codec initialization error");
    }
}

AACDecoder::~AACDecoder() {
    av_packet_free(&packet);
    avcodec_free_context(&context);
}

std::vector<std::shared_ptr<AudioFrame>> AACDecoder::Decode(const InterleavedMessage& message) {
    std::vector<std::shared_ptr<AudioFrame>> frames;
    const auto& units = message.GetAccessUnits();
    frames.reserve(units.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.GetData());
    const uint64_t frameSize = message.GetSize();
    for (const auto& unit : units) {
        // The sum is made in 64 bits, so a large offset plus size cannot wrap around and pass the
        // test.
        if (!bytes || static_cast<uint64_t>(unit.offset) + unit.size > frameSize) {
            LOG_DEBUG("AACDecoder - access unit outside the message");
            continue;
        }
        DecodeUnit(bytes + unit.offset, unit.size, frames);
    }
    return frames;
}

void AACDecoder::DecodeUnit(const uint8_t* bytes, uint32_t size, std::vector<std::shared_ptr<AudioFrame>>& frames) {
    const int padding = AV_INPUT_BUFFER_PADDING_SIZE;
    // Leaves 2048 bytes of headroom below INT32_MAX, so adding the padding and rounding up stay
    // within an int.
    if (size > static_cast<uint32_t>(INT32_MAX - 2 * 1024))
        return;
    const int needed = static_cast<int>(size) + padding;
    // The buffer only grows: needing 1000 bytes allocates 1024, and needing 1024 allocates 2048.
    // Old contents are dropped because each unit is copied in afresh.
    if (inputCapacity < needed) {
        // Whole kilobytes, so that a steady stream allocates once.
        inputCapacity = (needed / 1024) * 1024 + 1024;
        inputBuffer = std::make_unique<uint8_t[]>(inputCapacity);
    }
    if (size)
        std::memcpy(inputBuffer.get(), bytes, size);
    // The decoder's bit reader may look past the end: keep the padding zeroed.
    std::memset(inputBuffer.get() + size, 0, padding);

    packet->data = inputBuffer.get();
    packet->size = static_cast<int>(size);
    int result = avcodec_send_packet(context, packet);
    // The bytes belong to inputBuffer, so the packet lets go of them before the next unit can
    // overwrite or replace that buffer.
    packet->data = nullptr;
    packet->size = 0;
    if (result < 0) {
        LOG_DEBUG("AACDecoder - send packet to decoder error: " + avErrorToString(result));
        return;
    }
    receiveDecodedFrames(context, frames, "AACDecoder");
}
