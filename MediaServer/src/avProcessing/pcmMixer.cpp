/*
 * Mixes named streams into the frames of one reference stream. AddFrames feeds a stream's
 * PCMMixerStream, whose callback brings paced frames to Mix, where they are buffered per stream.
 * As soon as each stream has enough samples for the next reference frame, MixFrame adds the others
 * into it in place and the output callback receives it. That callback may remove streams or the
 * mixer itself, so the code on this path holds shared pointers and looks the reference up again
 * after each output.
 */
#include "avProcessing/pcmMixer.h"

#include <algorithm>
#include <climits>

extern "C" {
#include <libavutil/frame.h>
}

PCMMixer::PCMMixer(int channels, int sampleRate, int sampleFormat, uint64_t channelLayout, Output output,
                   PCMMixerStream::Clock clock)
    : channels(channels), sampleRate(sampleRate), sampleFormat(sampleFormat), channelLayout(channelLayout),
      output(std::move(output)), clock(std::move(clock)) {}

// A name already present keeps its stream, start time and buffered frames, so callers may repeat
// the call before each batch.
void PCMMixer::AddStream(const std::string& name, long long startTime, bool reference) {
    if (streams.count(name))
        return;
    if (reference)
        referenceStream = name;
    // Expired when the mixer is not owned by a shared_ptr; the callback then relies on the plain
    // pointer.
    std::weak_ptr<PCMMixer> weak = weak_from_this();
    const bool shared = !weak.expired();
    PCMMixer* self = this;
    auto data = std::make_shared<AudioStreamData>();
    data->stream = std::make_shared<PCMMixerStream>(
        name, startTime, channels, sampleRate, sampleFormat, channelLayout,
        [weak, shared, self, name](const std::vector<std::shared_ptr<AudioFrame>>& frames,
                                   const std::vector<std::shared_ptr<PCMMixerStream::FrameInfo>>& infos) {
            // The output may end in the mixer's removal: hold it for the call.
            std::shared_ptr<PCMMixer> hold;
            if (shared && !(hold = weak.lock()))
                return;
            self->Mix(name, frames, infos);
        },
        clock);
    streams[name] = std::move(data);
}

// Removing the reference leaves its name in referenceStream, so Mix discards frames until a stream
// of that name is added again.
void PCMMixer::RemoveStream(const std::string& name) {
    auto it = streams.find(name);
    if (it == streams.end())
        return;
    // Destroyed after the erase: its timer goes with it.
    auto data = std::move(it->second);
    streams.erase(it);
}

void PCMMixer::AddFrames(const std::vector<std::shared_ptr<AudioFrame>>& frames, const std::string& streamName,
                         const std::string& sourceName, uint32_t rtpTimestamp, uint64_t time) {
    auto it = streams.find(streamName);
    if (it == streams.end())
        return;
    // The first frames run a pacing step at once, whose output may remove
    // the stream or the mixer: keep both for the call.
    std::shared_ptr<PCMMixer> hold = weak_from_this().lock();
    std::shared_ptr<PCMMixerStream> stream = it->second->stream;
    stream->AddFrames(frames, sourceName, rtpTimestamp, time);
}

// Changes the volume in small steps, which MixFrame applies while mixing, because a sudden jump
// would be heard as a click.
void PCMMixer::SetVolume(const std::string& name, float level) {
    auto it = streams.find(name);
    if (it == streams.end())
        return;
    AudioStreamData& data = *it->second;
    if (level == data.volume)
        return;
    // At 48000 Hz this is 12000 steps. Going from 1.0 to 0.4 then gives a step of -0.6 / 12000 =
    // -0.00005.
    data.rampRemaining = sampleRate / 4;
    // A sample rate below 4 leaves no steps; the level is set at once and the division below is
    // avoided.
    if (data.rampRemaining <= 0) {
        data.rampRemaining = 0;
        data.volume = std::max(0.0f, level);
        return;
    }
    data.volumeStep = (level - data.volume) / static_cast<float>(data.rampRemaining);
}

std::shared_ptr<PCMMixerStream> PCMMixer::GetStream(const std::string& name) const {
    auto it = streams.find(name);
    return it == streams.end() ? nullptr : it->second->stream;
}

// Returns the live data and not a snapshot: its values keep changing as the mixer runs.
std::shared_ptr<const PCMMixer::AudioStreamData> PCMMixer::GetStreamData(const std::string& name) const {
    auto it = streams.find(name);
    return it == streams.end() ? nullptr : it->second;
}

