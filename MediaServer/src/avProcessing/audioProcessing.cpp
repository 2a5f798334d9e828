/*
 * Takes AAC and pushed audio through four stages: decode, mix, queue and encode. The first master
 * packet that decodes to frames creates the mixer, and secondary or pushed audio is discarded
 * until then. Calls made from here into the mixer run under MixerLock and only append to
 * mixedAudio through OnMixed; once the lock is gone SendMixedAudio drains that queue and
 * EncodeMixedAudio hands the AAC messages to onAudio. WebM data takes a detour: the reader thread
 * decodes it in OnWebmPackets and posts the frames back to the loop. The other push format, raw
 * PCM, is decoded and mixed within the call.
 */
#include "avProcessing/audioProcessing.h"

#include "avProcessing/audioResample.h"
#include "avProcessing/pcmMixer.h"
#include "decoders/aacDecoder.h"
#include "decoders/decoderSupport.h"
#include "decoders/opusDecoder.h"
#include "decoders/rawDecoder.h"
#include "demuxers/webmDemuxer.h"
#include "encoders/aacEncoder.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "utils/eventLoop.h"
#include "utils/logger.h"
#include "utils/loopTaskQueue.h"
#include "utils/runtimeError.h"

#include <exception>

namespace {
// Keys of the streams inside the mixer. The master is added as the reference stream, so its frames
// carry the output and its source name and timing go out with the mix.
const char* const MasterAudio = "master-audio";
const char* const SecondaryAudio = "secondary-audio";
const char* const PushAudio = "push-audio";
// Bits per second, used when the output description gives no positive AAC bitrate.
constexpr uint32_t DefaultAacBitrate = 32000;

// Logs the file and line stored in the error, so the entry points at the place of the throw and
// not at the catch.
void logError(const std::string& prefix, const RuntimeError& error) {
    if (ServerLogger::getLevel() >= static_cast<int>(LogLevel::Error))
        ServerLogger::log(prefix + ": " + error.what(), static_cast<int>(LogLevel::Error), error.fileName().c_str(),
                          error.line);
}
} // namespace

// Sets up only the task queue. Decoders, mixer and encoder are created by the first data that
// needs them, because their formats depend on that data or on the output description.
AudioProcessing::AudioProcessing(std::shared_ptr<RtspSessionInfo> outputDescription, OnAudio onAudio, OnError onError,
                                 PCMMixerStream::Clock clock)
    : outputDescription(std::move(outputDescription)), onAudio(std::move(onAudio)), onError(std::move(onError)),
      clock(std::move(clock)), taskQueue(std::make_unique<LoopTaskQueue>(loopEventBase())) {}

AudioProcessing::~AudioProcessing() {
    // The reader thread may be inside a callback that uses the decoders:
    // stop and join it before anything it uses is freed.
    PushObjects push;
    {
        // A callback already holding the mutex finishes first; one that gets it later finds
        // another generation and returns without touching the decoders.
        std::lock_guard<std::mutex> lock(mutex);
        ++pushGeneration;
        push = ResetPushAudio();
    }
    push.webmDemuxer.reset();
}

// The mutex is taken before the flag is set. It is not recursive, so code running under a
// MixerLock, such as MixPushAudio, must not create another one.
AudioProcessing::MixerLock::MixerLock(AudioProcessing& owner) : owner(owner), lock(owner.mutex) {
    owner.mixerLocked = true;
}

// The body runs before the lock member is destroyed, so the flag is cleared while the mutex is
// still held.
AudioProcessing::MixerLock::~MixerLock() {
    owner.mixerLocked = false;
}

// Start times of added streams must come from the same clock that paces the mixer, or they would
// not line up with it.
int64_t AudioProcessing::Now() const {
    return clock ? clock() : PCMMixerStream::SteadyWallClockUs();
}

// Throws when there is no SDP, the clock rate is 0 or above 192000, or there are more than 8
// channels. The decoders, the mixer and the encoder all take their format from here.
void AudioProcessing::AudioOutputFormat(int& channels, int& clockRate) const {
    if (!outputDescription || !outputDescription->GetSdp())
        THROW_RUNTIME_ERROR("AudioProcessing - output description without audio");
    const Sdp::SampleInfo& info = outputDescription->GetSdp()->GetSampleInfo(MediaTypeAudio);
    if (info.clockRate == 0 || info.clockRate > 192000 || info.channelCount > 8)
        THROW_RUNTIME_ERROR("AudioProcessing - unsupported output audio format");
    // A description without a channel count means mono.
    channels = info.channelCount == 0 ? 1 : static_cast<int>(info.channelCount);
    clockRate = static_cast<int>(info.clockRate);
}

