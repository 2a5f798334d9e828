#pragma once

#include "decoders/audioFrame.h"
#include "rtp/audioPacket.h"

#include <memory>
#include <vector>

struct AVCodecContext;

// Decodes Opus packets (from pushed WebM audio) into PCM frames.
class OpusDecoder {
public:
    OpusDecoder(int channels, int sampleRate);
    ~OpusDecoder();

    OpusDecoder(const OpusDecoder&) = delete;
    OpusDecoder& operator=(const OpusDecoder&) = delete;

    // Never throws for bad data: a packet the decoder refuses is logged and skipped.
    std::vector<std::shared_ptr<AudioFrame>> Decode(const std::vector<std::shared_ptr<AudioPacket>>& packets);

private:
    AVCodecContext* context = nullptr;
};
