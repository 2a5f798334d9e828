/*
 * Turns bursts of audio frames into a steady run that follows the clock. AddFrames maps timestamps
 * to sample positions and queues the frames; its first call also starts the timer whose onTimer
 * steps release, drop or pad. Both sides share playedSamples, the count of samples handed out so
 * far: Anchor and SwitchStream place new entries relative to it, and only the pacing step advances
 * it. Each step passes its frames to the output in one call.
 */
#include "avProcessing/pcmMixerStream.h"

#include "utils/logger.h"
#include "utils/runtimeError.h"
#include "utils/timeUtils.h"
#include "utils/timer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace {
int64_t steadyNowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// rate * us / 1e6 truncated toward zero, without overflowing for any time.
int64_t samplesFor(int64_t us, int64_t rate) {
    // Whole seconds and the rest are scaled apart to keep the products small: 1,500,000 µs at
    // 48000 Hz gives 48000 + 24000 = 72000 samples.
    return (us / 1000000) * rate + ((us % 1000000) * rate) / 1000000;
}
} // namespace

int64_t PCMMixerStream::SteadyWallClockUs() {
    // Taken at the first call only, so a later correction of the wall clock does not shift the
    // positions computed from this clock.
    static const int64_t offset = currentTimeUs() - steadyNowUs();
    return steadyNowUs() + offset;
}

// At 48000 Hz the limits come out as 12000 samples (a quarter second) before starvation is padded,
// 93 frames per step (96000 / 1024) and 480000 samples (ten seconds) for a timestamp jump.
PCMMixerStream::PCMMixerStream(const std::string& name, int64_t startTime, int channels, int sampleRate,
                               int sampleFormat, uint64_t channelLayout, Output output, Clock clock)
    : name(name), channels(channels), sampleRate(sampleRate), sampleFormat(sampleFormat),
      channelLayout(channelLayout), output(std::move(output)),
      clock(clock ? std::move(clock) : Clock(&PCMMixerStream::SteadyWallClockUs)),
      silenceThreshold(static_cast<uint32_t>(sampleRate) >> 2),
      maxFramesPerTick(std::max(8, 2 * sampleRate / SilenceFrameSamples)),
      maxTimestampJump(static_cast<int64_t>(sampleRate) * 10), startTime(startTime) {}

// Defined here because the header only forward-declares Timer, and destroying the unique_ptr needs
// the full type.
PCMMixerStream::~PCMMixerStream() = default;

int64_t PCMMixerStream::Expected() const { return samplesFor(clock() - startTime, sampleRate); }

int64_t PCMMixerStream::QueuedSamples() const {
    int64_t total = 0;
    for (const auto& entry : queue)
        total += entry.frame->frame->nb_samples;
    return total;
}