void PCMMixer::Mix(const std::string& name, const std::vector<std::shared_ptr<AudioFrame>>& frames,
                   const std::vector<std::shared_ptr<PCMMixerStream::FrameInfo>>& infos) {
    auto it = streams.find(name);
    if (it == streams.end())
        return;
    auto refIt = streams.find(referenceStream);
    if (refIt == streams.end()) {
        // Nothing paces the output without a reference: keep nothing either.
        return;
    }
    std::shared_ptr<AudioStreamData> data = it->second;
    // Each frame is kept with its info, because the output needs the source name and timing of the
    // reference frame.
    for (size_t i = 0; i < frames.size() && i < infos.size(); ++i) {
        data->frames.emplace_back(frames[i], infos[i]);
        data->bufferedSamples += frames[i]->frame->nb_samples;
    }

    // bufferedSamples counts whole frames, so the part of the front frame already mixed is
    // subtracted. A stream with nothing buffered makes this 0 and holds back the output.
    int minBuffered = INT_MAX;
    for (const auto& [streamName, stream] : streams)
        minBuffered = std::min(minBuffered, stream->bufferedSamples - stream->frontOffset);

    std::shared_ptr<AudioStreamData> reference = refIt->second;
    while (!reference->frames.empty()) {
        auto front = reference->frames.front();
        const int samples = front.first->frame->nb_samples;
        // With reference frames of 1024 samples and a minimum of 1500, one frame goes out, 476
        // remain, and the loop stops until more arrives.
        if (minBuffered < samples)
            break;
        MixFrame(*front.first, *reference);
        // Mixing takes the same number of samples from each stream, so the minimum can be lowered
        // without going through the streams again.
        minBuffered -= samples;
        reference->bufferedSamples -= samples;
        // Counters and queue are brought up to date before the output runs, since the callback may
        // call back into the mixer.
        reference->frames.pop_front();
        if (output)
            output({front.first}, front.second->sourceName, front.second->rtpTimestamp, front.second->time);
        // The output may have removed the reference stream.
        auto current = streams.find(referenceStream);
        if (current == streams.end() || current->second != reference)
            break;
    }
}

// Reads samples as one float plane per channel, so the streams must deliver planar float with the
// mixer's channel count. With no other stream present, the reference frame stays untouched.
void PCMMixer::MixFrame(AudioFrame& out, AudioStreamData& reference) {
    bool writable = false;
    const int outSamples = out.frame->nb_samples;
    for (auto& [streamName, entry] : streams) {
        if (streamName == referenceStream)
            continue;
        AudioStreamData& stream = *entry;
        if (!writable) {
            // Decoded frames share FFmpeg's buffers; own frames are ours.
            if (out.frame->buf[0] && av_frame_make_writable(out.frame) < 0)
                return;
            writable = true;
        }
        int pos = 0;
        while (pos < outSamples && !stream.frames.empty()) {
            AudioFrame& in = *stream.frames.front().first;
            const int inSamples = in.frame->nb_samples;
            // Stops at the end of whichever frame ends first, since the streams' frames may differ
            // in length. For 1024 output samples and input frames of 960, the first pass mixes 960
            // and the second 64, leaving frontOffset at 64.
            const int n = std::min(outSamples - pos, inSamples - stream.frontOffset);
            for (int c = 0; c < channels; ++c) {
                auto* outPlane = reinterpret_cast<float*>(out.frame->extended_data[c]);
                const auto* inPlane = reinterpret_cast<const float*>(in.frame->extended_data[c]);
                for (int k = 0; k < n; ++k) {
                    if (reference.rampRemaining != 0) {
                        reference.volume = std::max(0.0f, reference.volume + reference.volumeStep);
                        --reference.rampRemaining;
                    }
                    if (stream.rampRemaining != 0) {
                        stream.volume = std::max(0.0f, stream.volume + stream.volumeStep);
                        --stream.rampRemaining;
                    }
                    // With volumes 0.4 and 1.0, a reference sample of 0.5 and an input sample of
                    // 0.2 give 0.2 + 0.2 = 0.4.
                    outPlane[pos + k] =
                        outPlane[pos + k] * reference.volume + inPlane[stream.frontOffset + k] * stream.volume;
                }
            }
            pos += n;
            stream.frontOffset += n;
            // A frame leaves the queue only when fully used; bufferedSamples drops by its whole
            // length as frontOffset returns to 0, so their difference stays right.
            if (stream.frontOffset == inSamples) {
                stream.frontOffset = 0;
                stream.bufferedSamples -= inSamples;
                stream.frames.pop_front();
            }
        }
    }
}
