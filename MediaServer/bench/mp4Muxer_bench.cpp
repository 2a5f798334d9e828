// RTP to MP4 for a WebSocket client: pictures arrive as FU-A fragments of
// 1400 bytes, with AAC between them; both output forms.
#include "communication/messageContainer.h"
#include "muxers/mp4Muxer.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "utils/logger.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// The parameter sets come from this description alone, as makeStream sends only slices. The audio
// config 1188 reads, from the top bit, as object type 2 (AAC-LC), rate index 3 (48 kHz) and one
// channel, which agrees with the rtpmap line. The size and index lengths of 13 and 3 bits fix the
// access unit header that makeStream writes.
const char* kDescription =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=bench\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LADdoFB+wFqDAwNSgAAAMACAAAAwHkeKFV,aM48gA==\r\n"
    "a=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1188;sizelength=13;indexlength=3;"
    "indexdeltalength=3\r\na=control:trackID=2\r\n";

// Wraps the payload in a 12-byte RTP header and the four-byte interleaved prefix. Multi-byte
// fields go out high byte first, the casts keeping only the low byte of each shifted value. The
// largest packet here is 12 + 2 + 1400 = 1414 bytes, well within the 16-bit length.
std::string frame(uint8_t channel, bool marker, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                  const std::string& payload) {
    std::string packet = {static_cast<char>(0x80), static_cast<char>((marker ? 0x80 : 0) | payloadType),
                          static_cast<char>(sequence >> 8), static_cast<char>(sequence)};
    for (int shift = 24; shift >= 0; shift -= 8)
        packet += static_cast<char>(timestamp >> shift);
    packet += std::string("\x11\x22\x33\x44", 4) + payload;
    return std::string{'$', static_cast<char>(channel), static_cast<char>(packet.size() >> 8),
                       static_cast<char>(packet.size())} +
           packet;
}

// Two seconds at 25 pictures per second: an IDR picture of 30 kB, P pictures
// of 6 kB, an AAC packet per 1024 samples.
std::vector<std::shared_ptr<InterleavedMessage>> makeStream() {
    std::string bytes;
    uint16_t videoSequence = 0, audioSequence = 0;
    uint32_t audioTime = 0;
    for (uint32_t picture = 0; picture < 50; ++picture) {
        const bool key = picture % 25 == 0;
        // ue(0) ue(7 or 5) ue(0), then filler that needs no escaping.
        std::string body = std::string(key ? "\x88\x84" : "\x9a\x21", 2) + std::string(key ? 30000 : 6000, 'x');
        const uint8_t type = key ? 5 : 1;
        // A key picture of 30002 bytes makes 22 fragments, the last of 602 bytes; a P picture of
        // 6002 makes 5, the last of 402. So no fragment is both first and last.
        for (size_t at = 0; at < body.size(); at += 1400) {
            const bool first = at == 0, last = at + 1400 >= body.size();
            const uint8_t header = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
            // The RTP marker goes on the fragment that also has the FU end bit, closing the
            // picture. Timestamps step by 90000 / 25 = 3600. Both 0x7c and 0x5c mean type 28 and
            // differ only in the reference importance bits.
            bytes += frame(0, last, 96, videoSequence++, picture * 3600,
                           std::string{static_cast<char>(key ? 0x7c : 0x5c), static_cast<char>(header)} +
                               body.substr(at, 1400));
        }
        // Adds audio until it reaches the end of this picture, compared in the 90 kHz clock.
        // Picture 0 gets two packets, at 0 and 1920, and stops at 3840, past 3600. The ull factor
        // is needed: near 96000 samples the product exceeds 32 bits.
        while (audioTime * 90000ull / 48000 < (picture + 1) * 3600ull) {
            const std::string unit(200, 'a');
            // 0x0010 announces one 16-bit access unit header, and 0x0640 >> 3 is 200, the size of
            // the unit.
            bytes += frame(2, true, 97, audioSequence++, audioTime, std::string("\x00\x10\x06\x40", 4) + unit);
            audioTime += 1024;
        }
    }
    std::vector<std::shared_ptr<InterleavedMessage>> messages;
    uint32_t last[2] = {0, 0};
    size_t position = 0;
    while (position < bytes.size()) {
        InterleavedMessage message;
        if (message.Parse(position, bytes.data(), bytes.size(), 0, 2, last[0], last[1]) != InterleavedMessage::ParseOk)
            break;
        // Remembers the last timestamp of video and audio separately, as the next Parse call takes
        // both.
        last[message.IsVideo() ? 0 : 1] = message.GetTimestamp();
        messages.push_back(std::make_shared<InterleavedMessage>(message));
    }
    return messages;
}

void BM_Mp4Muxer(benchmark::State& state) {
    ServerLogger::setLevel(0);
    const auto messages = makeStream();
    size_t bytesOut = 0;
    for (auto _ : state) {
        // Each iteration muxes the whole stream from a fresh description and muxer; the messages
        // were built beforehand and are shared by all iterations.
        Sdp sdp(kDescription);
        Mp4Muxer muxer(static_cast<int>(state.range(0)), sdp,
                       [&bytesOut](const std::string& chunk, bool) { bytesOut += chunk.size(); });
        for (const auto& message : messages)
            muxer.AddMessage(InterleavedMessageContainer(message, MessageInfo{}));
        // A container without a message but with last set marks the end of the stream. It is sent
        // inside the loop, so the closing work is timed too.
        MessageInfo end;
        end.last = true;
        muxer.AddMessage(InterleavedMessageContainer(nullptr, end));
    }
    // Counts muxed output, not RTP input. The callback has already summed it over all iterations,
    // so it is not multiplied by their number.
    state.SetBytesProcessed(static_cast<int64_t>(bytesOut));
    state.counters["messages"] = static_cast<double>(messages.size());
}
BENCHMARK(BM_Mp4Muxer)->Arg(0)->Arg(1)->ArgName("fragmented");

} // namespace