void PCMMixerStream::AddFrames(const std::vector<std::shared_ptr<AudioFrame>>& frames, const std::string& sourceName,
                               uint32_t rtpTimestamp, uint64_t time) {
    if (!timerEvent) {
        // Runs one step before the new frames are queued, so a stream that starts late first pads
        // the elapsed time with silence, within the step's budget.
        onTimer();
        std::weak_ptr<PCMMixerStream> weak = weak_from_this();
        // A stream not owned by a shared_ptr has no weak pointer to lock; the callback then relies
        // on the raw pointer.
        const bool shared = !weak.expired();
        PCMMixerStream* self = this;
        timerEvent = std::make_unique<Timer>(
            timeval{0, 50000}, EV_PERSIST,
            [weak, shared, self](const std::shared_ptr<UserData>&) {
                // The output may end in this stream's removal: hold it for the call.
                std::shared_ptr<PCMMixerStream> hold;
                if (shared && !(hold = weak.lock()))
                    return;
                self->onTimer();
            },
            nullptr);
    }

    // nextRtpTimestamp sums the samples of earlier batches: a caller that always passes 0 with
    // 1024-sample batches gets 0, 1024, 2048.
    uint32_t ts = rtpTimestamp != 0 ? rtpTimestamp : nextRtpTimestamp;
    // positionOffset is -1 until the first Anchor. SwitchStream must run before Anchor, which
    // counts the silence it queues.
    if (sourceName != lastFrameInfo->sourceName || positionOffset == -1) {
        SwitchStream();
        Anchor(ts);
    } else {
        // Signed: a reordered or repeated timestamp is a small step back, not
        // a step of nearly 2^32 forward.
        int64_t step = static_cast<int32_t>(ts - lastRtpTimestamp);
        if (std::llabs(step) > maxTimestampJump) {
            // The source restarted its timestamps: re-anchor as on a switch.
            LOG_DEBUG("PCMMixer (" + name + ") - timestamp jump: " + std::to_string(step) + " samples");
            SwitchStream();
            Anchor(ts);
        } else {
            // The signed step carries the position past the 32-bit wrap: from 4294967290 to 100 is
            // a step of 106.
            extendedRtpTimestamp += step;
            lastRtpTimestamp = ts;
        }
    }

    uint32_t batchOffset = 0;
    for (const auto& frame : frames) {
        if (!frame || !frame->frame || frame->frame->nb_samples <= 0)
            continue;
        const AVFrame* f = frame->frame;
        if (f->format != AV_SAMPLE_FMT_FLTP) {
            const char* formatName = av_get_sample_fmt_name(static_cast<AVSampleFormat>(f->format));
            THROW_RUNTIME_ERROR("PCMMixer (" + name +
                                ") - unsupported sample format: " + (formatName ? formatName : "unknown"));
        }
        // Mixing reads one plane per channel: fewer planes would be read out of bounds.
        if (f->ch_layout.nb_channels != channels)
            THROW_RUNTIME_ERROR("PCMMixer (" + name +
                                ") - unsupported channel count: " + std::to_string(f->ch_layout.nb_channels));
        frameSamples = static_cast<uint32_t>(f->nb_samples);
        uint64_t frameTime = 0;
        // Spreads the batch time over its frames: at 48000 Hz the second 1024-sample frame gets
        // time + 21333 µs. An unknown time stays 0.
        if (time != 0)
            frameTime = time + static_cast<uint64_t>(batchOffset) * 1000000 / static_cast<uint32_t>(sampleRate);
        auto info = std::make_shared<FrameInfo>(sourceName, rtpTimestamp + batchOffset, frameTime);
        queue.push_back(MixerQueueEntry{extendedRtpTimestamp + positionOffset + batchOffset, frame, info});
        lastFrameInfo = info;
        batchOffset += static_cast<uint32_t>(f->nb_samples);
    }
    nextRtpTimestamp += batchOffset;
}

void PCMMixerStream::Anchor(uint32_t ts) {
    extendedRtpTimestamp = ts;
    lastRtpTimestamp = ts;
    // Puts the next frame right behind what is queued: with 48000 played, 2048 queued and ts 10000
    // the offset is 40048, so ts 10000 maps to position 50048 and ts 11024 to 51072.
    positionOffset = playedSamples + QueuedSamples() - ts;
}

void PCMMixerStream::onTimer() {
    std::vector<std::shared_ptr<AudioFrame>> frames;
    std::vector<std::shared_ptr<FrameInfo>> infos;
    const int64_t expected = Expected();
    int budget = maxFramesPerTick;

    while (expected >= playedSamples && budget > 0) {
        if (!queue.empty()) {
            MixerQueueEntry& entry = queue.front();
            // Positive when playback has passed the entry, negative when the entry is early. A
            // frame up to frameSamples late is still released; a dropped one leaves playedSamples
            // unchanged.
            const int64_t late = playedSamples - entry.position;
            const int64_t samples = frameSamples;
            if (late > samples) {
                LOG_DEBUG("PCMMixer (" + name + ") - frame dropped - delay: " + std::to_string(late) +
                          " samples, playbackTime: " + std::to_string(playedSamples) +
                          ", expectedTime: " + std::to_string(entry.position));
                queue.pop_front();
                continue;
            }
            // With 1024-sample frames, 10000 played and an entry at 13072, late is -3072 and three
            // silence frames go out first. A difference below one frame is ignored.
            if (late < samples && samples > 0) {
                // An early frame waits behind silence; a frame due far ahead
                // gets its silence over several steps, not all at once.
                int64_t count = std::llabs(late) / samples;
                bool heldBack = false;
                for (int64_t i = 0; i < count; ++i) {
                    // The last unit of budget is kept for the frame itself. A frame held back
                    // stays in front, and the next step measures the shorter gap again.
                    if (budget <= 1) {
                        heldBack = true;
                        break;
                    }
                    LOG_TRACE("PCMMixer (" + name + ") - silence frame generated - data dropped on the device");
                    if (!AppendSilenceFrame(frames, infos))
                        break;
                    --budget;
                }
                if (heldBack)
                    break;
            }
            MixerQueueEntry released = std::move(queue.front());
            queue.pop_front();
            // The output timestamp comes from the playback position, so it runs on across source
            // switches and dropped frames.
            released.info->rtpTimestamp = static_cast<uint32_t>(playedSamples % RtpTimestampModulo);
            frames.push_back(released.frame);
            infos.push_back(released.info);
            playedSamples += released.frame->frame->nb_samples;
            lastOutputTime = released.info->time;
            --budget;
        } else {
            const int64_t behind = expected - playedSamples;
            // Padding stops once the gap is within the threshold, which leaves late frames room to
            // arrive: at 48000 Hz a gap of 13000 gets one silence frame, falls to 11976, and the
            // loop ends.
            if (behind <= static_cast<int64_t>(silenceThreshold))
                break;
            LOG_TRACE("PCMMixer (" + name +
                      ") - silence frame generated - no data available, delay: " + std::to_string(behind));
            // A silence frame that cannot be made would not move the position.
            if (!AppendSilenceFrame(frames, infos))
                break;
            --budget;
        }
    }

    if (!frames.empty() && output)
        output(frames, infos);
}