// A RuntimeError costs only the current message: it is logged, and whatever was already mixed is
// still sent.
void AudioProcessing::AddMasterAudioMessage(const InterleavedMessageContainer& message, const std::string& sourceName,
                                            long long startTimeUs) {
    try {
        const auto& rtp = message.getMessage();
        if (!rtp)
            return;
        // Zero means nothing has been captured yet. The header values of the master packet are
        // reused for the encoded output, so receivers keep seeing the master's payload type and
        // SSRC.
        if (rtpPayloadType == 0) {
            rtpPayloadType = rtp->GetPayloadType();
            rtpCsrcCount = rtp->GetCsrcCount();
            rtpSsrc = rtp->GetSsrc();
        }
        int channels = 0;
        int clockRate = 0;
        if (!masterDecoder) {
            AudioOutputFormat(channels, clockRate);
            masterDecoder = std::make_shared<AACDecoder>(channels, clockRate);
        }
        auto frames = masterDecoder->Decode(*rtp);
        if (frames.empty())
            return;
        MixerLock lock(*this);
        if (!mixer) {
            AudioOutputFormat(channels, clockRate);
            // The weak pointer is expired when no shared_ptr owns this object. The callback then
            // uses the plain pointer; otherwise it locks the weak one and does nothing once the
            // object is gone.
            std::weak_ptr<AudioProcessing> weak = weak_from_this();
            const bool shared = !weak.expired();
            AudioProcessing* self = this;
            mixer = std::make_shared<PCMMixer>(
                channels, clockRate, frames.front()->frame->format, frameChannelMask(frames.front()->frame),
                [weak, shared, self](const std::vector<std::shared_ptr<AudioFrame>>& mixed, const std::string& source,
                                     uint32_t rtpTimestamp, uint64_t timeUs) {
                    std::shared_ptr<AudioProcessing> hold;
                    if (shared && !(hold = weak.lock()))
                        return;
                    self->OnMixed(MixedAudio{mixed, source, rtpTimestamp, timeUs});
                },
                clock);
            // Must precede SetVolume and AddFrames, which ignore names the mixer does not know.
            mixer->AddStream(MasterAudio, startTimeUs, true);
            mixer->SetVolume(MasterAudio, 1.0f);
        }
        mixer->AddFrames(frames, MasterAudio, sourceName, rtp->GetTimestamp(), message.info.time);
    } catch (const RuntimeError& error) {
        logError("Switcher - master audio processing", error);
    }
    SendMixedAudio();
}

// The master level is applied along with the secondary one, so the master can be turned down while
// the second source plays. RemoveSecondaryAudio brings it back to 1.
void AudioProcessing::AddSecondaryAudioMessage(const InterleavedMessageContainer& message,
                                               const std::string& sourceName, float masterLevel, float secondaryLevel) {
    try {
        const auto& rtp = message.getMessage();
        if (!rtp || !mixer)
            return;
        if (!secondaryDecoder) {
            int channels = 0;
            int clockRate = 0;
            AudioOutputFormat(channels, clockRate);
            secondaryDecoder = std::make_shared<AACDecoder>(channels, clockRate);
        }
        auto frames = secondaryDecoder->Decode(*rtp);
        if (frames.empty())
            return;
        MixerLock lock(*this);
        // Does nothing if the stream already exists, so it can run for each message; the start
        // time counts only the first time.
        mixer->AddStream(SecondaryAudio, Now(), false);
        mixer->SetVolume(MasterAudio, masterLevel);
        mixer->SetVolume(SecondaryAudio, secondaryLevel);
        // The zero timestamp and time never reach the output, which takes both from the master's
        // frames.
        mixer->AddFrames(frames, SecondaryAudio, sourceName, 0, 0);
    } catch (const RuntimeError& error) {
        logError("Switcher - secondary audio processing", error);
    }
    SendMixedAudio();
}

