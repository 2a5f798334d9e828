#pragma once

#include "decoders/audioFrame.h"

#include <memory>
#include <string>
#include <vector>

// Cuts raw interleaved PCM (signed 16, 32 or 64-bit integers, mono or stereo)
// into frames of 1024 samples, one plane per channel.
class RawDecoder {
public:
    static constexpr int FrameSamples = 1024;

    // Throws RuntimeError for a format it cannot decode: the format comes
    // from a network client.
    RawDecoder(int channels, int sampleRate, int bitsPerChannel);

    std::vector<std::shared_ptr<AudioFrame>> Decode(const std::string& data);

    int GetSampleFormat() const { return sampleFormat; }
    int GetFrameBytes() const { return frameBytes; }
    size_t GetPendingBytes() const { return pending.size(); }

private:
    int channels;
    int sampleRate;
    int bitsPerChannel;
    int sampleFormat;
    int channelBytes;
    int frameBytes;
    std::string pending;
};
