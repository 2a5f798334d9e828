/*
 * Builds frames on a sample buffer the server owns and turns FFmpeg error codes into text.
 */
#include "decoders/audioFrame.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

AudioFrame::~AudioFrame() {
    // The frame goes first because its planes may point into data[0]. For a decoder's frame
    // data[0] is null and av_freep does nothing.
    if (frame)
        av_frame_free(&frame);
    av_freep(&data[0]);
}

int AudioFrame::allocate(int samples, int sampleFormat, int sampleRate, uint64_t channelLayout, int channels) {
    // Eight is the number of plane pointers in data. A frame left by an earlier call, even a
    // failed one, is refused too, so an object can be allocated only once.
    if (samples <= 0 || channels <= 0 || channels > 8 || frame || data[0])
        return AVERROR(EINVAL);
    frame = av_frame_alloc();
    if (!frame)
        return AVERROR(ENOMEM);
    av_frame_unref(frame);
    frame->nb_samples = samples;
    frame->format = sampleFormat;
    frame->sample_rate = sampleRate;
    int result = 0;
    // The mask counts only if it has one bit per channel: 0x3 is used for 2 channels, but for 1
    // channel the default layout replaces it.
    if (channelLayout && av_popcount64(channelLayout) == channels)
        result = av_channel_layout_from_mask(&frame->ch_layout, channelLayout);
    else
        av_channel_layout_default(&frame->ch_layout, channels);
    if (result < 0)
        return result;
    int size = av_samples_alloc(data, nullptr, channels, samples, static_cast<AVSampleFormat>(sampleFormat), 1);
    if (size < 0)
        return size;
    return avcodec_fill_audio_frame(frame, channels, static_cast<AVSampleFormat>(sampleFormat), data[0], size, 1);
}

std::string avErrorToString(int error) {
    char text[64] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}
