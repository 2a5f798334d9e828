#pragma once

#include "avProcessing/pcmMixerStream.h"
#include "communication/messageContainer.h"
#include "decoders/audioFrame.h"
#include "rtp/audioPacket.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RtspSessionInfo;
class PCMMixer;
class WebmDemuxer;
class OpusDecoder;
class RawDecoder;
class AudioResample;
class AACDecoder;
class AACEncoder;
class LoopTaskQueue;

// The switcher's output audio: decodes the master audio, mixes it with an
// optional secondary source and with audio pushed from a browser (WebM/Opus
// or raw PCM), and encodes the mix again as AAC RTP messages. Runs on the
// event loop thread; the WebM reader thread of pushed audio enters it too.
// The mutex guards what that thread shares; the mix is encoded and sent to
// the clients outside it, so a client may call back in while it receives.
class AudioProcessing : public std::enable_shared_from_this<AudioProcessing> {
public:
    // The format a push connection announces.
    struct AudioPushInfo {
        int container = 0; // 1 WebM, 0 none (raw)
        int codec = 1;     // 1 Opus, 0 raw PCM
        int channelCount = 1;
        int sampleRate = 48000;
        int bitsPerChannel = 32;
    };

    using OnAudio = std::function<void(const InterleavedMessageContainer&, const std::string& sourceName)>;
    using OnError = std::function<void()>;

    // The clock paces the mixer; empty for the process's steady wall clock.
    AudioProcessing(std::shared_ptr<RtspSessionInfo> outputDescription, OnAudio onAudio, OnError onError,
                    PCMMixerStream::Clock clock = {});
    ~AudioProcessing();

    AudioProcessing(const AudioProcessing&) = delete;
    AudioProcessing& operator=(const AudioProcessing&) = delete;

    void AddMasterAudioMessage(const InterleavedMessageContainer& message, const std::string& sourceName,
                               long long startTimeUs);
    void AddSecondaryAudioMessage(const InterleavedMessageContainer& message, const std::string& sourceName,
                                  float masterLevel, float secondaryLevel);
    // Throws RuntimeError: no format announced, an unsupported format, or
    // audio the pushed-audio path refuses.
    void AddPushAudioMessage(const MessageContainer& data, float masterLevel, float pushLevel);
    void SetPushAudioInfo(std::shared_ptr<AudioPushInfo> info);
    void RemovePushAudio();
    void RemoveSecondaryAudio();

    // For tests and diagnostics (loop thread).
    std::shared_ptr<PCMMixer> GetMixer() const { return mixer; }

private:
    // The pushed-audio objects, taken out under the mutex and destroyed after
    // it is released (the demuxer joins a thread that may wait for it).
    struct PushObjects {
        std::shared_ptr<WebmDemuxer> webmDemuxer;
        std::shared_ptr<OpusDecoder> opusDecoder;
        std::shared_ptr<RawDecoder> rawDecoder;
        std::shared_ptr<AudioResample> pushResample;
    };

    void MixPushAudio(const std::vector<std::shared_ptr<AudioFrame>>& frames);
    PushObjects ResetPushAudio();
    // One output frame of the mixer, waiting to be encoded and sent.
    struct MixedAudio {
        std::vector<std::shared_ptr<AudioFrame>> frames;
        std::string sourceName;
        uint32_t rtpTimestamp = 0;
        uint64_t timeUs = 0;
    };
    // Holds the mutex around a call into the mixer; the mixer's output is
    // only queued meanwhile.
    class MixerLock {
    public:
        explicit MixerLock(AudioProcessing& owner);
        ~MixerLock();
        MixerLock(const MixerLock&) = delete;
        MixerLock& operator=(const MixerLock&) = delete;

    private:
        AudioProcessing& owner;
        std::lock_guard<std::mutex> lock;
    };

    void OnMixed(MixedAudio mixed);
    void SendMixedAudio();
    void EncodeMixedAudio(const std::vector<std::shared_ptr<AudioFrame>>& frames, const std::string& sourceName,
                          uint32_t rtpTimestamp, uint64_t timeUs);
    void OnWebmPackets(uint64_t generation, const std::vector<std::shared_ptr<AudioPacket>>& packets);
    void AudioOutputFormat(int& channels, int& clockRate) const;
    int64_t Now() const;

    std::shared_ptr<RtspSessionInfo> outputDescription;
    OnAudio onAudio;
    OnError onError;
    PCMMixerStream::Clock clock;
    uint32_t rtpPayloadType = 0;
    uint32_t rtpCsrcCount = 0;
    uint32_t rtpSsrc = 0;
    std::mutex mutex;
    std::shared_ptr<PCMMixer> mixer;
    std::shared_ptr<AudioPushInfo> pushInfo;
    std::shared_ptr<WebmDemuxer> webmDemuxer;
    std::shared_ptr<OpusDecoder> opusDecoder;
    std::shared_ptr<RawDecoder> rawDecoder;
    std::shared_ptr<AudioResample> pushResample;
    std::shared_ptr<AACDecoder> masterDecoder;
    std::shared_ptr<AACDecoder> secondaryDecoder;
    std::shared_ptr<AACEncoder> encoder;
    float pushMasterLevel = 1.0f;
    float pushLevel = 1.0f;
    // Work of a pushed-audio path that has been replaced is recognised by
    // its generation and dropped.
    uint64_t pushGeneration = 0;
    bool encoderFailed = false;
    // Loop thread only: the mixer's output in order, whether the loop
    // thread holds the mutex around a mixer call, and whether a send of the
    // output is under way (a call from a client's receive leaves its output
    // to that send, which keeps the order).
    std::deque<MixedAudio> mixedAudio;
    bool mixerLocked = false;
    bool sending = false;
    std::unique_ptr<LoopTaskQueue> taskQueue;
};