void AudioProcessing::AddPushAudioMessage(const MessageContainer& data, float masterLevel, float level) {
    // Refused audio still lets what was mixed before go out, in order.
    std::exception_ptr refused;
    {
        MixerLock lock(*this);
        try {
            // Stored rather than applied here, because WebM frames reach the mixer later;
            // MixPushAudio then uses the latest levels.
            pushMasterLevel = masterLevel;
            pushLevel = level;
            if (!pushInfo)
                THROW_RUNTIME_ERROR("ConnectionSwitcher - push audio connection is not initialized");
            // Both fields must match. For example, container 0 with codec 1, the defaults of
            // AudioPushInfo, fits neither branch and throws.
            if (pushInfo->container == 1 && pushInfo->codec == 1) {
                if (!webmDemuxer) {
                    const uint64_t generation = pushGeneration;
                    AudioProcessing* self = this;
                    // The demuxer lives inside this object, which joins its thread
                    // before freeing anything the callbacks use.
                    webmDemuxer = std::make_shared<WebmDemuxer>(
                        [self, generation](const std::vector<std::shared_ptr<AudioPacket>>& packets) {
                            self->OnWebmPackets(generation, packets);
                        },
                        [](const RuntimeError& error) { LOG_WARNING(error.what()); });
                }
                webmDemuxer->PushData(data.data);
            } else if (pushInfo->container == 0 && pushInfo->codec == 0) {
                if (!rawDecoder)
                    rawDecoder = std::make_shared<RawDecoder>(pushInfo->channelCount, pushInfo->sampleRate,
                                                              pushInfo->bitsPerChannel);
                MixPushAudio(rawDecoder->Decode(data.data));
            } else {
                THROW_RUNTIME_ERROR("ConnectionSwitcher - unsupported audio container/codec combination");
            }

        } catch (...) {
            refused = std::current_exception();
        }
    }
    // Needs the inner scope to have ended: under the MixerLock this call would return without
    // sending anything.
    SendMixedAudio();
    if (refused)
        std::rethrow_exception(refused);
}

void AudioProcessing::OnWebmPackets(uint64_t generation, const std::vector<std::shared_ptr<AudioPacket>>& packets) {
    // The reader thread.
    std::lock_guard<std::mutex> lock(mutex);
    // Packets from a demuxer that has since been replaced or removed must not reach the decoder of
    // the new push format.
    if (generation != pushGeneration || !pushInfo)
        return;
    std::vector<std::shared_ptr<AudioFrame>> frames;
    try {
        if (!opusDecoder)
            opusDecoder = std::make_shared<OpusDecoder>(pushInfo->channelCount, pushInfo->sampleRate);
        frames = opusDecoder->Decode(packets);
    } catch (const RuntimeError& error) {
        LOG_WARNING(error.what());
        return;
    }
    if (frames.empty())
        return;
    // The mixer belongs to the loop thread. The queue is this object's, so
    // a task only runs while the object exists.
    std::weak_ptr<AudioProcessing> weak = weak_from_this();
    AudioProcessing* self = this;
    // The frames are captured by value, since this function returns before the task runs.
    taskQueue->post([weak, self, generation, frames] {
        std::shared_ptr<AudioProcessing> hold = weak.lock();
        {
            MixerLock lock(*self);
            // Checked again because the push format may have changed between the post and this
            // run.
            if (generation != self->pushGeneration)
                return;
            try {
                self->MixPushAudio(frames);
            } catch (const RuntimeError& error) {
                LOG_WARNING(error.what());
            }
        }
        self->SendMixedAudio();
    });
}

// The caller holds the mutex through a MixerLock. Frames that arrive before the master has created
// the mixer are dropped.
void AudioProcessing::MixPushAudio(const std::vector<std::shared_ptr<AudioFrame>>& frames) {
    if (!mixer || frames.empty())
        return;
    // The first frame fixes the converter's input format until ResetPushAudio discards the
    // converter; the output side is the mixer's own format.
    if (!pushResample) {
        const AVFrame* first = frames.front()->frame;
        pushResample = std::make_shared<AudioResample>(first->sample_rate, first->format, frameChannelMask(first),
                                                       mixer->GetSampleRate(), mixer->GetSampleFormat(),
                                                       mixer->GetChannelLayout(), mixer->GetChannels());
    }
    auto resampled = pushResample->Resample(frames);
    if (resampled.empty())
        return;
    mixer->AddStream(PushAudio, Now(), false);
    mixer->SetVolume(MasterAudio, pushMasterLevel);
    mixer->SetVolume(PushAudio, pushLevel);
    mixer->AddFrames(resampled, PushAudio, "", 0, 0);
}

// Decoders and converter were built for the previous format, so they are discarded along with it.
// The push stream stays in the mixer, and the next data creates new ones.
void AudioProcessing::SetPushAudioInfo(std::shared_ptr<AudioPushInfo> info) {
    PushObjects old;
    {
        std::lock_guard<std::mutex> lock(mutex);
        pushInfo = std::move(info);
        old = ResetPushAudio();
    }
}

