/*
 * Wraps one FFmpeg AAC encoder from opening to flushing. The constructor fixes the format for the
 * encoder's whole life, and Encode can then be called repeatedly, with samples the encoder holds
 * back carried over to later calls.
 */
#include "encoders/aacEncoder.h"

#include "utils/runtimeError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

AACEncoder::AACEncoder(int channels, int sampleRate, int sampleFormat, uint32_t bitRate, uint64_t channelLayout) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec && channels > 0 && sampleRate > 0)
        context = avcodec_alloc_context3(codec);
    if (!context)
        THROW_RUNTIME_ERROR("AACEncoder - codec initialization error");
    // A mask whose bit count differs from channels is ignored in favour of the default layout, as
    // in AudioFrame::allocate.
    if (channelLayout && av_popcount64(channelLayout) == channels)
        av_channel_layout_from_mask(&context->ch_layout, channelLayout);
    else
        av_channel_layout_default(&context->ch_layout, channels);
    context->sample_rate = sampleRate;
    // Encode converts nothing, so its frames must already have this sample format, rate and
    // layout.
    context->sample_fmt = static_cast<AVSampleFormat>(sampleFormat);
    context->bit_rate = bitRate;
    context->profile = FF_PROFILE_AAC_LOW;
    // One tick is one sample: at 48000 Hz a 1024-sample frame lasts 1024 ticks, about 21.3 ms.
    context->time_base = AVRational{1, sampleRate};
    context->codec_type = AVMEDIA_TYPE_AUDIO;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        // Freed here because the destructor does not run when the constructor throws.
        avcodec_free_context(&context);
        THROW_RUNTIME_ERROR("AACEncoder - codec initialization error");
    }
}

AACEncoder::~AACEncoder() {
    // The frames still queued in the encoder are drained and dropped: an
    // encoder closed with frames queued warns of them.
    if (context && avcodec_send_frame(context, nullptr) >= 0) {
        if (AVPacket* packet = av_packet_alloc()) {
            while (avcodec_receive_packet(context, packet) >= 0)
                av_packet_unref(packet);
            av_packet_free(&packet);
        }
    }
    avcodec_free_context(&context);
}

std::vector<std::shared_ptr<AudioPacket>> AACEncoder::Encode(const std::vector<std::shared_ptr<AudioFrame>>& frames,
                                                             int& payloadBytes) {
    std::vector<std::shared_ptr<AudioPacket>> packets;
    payloadBytes = 0;
    for (const auto& frame : frames) {
        if (!frame || !frame->frame)
            continue;
        int result = avcodec_send_frame(context, frame->frame);
        if (result < 0)
            THROW_RUNTIME_ERROR("AACEncoder - send packet to encoder error: " + avErrorToString(result));
        // Takes packets until the encoder asks for input, so the next frame finds room. A frame
        // may yield no packet while the encoder is still filling up.
        for (;;) {
            auto packet = std::make_shared<AudioPacket>(av_packet_alloc());
            if (!packet->packet)
                THROW_RUNTIME_ERROR("AACEncoder - receive packet from encoder error: out of memory");
            result = avcodec_receive_packet(context, packet->packet);
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                break;
            // The throw discards the packets gathered so far in this call, and payloadBytes may
            // already count them.
            if (result < 0)
                THROW_RUNTIME_ERROR("AACEncoder - receive packet from encoder error: " + avErrorToString(result));
            if (packet->packet->size > 0) {
                payloadBytes += packet->packet->size;
                packets.push_back(std::move(packet));
            }
        }
    }
    return packets;
}

std::vector<uint8_t> AACEncoder::GetExtradata() const {
    if (!context || !context->extradata || context->extradata_size <= 0)
        return {};
    // A copy, so the bytes stay valid after the encoder is destroyed. Without extradata the result
    // is empty.
    return std::vector<uint8_t>(context->extradata, context->extradata + context->extradata_size);
}
