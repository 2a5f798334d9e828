#pragma once

// A small H.264 + AAC stream written byte by byte for the recording tests:
// whole interleaved frames with the times a live source would stamp.
#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "unit/rtp/rtpTestPackets.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rectest {

using rtptest::Bytes;

inline const char* kAvSdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n"
                            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n"
                            "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
                            "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                            "indexdeltalength=3;config=1188\r\na=control:trackID=2\r\n";
inline const char* kAudioSdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n"
                               "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
                               "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                               "indexdeltalength=3;config=1188\r\na=control:trackID=2\r\n";

struct Packet {
    Bytes frame;
    uint64_t timeUs = 0;
};

// The time of makeStream's first packet.
constexpr uint64_t kStreamStartUs = 1000000000000ull;

// Pictures at `fps`, a key frame every `gop` pictures, each picture of
// `slices` packets (the last with the marker); one AAC packet per 1024
// samples at 48 kHz in between when audio is on.
inline std::vector<Packet> makeStream(double seconds, int fps, int gop, bool video = true, bool audio = true,
                                      int slices = 2, uint64_t startUs = kStreamStartUs) {
    std::vector<Packet> packets;
    uint16_t videoSequence = 1;
    uint16_t audioSequence = 1;
    const int pictures = static_cast<int>(seconds * fps);
    const uint64_t audioStep = 1024ull * 1000000 / 48000;
    uint64_t audioTime = 0;
    uint32_t audioTimestamp = 5000;
    const uint64_t end = static_cast<uint64_t>(seconds * 1000000);
    for (int picture = 0; video ? picture < pictures : audioTime < end; ++picture) {
        const uint64_t pictureTime = video ? static_cast<uint64_t>(picture) * 1000000 / fps : audioTime;
        while (audio && audioTime <= pictureTime && audioTime < end) {
            rtptest::Rtp rtp;
            rtp.channel = 2;
            rtp.payloadType = 97;
            rtp.marker = true;
            rtp.sequence = audioSequence++;
            rtp.timestamp = audioTimestamp;
            rtp.ssrc = 0xA0D10;
            rtp.payload = rtptest::u16(16) + rtptest::u16(6 << 3) + Bytes("aacaac");
            packets.push_back({rtp.frame(), startUs + audioTime});
            audioTime += audioStep;
            audioTimestamp += 1024;
        }
        if (!video)
            continue;
        const bool key = picture % gop == 0;
        for (int slice = 0; slice < slices; ++slice) {
            rtptest::Rtp rtp;
            rtp.marker = slice == slices - 1;
            rtp.sequence = videoSequence++;
            rtp.timestamp = 90000u + static_cast<uint32_t>(picture) * (90000u / static_cast<uint32_t>(fps));
            rtp.payload = slice == 0 ? (key ? rtptest::kIdr : rtptest::kSlice)
                                     : rtptest::nal(key ? 0x65 : 0x41, rtptest::kLaterSlice);
            packets.push_back({rtp.frame(), startUs + pictureTime});
        }
    }
    return packets;
}

// Parses frames the way a live reader does, keeping the last timestamps.
class Parser {
public:
    InterleavedMessageContainer next(const Packet& packet) {
        size_t position = 0;
        InterleavedMessage parsed;
        parsed.Parse(position, packet.frame.data(), packet.frame.size(), 0, 2, last[0], last[1]);
        if (parsed.IsRtp())
            last[parsed.GetMediaType() - 1] = parsed.GetTimestamp();
        InterleavedMessageContainer container(std::make_shared<InterleavedMessage>(parsed), MessageInfo{});
        container.info.time = packet.timeUs;
        container.info.binary = true;
        return container;
    }

private:
    uint32_t last[2] = {0, 0};
};

} // namespace rectest