// The caller must hold the mutex and let the returned objects go only after releasing it.
AudioProcessing::PushObjects AudioProcessing::ResetPushAudio() {
    ++pushGeneration;
    PushObjects old{std::move(webmDemuxer), std::move(opusDecoder), std::move(rawDecoder), std::move(pushResample)};
    webmDemuxer.reset();
    opusDecoder.reset();
    rawDecoder.reset();
    pushResample.reset();
    return old;
}

void AudioProcessing::RemovePushAudio() {
    PushObjects old;
    {
        MixerLock lock(*this);
        if (mixer) {
            // A stream left behind without frames would hold back the whole output, since the
            // mixer waits until each stream has enough samples.
            mixer->RemoveStream(PushAudio);
            mixer->SetVolume(MasterAudio, 1.0f);
        }
        pushInfo.reset();
        old = ResetPushAudio();
    }
}

void AudioProcessing::RemoveSecondaryAudio() {
    {
        MixerLock lock(*this);
        if (mixer) {
            mixer->RemoveStream(SecondaryAudio);
            mixer->SetVolume(MasterAudio, 1.0f);
        }
        secondaryDecoder.reset();
    }
    SendMixedAudio();
}

void AudioProcessing::OnMixed(MixedAudio mixed) {
    mixedAudio.push_back(std::move(mixed));
    // Straight from the mixer's own pacing (no call of ours holds the
    // mutex): send now. Otherwise the call sends once it lets go.
    if (!mixerLocked)
        SendMixedAudio();
}

// Loop thread, mutex not held. One send at a time takes the frames in mixing
// order; frames mixed by a call from a client's receive join that send.
void AudioProcessing::SendMixedAudio() {
    // A nested call returns here, and the outer loop picks up the frames it queued.
    if (sending || mixerLocked)
        return;
    // A client's receive may release this object: hold it to the end.
    std::shared_ptr<AudioProcessing> hold = weak_from_this().lock();
    // Clears the flag on an exception too. It is declared after hold, so it is destroyed first,
    // while the object the flag belongs to still exists.
    struct Sending {
        bool& flag;
        explicit Sending(bool& flag) : flag(flag) { flag = true; }
        ~Sending() { flag = false; }
    } sendingNow(sending);
    while (!mixedAudio.empty()) {
        // Taken off the queue before encoding, because onAudio may call back in and append more
        // frames.
        MixedAudio next = std::move(mixedAudio.front());
        mixedAudio.pop_front();
        EncodeMixedAudio(next.frames, next.sourceName, next.rtpTimestamp, next.timeUs);
    }
}

// After one failure encoderFailed stays set and later frames are dropped.
void AudioProcessing::EncodeMixedAudio(const std::vector<std::shared_ptr<AudioFrame>>& frames,
                                       const std::string& sourceName, uint32_t rtpTimestamp, uint64_t timeUs) {
    if (encoderFailed || frames.empty())
        return;
    try {
        if (!encoder) {
            int channels = 0;
            int clockRate = 0;
            AudioOutputFormat(channels, clockRate);
            int bitrate = outputDescription->GetSdp()->GetAacBitrate();
            const AVFrame* first = frames.front()->frame;
            encoder = std::make_shared<AACEncoder>(channels, clockRate, first->format,
                                                   bitrate > 0 ? static_cast<uint32_t>(bitrate) : DefaultAacBitrate,
                                                   frameChannelMask(first));
        }
        int payloadBytes = 0;
        auto packets = encoder->Encode(frames, payloadBytes);
        // The encoder may need more samples before it yields a packet.
        if (packets.empty())
            return;
        auto message = InterleavedMessage::CreateAacMessage(
            packets, static_cast<uint32_t>(payloadBytes), outputDescription->GetVideoChannel(),
            outputDescription->GetAudioChannel(), rtpPayloadType, rtpCsrcCount, rtpSsrc, rtpTimestamp);
        MessageInfo info;
        info.binary = true;
        info.time = timeUs;
        InterleavedMessageContainer container(message, info);
        if (onAudio)
            onAudio(container, sourceName);
    } catch (const RuntimeError& error) {
        // A RuntimeError thrown by onAudio also ends up here and stops the output in the same way.
        logError("Switcher - audio processing", error);
        // Set before the post, so onError is posted at most once.
        encoderFailed = true;
        // Closing the switcher destroys this object: not from inside the
        // mixer's call chain, but on the next pass of the loop.
        std::weak_ptr<AudioProcessing> weak = weak_from_this();
        AudioProcessing* self = this;
        taskQueue->post([weak, self] {
            std::shared_ptr<AudioProcessing> hold = weak.lock();
            if (self->onError)
                self->onError();
        });
    }
}
