#pragma once

#include "avProcessing/pcmMixerStream.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Mixes named streams of planar float PCM into one. Every frame the
// reference stream releases becomes one output frame once every other stream
// has enough samples to cover it; the others are added with linear gains that
// move in ramps. Runs on the event loop thread only.
class PCMMixer : public std::enable_shared_from_this<PCMMixer> {
public:
    using Output = std::function<void(const std::vector<std::shared_ptr<AudioFrame>>&, const std::string& sourceName,
                                      uint32_t rtpTimestamp, uint64_t timeUs)>;

    struct AudioStreamData {
        std::shared_ptr<PCMMixerStream> stream;
        std::deque<std::pair<std::shared_ptr<AudioFrame>, std::shared_ptr<PCMMixerStream::FrameInfo>>> frames;
        int bufferedSamples = 0;
        int frontOffset = 0;
        float volume = 0.0f;
        float volumeStep = 0.0f;
        int rampRemaining = 0;
    };

    PCMMixer(int channels, int sampleRate, int sampleFormat, uint64_t channelLayout, Output output,
             PCMMixerStream::Clock clock = {});

    PCMMixer(const PCMMixer&) = delete;
    PCMMixer& operator=(const PCMMixer&) = delete;

    // startTime: clock time (µs) at which the stream's sample 0 is due.
    void AddStream(const std::string& name, long long startTime, bool reference);
    void RemoveStream(const std::string& name);
    void AddFrames(const std::vector<std::shared_ptr<AudioFrame>>& frames, const std::string& streamName,
                   const std::string& sourceName, uint32_t rtpTimestamp, uint64_t time);
    void SetVolume(const std::string& name, float level);

    int GetChannels() const { return channels; }
    int GetSampleRate() const { return sampleRate; }
    int GetSampleFormat() const { return sampleFormat; }
    uint64_t GetChannelLayout() const { return channelLayout; }

    // For tests and diagnostics.
    std::shared_ptr<PCMMixerStream> GetStream(const std::string& name) const;
    std::shared_ptr<const AudioStreamData> GetStreamData(const std::string& name) const;
    const std::string& GetReferenceStream() const { return referenceStream; }

private:
    void Mix(const std::string& name, const std::vector<std::shared_ptr<AudioFrame>>& frames,
             const std::vector<std::shared_ptr<PCMMixerStream::FrameInfo>>& infos);
    void MixFrame(AudioFrame& out, AudioStreamData& reference);

    int channels;
    int sampleRate;
    int sampleFormat;
    uint64_t channelLayout;
    Output output;
    PCMMixerStream::Clock clock;
    std::string referenceStream;
    std::unordered_map<std::string, std::shared_ptr<AudioStreamData>> streams;
};
