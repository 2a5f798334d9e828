/*
 * Runs Opus packets through one FFmpeg decoder context that lives as long as the object, so
 * decoder state carries over from one Decode call to the next.
 */
#include "decoders/opusDecoder.h"

#include "decoders/decoderSupport.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

OpusDecoder::OpusDecoder(int channels, int sampleRate) {
    // Opus itself carries at most two channels without a mapping table.
    if (channels == 1 || channels == 2)
        context = openAudioDecoder(AV_CODEC_ID_OPUS, channels, sampleRate);
    // Reached with null both for a refused channel count and for a failed open. Nothing needs
    // freeing before the throw.
    if (!context)
        THROW_RUNTIME_ERROR("OpusDecoder - codec initialization error");
}

OpusDecoder::~OpusDecoder() { avcodec_free_context(&context); }

std::vector<std::shared_ptr<AudioFrame>> OpusDecoder::Decode(const std::vector<std::shared_ptr<AudioPacket>>& packets) {
    std::vector<std::shared_ptr<AudioFrame>> frames;
    frames.reserve(packets.size());
    for (const auto& packet : packets) {
        if (!packet || !packet->packet)
            continue;
        int result = avcodec_send_packet(context, packet->packet);
        if (result < 0) {
            LOG_DEBUG("OpusDecoder - send packet to decoder error: " + avErrorToString(result));
            continue;
        }
        // Emptying the decoder after each packet keeps the next avcodec_send_packet from being
        // refused because frames are still waiting.
        receiveDecodedFrames(context, frames, "OpusDecoder");
    }
    return frames;
}
