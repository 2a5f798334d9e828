#pragma once

#include "decoders/audioFrame.h"

#include <memory>
#include <vector>

struct AVCodecContext;
struct AVPacket;
class InterleavedMessage;

// Decodes the AAC access units of RTP messages (RFC 3640) into PCM frames.
class AACDecoder {
public:
    AACDecoder(int channels, int sampleRate);
    ~AACDecoder();

    AACDecoder(const AACDecoder&) = delete;
    AACDecoder& operator=(const AACDecoder&) = delete;

    // Never throws for bad data: a unit the decoder refuses is logged and skipped.
    std::vector<std::shared_ptr<AudioFrame>> Decode(const InterleavedMessage& message);

    int GetInputCapacity() const { return inputCapacity; }

private:
    void DecodeUnit(const uint8_t* bytes, uint32_t size, std::vector<std::shared_ptr<AudioFrame>>& frames);

    AVCodecContext* context = nullptr;
    int inputCapacity = 0;
    std::unique_ptr<uint8_t[]> inputBuffer;
    AVPacket* packet = nullptr;
};
