#pragma once

#include "decoders/audioFrame.h"
#include "rtp/audioPacket.h"

#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;

// Encodes PCM frames to raw AAC-LC frames (no ADTS header), one packet per
// frame once the encoder's delay has passed.
class AACEncoder {
public:
    AACEncoder(int channels, int sampleRate, int sampleFormat, uint32_t bitRate, uint64_t channelLayout);
    ~AACEncoder();

    AACEncoder(const AACEncoder&) = delete;
    AACEncoder& operator=(const AACEncoder&) = delete;

    // payloadBytes receives the summed size of the returned packets.
    // Throws RuntimeError on encoder errors.
    std::vector<std::shared_ptr<AudioPacket>> Encode(const std::vector<std::shared_ptr<AudioFrame>>& frames,
                                                     int& payloadBytes);

    // The AudioSpecificConfig of the stream (what an SDP "config=" carries).
    std::vector<uint8_t> GetExtradata() const;

private:
    AVCodecContext* context = nullptr;
};
