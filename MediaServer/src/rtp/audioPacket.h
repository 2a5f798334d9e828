#pragma once

extern "C" {
#include <libavcodec/packet.h>
}

// One compressed audio packet (an Opus packet from the WebM demuxer or an
// AAC frame from the encoder). Owns its FFmpeg packet.
class AudioPacket {
public:
    AudioPacket() = default;
    explicit AudioPacket(AVPacket* packet) : packet(packet) {}
    ~AudioPacket() {
        if (packet)
            av_packet_free(&packet);
    }

    AudioPacket(const AudioPacket&) = delete;
    AudioPacket& operator=(const AudioPacket&) = delete;

    AVPacket* packet = nullptr;
};
