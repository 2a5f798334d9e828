#pragma once

#include "decoders/audioFrame.h"

#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

struct AVCodecContext;

// Opens FFmpeg's decoder for the codec with the given channel count and
// sample rate; null when it cannot be opened.
AVCodecContext* openAudioDecoder(AVCodecID codecId, int channels, int sampleRate);

// Takes every frame the decoder has ready. Errors other than "needs more
// input" are logged at debug level with the component's name.
void receiveDecodedFrames(AVCodecContext* context, std::vector<std::shared_ptr<AudioFrame>>& frames,
                          const char* component);

// Channel layout of a frame as a mask; the default layout for its channel
// count when the frame carries no native layout.
uint64_t frameChannelMask(const AVFrame* frame);
