/*
 * Collects PCM bytes of any chunk size and cuts them into frames of FrameSamples samples per
 * channel. Decode appends to pending, turns each complete block into an AudioFrame and leaves the
 * rest for the next call, so the calls must follow the order of the stream.
 */
#include "decoders/rawDecoder.h"

#include "utils/logger.h"
#include "utils/runtimeError.h"

#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace {
int sampleFormatFor(int bits, int channels) {
    // Mono is the same in packed and planar form; more channels get planes.
    bool planar = channels > 1;
    switch (bits) {
    case 16:
        return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    case 32:
        return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    case 64:
        return planar ? AV_SAMPLE_FMT_S64P : AV_SAMPLE_FMT_S64;
    default:
        return AV_SAMPLE_FMT_NONE;
    }
}
} // namespace

// The sizes build on each other in member order: 16-bit stereo gives channelBytes 2 * 1024 = 2048
// and frameBytes 2 * 2048 = 4096.
RawDecoder::RawDecoder(int channels, int sampleRate, int bitsPerChannel)
    : channels(channels), sampleRate(sampleRate), bitsPerChannel(bitsPerChannel),
      sampleFormat(sampleFormatFor(bitsPerChannel, channels)), channelBytes(bitsPerChannel / 8 * FrameSamples),
      frameBytes(channels * channelBytes) {
    // These checks also keep frameBytes between 2048 and 16384, so Decode never divides by zero.
    if (sampleFormat == AV_SAMPLE_FMT_NONE)
        THROW_RUNTIME_ERROR("RawDecoder - unsupported bits per channel: " + std::to_string(bitsPerChannel));
    if (channels != 1 && channels != 2)
        THROW_RUNTIME_ERROR("RawDecoder - unsupported channel count: " + std::to_string(channels));
    if (sampleRate < 8000 || sampleRate > 48000)
        THROW_RUNTIME_ERROR("RawDecoder - unsupported sample rate: " + std::to_string(sampleRate));
}

std::vector<std::shared_ptr<AudioFrame>> RawDecoder::Decode(const std::string& data) {
    std::vector<std::shared_ptr<AudioFrame>> frames;
    pending.append(data);
    // With frameBytes 4096, 10000 pending bytes make 2 frames, and 1808 bytes stay for the next
    // call.
    const size_t count = pending.size() / static_cast<size_t>(frameBytes);
    if (count == 0)
        return frames;
    frames.reserve(count);
    const size_t sampleBytes = static_cast<size_t>(bitsPerChannel / 8);
    const uint64_t layout = channels == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO;
    for (size_t i = 0; i < count; ++i) {
        auto frame = std::make_shared<AudioFrame>();
        int result = frame->allocate(FrameSamples, sampleFormat, sampleRate, layout, channels);
        if (result < 0) {
            LOG_DEBUG("RawDecoder - create audio frame error: " + avErrorToString(result));
            // The block is lost but the stream stays aligned: source is computed from i, and the
            // erase below counts this block too.
            continue;
        }
        const char* source = pending.data() + i * static_cast<size_t>(frameBytes);
        if (channels == 1) {
            std::memcpy(frame->data[0], source, static_cast<size_t>(channelBytes));
        } else {
            // Interleaved input: sample k of channel j is at (k * channels + j).
            for (int j = 0; j < channels; ++j) {
                uint8_t* plane = frame->data[j];
                // For 16-bit stereo, sample 3 of channel 1 is read at byte (3 * 2 + 1) * 2 = 14
                // and written at byte 6 of plane 1.
                for (int k = 0; k < FrameSamples; ++k)
                    std::memcpy(plane + k * sampleBytes, source + (static_cast<size_t>(k) * channels + j) * sampleBytes,
                                sampleBytes);
            }
        }
        frames.push_back(std::move(frame));
    }
    // One erase after the loop, because source points into pending while the frames are being
    // filled.
    pending.erase(0, count * static_cast<size_t>(frameBytes));
    return frames;
}
