/*
 * Holds the FFmpeg steps that audio decoders share: opening a codec context, emptying a decoder
 * after a packet was sent, and reading a frame's channel layout. The caller owns the context it
 * gets from openAudioDecoder and must free it.
 */
#include "decoders/decoderSupport.h"

#include "utils/logger.h"

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

AVCodecContext* openAudioDecoder(AVCodecID codecId, int channels, int sampleRate) {
    const AVCodec* codec = avcodec_find_decoder(codecId);
    if (!codec || channels <= 0 || sampleRate <= 0)
        return nullptr;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context)
        return nullptr;
    av_channel_layout_default(&context->ch_layout, channels);
    context->sample_rate = sampleRate;
    // avcodec_free_context also sets context to null, so a failed open returns null below.
    if (avcodec_open2(context, codec, nullptr) < 0)
        avcodec_free_context(&context);
    return context;
}

void receiveDecodedFrames(AVCodecContext* context, std::vector<std::shared_ptr<AudioFrame>>& frames,
                          const char* component) {
    for (;;) {
        // Each round needs a new AudioFrame, since the previous one may now belong to the caller's
        // list.
        auto frame = std::make_shared<AudioFrame>();
        frame->frame = av_frame_alloc();
        if (!frame->frame)
            return;
        int result = avcodec_receive_frame(context, frame->frame);
        // EAGAIN is the normal way out: the decoder is empty and will accept the next packet.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            return;
        if (result < 0) {
            LOG_DEBUG(std::string(component) + " - receive packet from decoder error: " + avErrorToString(result));
            return;
        }
        if (frame->frame->nb_samples > 0)
            frames.push_back(std::move(frame));
    }
}

uint64_t frameChannelMask(const AVFrame* frame) {
    if (!frame)
        return 0;
    // The union holds a usable mask only in native order. Otherwise the channel count decides: 2
    // channels of unspecified order give the stereo mask, 0x3.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
        return frame->ch_layout.u.mask;
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, frame->ch_layout.nb_channels);
    uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
    av_channel_layout_uninit(&layout);
    return mask;
}
