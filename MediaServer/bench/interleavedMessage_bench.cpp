// The RTP hot path: every received frame is parsed and analysed once; a
// consumer that rewrites (switcher, RTSP output) copies and patches it.
#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "utils/logger.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Builds an RTSP interleaved frame: '$', the channel, then the packet length as 16 bits, high byte
// first, not counting these four bytes. A packet must therefore stay below 65536 bytes; 1408 bytes
// become 05 80.
std::string frame(uint8_t channel, const std::string& packet) {
    return std::string{'$', static_cast<char>(channel), static_cast<char>(packet.size() >> 8),
                       static_cast<char>(packet.size() & 0xFF)} +
           packet;
}

// Builds the fixed 12-byte RTP header. firstByte carries the version and the extension flag: 0x80
// is plain version 2, 0x90 announces a header extension. The marker shares a byte with payload
// type 96, so a marked packet has 0xE0 there. The sequence number is the same in each packet.
std::string rtpHeader(uint8_t firstByte, bool marker, uint32_t timestamp) {
    std::string header = {static_cast<char>(firstByte), static_cast<char>((marker ? 0x80 : 0) | 96), 0x12, 0x34};
    for (int shift = 24; shift >= 0; shift -= 8)
        header += static_cast<char>((timestamp >> shift) & 0xFF);
    header += std::string("\x11\x22\x33\x44", 4);
    return header;
}

// A 1400-byte FU-A fragment starting an IDR slice.
std::string fuAFrame() {
    // 0x7c is an FU indicator (type 28), and 0x85 is the FU header with the start bit and type 5,
    // an IDR slice. Header, four bytes and filler make a packet of 12 + 4 + 1392 = 1408 bytes.
    return frame(0, rtpHeader(0x80, false, 90000) + std::string("\x7c\x85\x88\x84", 4) + std::string(1392, 'x'));
}

// A STAP-A with AUD, SPS, PPS and a small slice, after a header extension.
std::string stapAFrame() {
    std::string payload = "\x18";
    // Lengths are given explicitly because a literal holding a zero byte, as the second unit does,
    // would otherwise be cut off there.
    for (const std::string& unit : {std::string("\x09\xf0", 2), std::string("\x67\x42\xc0\x1e\xd9\x00\x78", 7),
                                    std::string("\xce\x3c\x80", 3), std::string("\x41\x9a") + std::string(300, 'y')}) {
        // In a STAP-A each unit follows its own 16-bit size, high byte first: the last unit of 302
        // bytes gets 01 2E.
        payload += static_cast<char>(unit.size() >> 8);
        payload += static_cast<char>(unit.size() & 0xFF);
        payload += unit;
    }
    // The extension must match the flag in 0x90: a four-byte extension header whose length field
    // 00 01 counts one 32-bit word, then that word. The payload thus starts 20 bytes into the
    // packet.
    return frame(0, rtpHeader(0x90, true, 93000) + std::string("\xbe\xde\x00\x01\x10\x20\x30\x40", 8) + payload);
}

// Three AAC access units.
std::string aacFrame() {
    // The length of the access unit headers in bits: 0x30 is 48, three headers of 16 bits. Each
    // holds a 13-bit size and a 3-bit index, so 0x0500 >> 3 is 160, and three units make the 480
    // bytes of filler.
    std::string payload = std::string("\x00\x30", 2);
    for (int i = 0; i < 3; ++i)
        payload += std::string("\x05\x00", 2); // 160 bytes each
    payload += std::string(480, 'a');
    return frame(2, rtpHeader(0x80, true, 48000) + payload);
}

void parseFrame(benchmark::State& state, const std::string& bytes) {
    ServerLogger::setLevel(0);
    for (auto _ : state) {
        // Message and position are new in each iteration, since Parse moves the position past what
        // it has read.
        InterleavedMessage message;
        size_t position = 0;
        benchmark::DoNotOptimize(message.Parse(position, bytes.data(), bytes.size(), 0, 2, 0, 0));
        benchmark::DoNotOptimize(message.IsKeyFrame());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_ParseFuA(benchmark::State& state) { parseFrame(state, fuAFrame()); }
void BM_ParseStapAWithExtension(benchmark::State& state) { parseFrame(state, stapAFrame()); }
void BM_ParseAac(benchmark::State& state) { parseFrame(state, aacFrame()); }

// What a rewriting consumer does per packet: clone, then patch header fields.
void BM_CloneAndRewrite(benchmark::State& state) {
    const std::string bytes = fuAFrame();
    InterleavedMessage parsed;
    size_t position = 0;
    // Parsed once outside the loop, so the timing covers the clone, the four patches and GetData,
    // not the parsing.
    parsed.Parse(position, bytes.data(), bytes.size(), 0, 2, 0, 0);
    InterleavedMessageContainer container;
    container.message = std::make_shared<InterleavedMessage>(parsed);
    uint32_t timestamp = 0;
    for (auto _ : state) {
        auto copy = InterleavedMessageContainer::clone(container);
        copy.message->SetTimestamp(timestamp += 3000);
        // Takes the low 16 bits of the timestamp, so the value changes on each pass and wraps:
        // 66000 becomes 464.
        copy.message->SetSequenceNumber(static_cast<uint16_t>(timestamp));
        copy.message->SetSsrc(0xCAFEBABE);
        copy.message->SetPayloadType(97);
        benchmark::DoNotOptimize(copy.message->GetData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// A reader's buffer of 64 consecutive frames.
void BM_ParseStream(benchmark::State& state) {
    ServerLogger::setLevel(0);
    std::string stream;
    // Sixteen rounds of four frames give the 64 items reported at the end; change both together.
    for (int i = 0; i < 16; ++i)
        stream += fuAFrame() + stapAFrame() + aacFrame() + fuAFrame();
    for (auto _ : state) {
        size_t position = 0;
        uint32_t last[2] = {0, 0};
        while (position < stream.size()) {
            InterleavedMessage message;
            if (message.Parse(position, stream.data(), stream.size(), 0, 2, last[0], last[1]) != 0)
                break;
            // Keeps the latest timestamp per channel index and passes it to the next Parse call.
            // The index has to be 0 or 1 to fit the array.
            last[message.GetChannelIndex()] = message.GetTimestamp();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 64));
}

BENCHMARK(BM_ParseFuA);
BENCHMARK(BM_ParseStapAWithExtension);
BENCHMARK(BM_ParseAac);
BENCHMARK(BM_CloneAndRewrite);
BENCHMARK(BM_ParseStream);

} // namespace
