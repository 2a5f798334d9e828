#pragma once

#include "decoders/audioFrame.h"

#include <cstdint>
#include <memory>
#include <vector>

struct SwrContext;

// Converts PCM frames between sample rates, sample formats and channel
// layouts. With equal formats it passes the frames through untouched.
class AudioResample {
public:
    AudioResample(int inSampleRate, int inSampleFormat, uint64_t inChannelLayout, int outSampleRate,
                  int outSampleFormat, uint64_t outChannelLayout, int outChannels);
    ~AudioResample();

    AudioResample(const AudioResample&) = delete;
    AudioResample& operator=(const AudioResample&) = delete;

    // Samples held back by the converter come out with the next call.
    std::vector<std::shared_ptr<AudioFrame>> Resample(const std::vector<std::shared_ptr<AudioFrame>>& frames);

    bool IsPassThrough() const { return passThrough; }
    uint64_t GetInChannelLayout() const { return inChannelLayout; }

private:
    int inSampleRate;
    int outSampleRate;
    int inSampleFormat;
    int outSampleFormat;
    uint64_t inChannelLayout;
    uint64_t outChannelLayout;
    int outChannels;
    int inChannels;
    bool passThrough;
    SwrContext* swr = nullptr;
};
