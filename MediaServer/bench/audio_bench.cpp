// CPU time of the switcher's audio path for one second of 48 kHz stereo
// audio: decode master and secondary AAC, mix, encode the mix to AAC.
#include "avProcessing/pcmMixer.h"
#include "decoders/aacDecoder.h"
#include "rtp/audioPacket.h"
#include "encoders/aacEncoder.h"
#include "rtp/interleavedMessage.h"
#include "serverContext.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace {

// Both constants feed the packet count: (48000 + 1023) / 1024 is 47 in integer division, the
// 46.875 AAC frames of a second rounded up.
constexpr int Rate = 48000;
constexpr int FramesPerSecond = (Rate + 1023) / 1024;

// One second of a tone as AAC RTP messages, made with the server's own encoder.
std::vector<std::shared_ptr<InterleavedMessage>> toneMessages(double frequency) {
    AACEncoder encoder(2, Rate, AV_SAMPLE_FMT_FLTP, 96000, AV_CH_LAYOUT_STEREO);
    std::vector<std::shared_ptr<InterleavedMessage>> messages;
    uint32_t timestamp = 0;
    // The index i counts frames put in, while the loop ends on messages that came out. The two can
    // differ, because an encoder may take a frame without returning a packet yet. Using i * 1024 +
    // k as the sample number keeps the sine continuous from one frame to the next.
    for (int i = 0; messages.size() < static_cast<size_t>(FramesPerSecond); ++i) {
        auto frame = std::make_shared<AudioFrame>();
        frame->allocate(1024, AV_SAMPLE_FMT_FLTP, Rate, AV_CH_LAYOUT_STEREO, 2);
        for (int c = 0; c < 2; ++c) {
            auto* plane = reinterpret_cast<float*>(frame->frame->extended_data[c]);
            for (int k = 0; k < 1024; ++k)
                plane[k] = static_cast<float>(0.2 * std::sin(2 * M_PI * frequency * (i * 1024 + k) / Rate));
        }
        int bytes = 0;
        auto packets = encoder.Encode({frame}, bytes);
        if (!packets.empty()) {
            messages.push_back(InterleavedMessage::CreateAacMessage(packets, static_cast<uint32_t>(bytes), 0, 2, 97,
                                                                    0, 1, timestamp));
            // Advances only when a message was made, so timestamps run 0, 1024, 2048 without gaps
            // even if early frames gave no packet.
            timestamp += 1024;
        }
    }
    return messages;
}

void BM_DecodeMixEncodeOneSecond(benchmark::State& state) {
    event_base* base = event_base_new();
    event_base* previous = ServerContext::instance().eventBase;
    // The context's event base is replaced before any codec or mixer exists. It is put back at the
    // end before the private one is freed, so the context is never left pointing at a freed base.
    ServerContext::instance().eventBase = base;
    const auto master = toneMessages(440);
    const auto secondary = toneMessages(1000);
    int64_t encodedBytes = 0;
    for (auto _ : state) {
        int64_t now = 0;
        // Codecs and mixer are built anew in each iteration, so no codec state carries over; their
        // construction is part of the measured time.
        AACDecoder masterDecoder(2, Rate);
        AACDecoder secondaryDecoder(2, Rate);
        AACEncoder encoder(2, Rate, AV_SAMPLE_FMT_FLTP, 64000, AV_CH_LAYOUT_STEREO);
        auto mixer = std::make_shared<PCMMixer>(
            2, Rate, AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO,
            [&](const std::vector<std::shared_ptr<AudioFrame>>& frames, const std::string&, uint32_t, uint64_t) {
                // Runs when the mixer hands out mixed frames. It uses the encoder by reference,
                // which is why the encoder is declared before the mixer.
                int bytes = 0;
                benchmark::DoNotOptimize(encoder.Encode(frames, bytes));
                encodedBytes += bytes;
            },
            [&] { return now; });
        mixer->AddStream("master-audio", 0, true);
        mixer->SetVolume("master-audio", 1.0f);
        mixer->AddStream("secondary-audio", 0, false);
        mixer->SetVolume("secondary-audio", 0.5f);
        for (size_t i = 0; i < master.size(); ++i) {
            // Microseconds at which frame i starts, plus one: i = 1 gives 21333 + 1 = 21334. The
            // division cuts off the fraction of 21333.33, and the added 1 puts the clock just past
            // the exact start.
            now = static_cast<int64_t>(i) * 1024 * 1000000 / Rate + 1;
            mixer->AddFrames(masterDecoder.Decode(*master[i]), "master-audio", "cam1", master[i]->GetTimestamp(), 0);
            // Indexing secondary with master's index is valid because toneMessages returns
            // FramesPerSecond messages for either tone.
            mixer->AddFrames(secondaryDecoder.Decode(*secondary[i]), "secondary-audio", "cam2", 0, 0);
            // The event base is never dispatched here, so the stream timers are called by hand,
            // after both streams have received their frame for this moment.
            mixer->GetStream("master-audio")->onTimer();
            mixer->GetStream("secondary-audio")->onTimer();
        }
    }
    // encodedBytes adds up over all iterations; dividing by their number gives the bytes for one
    // second of audio.
    state.counters["encoded_bytes_per_second"] =
        benchmark::Counter(static_cast<double>(encodedBytes) / static_cast<double>(state.iterations()));
    state.SetLabel("one second of 48 kHz stereo: 2 decodes, mix, 1 encode");
    ServerContext::instance().eventBase = previous;
    event_base_free(base);
}
BENCHMARK(BM_DecodeMixEncodeOneSecond)->Unit(benchmark::kMillisecond);

} // namespace
