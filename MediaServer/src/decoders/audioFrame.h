#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

// One frame of decoded PCM audio. Frames from a decoder keep FFmpeg's
// reference-counted buffers (data stays null); frames the server builds
// itself own the sample buffer in data[0], which the frame's planes point into.
class AudioFrame {
public:
    AudioFrame() = default;
    ~AudioFrame();

    AudioFrame(const AudioFrame&) = delete;
    AudioFrame& operator=(const AudioFrame&) = delete;

    // Allocates an owned buffer for the given format and points a fresh frame
    // into it. Returns the FFmpeg status (negative on failure; the buffer, if
    // any, is still released by the destructor).
    int allocate(int samples, int sampleFormat, int sampleRate, uint64_t channelLayout, int channels);

    AVFrame* frame = nullptr;
    uint8_t* data[8] = {};
};

// FFmpeg's text for an error code.
std::string avErrorToString(int error);
