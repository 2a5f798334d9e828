/*
 * Wraps a libswresample converter that is set up once for a fixed input and output format. The
 * constructor either marks the object as pass-through, or creates the converter and leaves it null
 * on failure instead of throwing. Resample then converts frame by frame and skips those it cannot
 * convert, so its result may hold fewer frames than its input. The converter keeps samples between
 * calls, so the frames of one stream must go through the same object in order.
 */
#include "avProcessing/audioResample.h"

#include "utils/logger.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

namespace {
// Uses the mask only if its bit count agrees with the channel count, or if no count is given. Mask
// 0x3 with 2 channels gives stereo; 0x3 with 1 channel falls back to the default mono layout; mask
// 0 with count 0 gives mono too.
void layoutFromMask(AVChannelLayout* layout, uint64_t mask, int channels) {
    if (mask && (channels <= 0 || av_popcount64(mask) == channels))
        av_channel_layout_from_mask(layout, mask);
    else
        av_channel_layout_default(layout, channels > 0 ? channels : 1);
}
} // namespace

AudioResample::AudioResample(int inSampleRate, int inSampleFormat, uint64_t inChannelLayout, int outSampleRate,
                             int outSampleFormat, uint64_t outChannelLayout, int outChannels)
    : inSampleRate(inSampleRate), outSampleRate(outSampleRate), inSampleFormat(inSampleFormat),
      outSampleFormat(outSampleFormat), inChannelLayout(inChannelLayout), outChannelLayout(outChannelLayout),
      outChannels(outChannels), inChannels(av_popcount64(inChannelLayout)),
      passThrough(inSampleRate == outSampleRate && inSampleFormat == outSampleFormat &&
                  inChannelLayout == outChannelLayout) {
    if (passThrough)
        return;
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    layoutFromMask(&inLayout, inChannelLayout, 0);
    layoutFromMask(&outLayout, outChannelLayout, outChannels);
    // Replaces the bit count of the mask: for mask 0 that was 0, while the layout really used has
    // one channel. Resample compares frames with this value.
    inChannels = inLayout.nb_channels;
    int result = swr_alloc_set_opts2(&swr, &outLayout, static_cast<AVSampleFormat>(outSampleFormat), outSampleRate,
                                     &inLayout, static_cast<AVSampleFormat>(inSampleFormat), inSampleRate, 0, nullptr);
    // The converter has its own copies of the layouts by now.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (result >= 0 && swr)
        result = swr_init(swr);
    if (result < 0) {
        LOG_DEBUG("AudioResample - initialization error: " + avErrorToString(result));
        // Leaves swr null, which Resample takes as the sign that there is no converter.
        swr_free(&swr);
    }
}

AudioResample::~AudioResample() { swr_free(&swr); }

std::vector<std::shared_ptr<AudioFrame>> AudioResample::Resample(const std::vector<std::shared_ptr<AudioFrame>>& frames) {
    // The caller gets the same frame objects back, not copies, so changes to their samples show in
    // the input too.
    if (passThrough)
        return frames;
    std::vector<std::shared_ptr<AudioFrame>> result;
    result.reserve(frames.size());
    for (const auto& input : frames) {
        if (!input || !input->frame)
            continue;
        const AVFrame* in = input->frame;
        if (!swr) {
            LOG_DEBUG("AudioResample - create audio frame error: no converter");
            continue;
        }
        // The converter reads as many planes as its input layout has: a frame
        // of another shape would be read out of bounds.
        if (in->format != inSampleFormat || in->sample_rate != inSampleRate || in->ch_layout.nb_channels != inChannels) {
            LOG_DEBUG("AudioResample - create audio frame error: frame format differs from the converter input");
            continue;
        }
        const int nIn = in->nb_samples;
        // Counted in input samples, so it can be added to nIn. With 16 samples held back and 1024
        // new ones, 44100 to 48000 gives 1040 * 48000 / 44100 = 1131.97, rounded up to 1132.
        const int64_t delay = swr_get_delay(swr, inSampleRate);
        const int64_t nOut = av_rescale_rnd(delay + nIn, outSampleRate, inSampleRate, AV_ROUND_UP);
        // The upper bound keeps the casts of nOut to int below from overflowing.
        if (nIn <= 0 || nOut <= 0 || nOut > INT32_MAX)
            continue;
        auto output = std::make_shared<AudioFrame>();
        int status = output->allocate(static_cast<int>(nOut), outSampleFormat, outSampleRate, outChannelLayout,
                                      outChannels);
        if (status < 0) {
            LOG_DEBUG("AudioResample - create audio frame error: " + avErrorToString(status));
            continue;
        }
        int converted = swr_convert(swr, output->data, static_cast<int>(nOut),
                                    const_cast<const uint8_t**>(in->extended_data), nIn);
        if (converted < 0) {
            LOG_DEBUG("AudioResample - create audio frame error: " + avErrorToString(converted));
            continue;
        }
        // The input was taken in but is still held by the converter, so there is no frame to pass
        // on yet.
        if (converted == 0)
            continue;
        // The planes stay where the buffer for nOut samples put them.
        output->frame->nb_samples = converted;
        result.push_back(std::move(output));
    }
    return result;
}
