#pragma once

#include "decoders/audioFrame.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Timer;

// Paces one input stream of the PCM mixer against the clock: frames are
// queued at the sample position their RTP timestamps give, released when the
// clock reaches them, dropped when they come too late, and replaced by
// silence when the stream starves. Runs on the event loop thread only.
class PCMMixerStream : public std::enable_shared_from_this<PCMMixerStream> {
public:
    struct FrameInfo {
        FrameInfo() = default;
        FrameInfo(std::string sourceName, uint32_t rtpTimestamp, uint64_t time)
            : sourceName(std::move(sourceName)), rtpTimestamp(rtpTimestamp), time(time) {}

        std::string sourceName = "unknown";
        uint32_t rtpTimestamp = 0;
        uint64_t time = 0;
    };

    struct MixerQueueEntry {
        int64_t position;
        std::shared_ptr<AudioFrame> frame;
        std::shared_ptr<FrameInfo> info;
    };

    using Output = std::function<void(const std::vector<std::shared_ptr<AudioFrame>>&,
                                      const std::vector<std::shared_ptr<FrameInfo>>&)>;
    // Microseconds on the wall-clock scale; must not jump.
    using Clock = std::function<int64_t()>;

    static constexpr int SilenceFrameSamples = 1024;
    static constexpr uint32_t RtpTimestampModulo = 4294967295u;

    // Steady clock anchored on the wall clock once per process.
    static int64_t SteadyWallClockUs();

    PCMMixerStream(const std::string& name, int64_t startTime, int channels, int sampleRate, int sampleFormat,
                   uint64_t channelLayout, Output output, Clock clock = {});
    ~PCMMixerStream();

    PCMMixerStream(const PCMMixerStream&) = delete;
    PCMMixerStream& operator=(const PCMMixerStream&) = delete;

    // rtpTimestamp 0: the frames follow the previous ones; time 0: unknown.
    // Throws RuntimeError for a frame that is not planar float of the
    // stream's channel count; the frames ahead of it stay queued.
    void AddFrames(const std::vector<std::shared_ptr<AudioFrame>>& frames, const std::string& sourceName,
                   uint32_t rtpTimestamp, uint64_t time);

    // The pacing step; the stream's timer runs it every 50 ms.
    void onTimer();

    int64_t GetPlayedSamples() const { return playedSamples; }
    int64_t QueuedSamples() const;
    size_t GetQueueLength() const { return queue.size(); }
    bool IsRunning() const { return static_cast<bool>(timerEvent); }
    // Frames (released, dropped or silence) one pacing step handles at most,
    // so that catching up after a stall cannot block the loop.
    int GetMaxFramesPerTick() const { return maxFramesPerTick; }

private:
    int64_t Expected() const;
    void SwitchStream();
    void Anchor(uint32_t ts);
    bool AppendSilenceFrame(std::vector<std::shared_ptr<AudioFrame>>& frames,
                            std::vector<std::shared_ptr<FrameInfo>>& infos);
    std::shared_ptr<AudioFrame> CreateSilenceFrame();

    std::string name;
    int channels;
    int sampleRate;
    int sampleFormat;
    uint64_t channelLayout;
    Output output;
    Clock clock;
    uint32_t silenceThreshold;
    int maxFramesPerTick;
    int64_t maxTimestampJump;
    uint32_t nextRtpTimestamp = 0;
    uint32_t frameSamples = 0;
    std::shared_ptr<FrameInfo> lastFrameInfo = std::make_shared<FrameInfo>();
    std::deque<MixerQueueEntry> queue;
    std::unique_ptr<Timer> timerEvent;
    int64_t startTime;
    int64_t playedSamples = 0;
    int64_t positionOffset = -1;
    int64_t extendedRtpTimestamp = 0;
    uint32_t lastRtpTimestamp = 0;
    uint64_t lastOutputTime = 0;
};