bool PCMMixerStream::AppendSilenceFrame(std::vector<std::shared_ptr<AudioFrame>>& frames,
                                        std::vector<std::shared_ptr<FrameInfo>>& infos) {
    uint64_t time = 0;
    // The added term is the length of 1024 samples in µs, 21333 at 48000 Hz; an unknown time (0)
    // stays unknown.
    if (lastOutputTime != 0)
        time = lastOutputTime + 1024000000u / static_cast<uint32_t>(sampleRate);
    auto frame = CreateSilenceFrame();
    if (!frame)
        return false;
    frames.push_back(frame);
    infos.push_back(std::make_shared<FrameInfo>(lastFrameInfo->sourceName,
                                                static_cast<uint32_t>(playedSamples % RtpTimestampModulo), time));
    playedSamples += frame->frame->nb_samples;
    lastOutputTime = time;
    return true;
}

void PCMMixerStream::SwitchStream() {
    queue.clear();
    const int64_t expected = Expected();
    // Bounded like a pacing step: a stream far behind the clock catches up
    // through the pacing, not through a queue of unbounded silence.
    int64_t behind = std::clamp<int64_t>(expected - playedSamples, INT32_MIN, INT32_MAX);
    int64_t trim = std::min<int64_t>(behind / SilenceFrameSamples, maxFramesPerTick);
    LOG_DEBUG("PCMMixer (" + name + ") - stream switch, trim buffer: " + std::to_string(trim) +
              ", playbackTime: " + std::to_string(expected));
    // A stream 5000 samples behind gets four frames (5000 / 1024), and the new source then starts
    // 4096 samples after playedSamples. A stream ahead of the clock gets none.
    for (int64_t i = 0; i < trim; ++i) {
        uint64_t time = 0;
        if (lastFrameInfo->time != 0)
            time = lastFrameInfo->time + 1024000000u / static_cast<uint32_t>(sampleRate);
        auto frame = CreateSilenceFrame();
        if (!frame)
            continue;
        auto info = std::make_shared<FrameInfo>(lastFrameInfo->sourceName,
                                                lastFrameInfo->rtpTimestamp + SilenceFrameSamples, time);
        queue.push_back(MixerQueueEntry{playedSamples + i * SilenceFrameSamples, frame, info});
        lastFrameInfo = info;
    }
}

// Null when allocation or filling fails; callers must check before they advance any position.
std::shared_ptr<AudioFrame> PCMMixerStream::CreateSilenceFrame() {
    auto frame = std::make_shared<AudioFrame>();
    int result = frame->allocate(SilenceFrameSamples, sampleFormat, sampleRate, channelLayout, channels);
    if (result >= 0)
        result = av_samples_set_silence(frame->data, 0, SilenceFrameSamples, channels,
                                        static_cast<AVSampleFormat>(sampleFormat));
    if (result < 0) {
        LOG_DEBUG("PCMMixer (" + name + ") - create silence audio frame error: " + avErrorToString(result));
        return nullptr;
    }
    return frame;
}
