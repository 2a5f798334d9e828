/*
 * Runs raw PCM bytes through RawDecoder and AudioResample and checks the frames that come out. The
 * decoder tests cut generated interleaved input into chunks, feed them in order and compare the
 * planes with the formula that made the input, because bytes left over from one Decode call must
 * join the next. The resampler tests cover equal formats, a decoded sine converted to 48 kHz
 * planar float stereo, and a frame whose shape differs from the configured input. Decoder output
 * feeds the resampler directly, so the rate test exercises both in sequence.
 */
#include "avProcessing/audioResample.h"
#include "decoders/rawDecoder.h"
#include "testSupport/audioSignal.h"
#include "utils/runtimeError.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

using namespace audioTest;

namespace {

// Interleaved little-endian integers: channel c of sample i is i * 10 + c
// scaled into the width's top bits, so that every byte position matters.
std::string interleavedSamples(int samples, int channels, int bits) {
    // The largest value used here is 31711 (sample 3171, channel 1), which fits 16 bits; times
    // 65537 it is 2078243807, still within 32 bits. Sample indexes above 3276 would overflow the
    // 16-bit case.
    std::string out;
    for (int i = 0; i < samples; ++i)
        for (int c = 0; c < channels; ++c) {
            // The factors are 2^16 + 1 and 2^32 + 1, so the small number lands in both the low and
            // the high half: 31 becomes 0x001F001F at 32 bits.
            int64_t v = (static_cast<int64_t>(i) * 10 + c) * (bits == 16 ? 1 : (bits == 32 ? 65537 : 4294967297LL));
            if (i % 2)
                v = -v;
            // Copies the low bytes of the 64-bit value, which on a little-endian host still hold
            // the right negative number at the narrower width.
            out.append(reinterpret_cast<const char*>(&v), static_cast<size_t>(bits / 8));
        }
    return out;
}

// Widens a sample to 64 bits so that one comparison serves all widths; anything other than 16 or
// 32 is read as 64. Packed mono keeps its samples in plane 0, so the same indexing fits it and
// planar stereo.
int64_t sampleAt(const AVFrame* frame, int channel, int index, int bits) {
    const uint8_t* plane = frame->extended_data[channel];
    if (bits == 16) {
        int16_t v;
        std::memcpy(&v, plane + index * 2, 2);
        return v;
    }
    if (bits == 32) {
        int32_t v;
        std::memcpy(&v, plane + index * 4, 4);
        return v;
    }
    int64_t v;
    std::memcpy(&v, plane + index * 8, 8);
    return v;
}

// The chunk sizes are in bytes and are reused in turn until the input ends, so the list must not
// be empty or hold only zeros, or the feeding loop could not advance.
struct RawCase {
    int channels;
    int bits;
    int format;
    std::vector<size_t> chunks;
};

class RawDecoderFormats : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawDecoderFormats, DeinterleavesIntoPlanesAcrossOddChunks) {
    const RawCase& param = GetParam();
    // Three full frames of 1024 samples plus 100 that must stay pending: for 16-bit stereo that is
    // 400 bytes.
    const int samples = 1024 * 3 + 100;
    const std::string input = interleavedSamples(samples, param.channels, param.bits);
    RawDecoder decoder(param.channels, 48000, param.bits);
    EXPECT_EQ(decoder.GetSampleFormat(), param.format);
    std::vector<std::shared_ptr<AudioFrame>> frames;
    size_t position = 0;
    size_t chunk = 0;
    while (position < input.size()) {
        // The last chunk is cut to what remains. Sizes such as 1 and 7 end in the middle of a
        // sample, so the decoder has to rejoin split samples as well as split frames.
        size_t n = std::min(param.chunks[chunk++ % param.chunks.size()], input.size() - position);
        auto out = decoder.Decode(input.substr(position, n));
        frames.insert(frames.end(), out.begin(), out.end());
        position += n;
    }
    // Fatal on a mismatch, because the loops below rely on the frame count to work out sample
    // positions.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(decoder.GetPendingBytes(), static_cast<size_t>(100 * param.channels * param.bits / 8));
    const uint64_t layout = param.channels == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO;
    for (size_t f = 0; f < frames.size(); ++f) {
        const AVFrame* frame = frames[f]->frame;
        ASSERT_EQ(frame->nb_samples, 1024);
        EXPECT_EQ(frame->format, param.format);
        EXPECT_EQ(frame->sample_rate, 48000);
        EXPECT_EQ(frame->ch_layout.u.mask, layout);
        EXPECT_NE(frames[f]->data[0], nullptr) << "the frame owns its samples";
        for (int c = 0; c < param.channels; ++c)
            for (int k : {0, 1, 511, 1023}) {
                // Position in the whole input: frame 1 with k 1 is sample 1025, so channel 1 at 16
                // bits must hold -10251.
                int i = static_cast<int>(f) * 1024 + k;
                int64_t expected = (static_cast<int64_t>(i) * 10 + c) *
                                   (param.bits == 16 ? 1 : (param.bits == 32 ? 65537 : 4294967297LL));
                if (i % 2)
                    expected = -expected;
                EXPECT_EQ(sampleAt(frame, c, k, param.bits), expected) << "frame " << f << " ch " << c << " k " << k;
            }
    }
}

// Mono expects the packed formats and stereo the planar ones. Several chunk sizes sit at a frame
// boundary: 4096 is exactly one 32-bit mono frame, 8191 is one byte short of a 32-bit stereo
// frame, and 16385 is one byte more than a 64-bit stereo frame.
INSTANTIATE_TEST_SUITE_P(
    Formats, RawDecoderFormats,
    ::testing::Values(RawCase{1, 16, AV_SAMPLE_FMT_S16, {3000, 1096}}, RawCase{2, 16, AV_SAMPLE_FMT_S16P, {1, 7, 4095}},
                      RawCase{1, 32, AV_SAMPLE_FMT_S32, {4096}}, RawCase{2, 32, AV_SAMPLE_FMT_S32P, {333, 8191, 3}},
                      RawCase{1, 64, AV_SAMPLE_FMT_S64, {8192, 5}}, RawCase{2, 64, AV_SAMPLE_FMT_S64P, {16385}}));

// A 16-bit mono frame takes 2048 bytes, so 3000 bytes give one frame and leave 952; another 1096
// complete the second frame exactly.
TEST(RawDecoder, KeepsTheTailOfAnIncompleteFrame) {
    RawDecoder decoder(1, 48000, 16);
    EXPECT_EQ(decoder.Decode(std::string(3000, '\1')).size(), 1u);
    EXPECT_EQ(decoder.GetPendingBytes(), 952u);
    EXPECT_EQ(decoder.Decode(std::string(1096, '\1')).size(), 1u);
    EXPECT_EQ(decoder.GetPendingBytes(), 0u);
    RawDecoder wide(1, 48000, 32);
    EXPECT_EQ(wide.GetFrameBytes(), 4096);
    RawDecoder widest(1, 48000, 64);
    EXPECT_EQ(widest.GetFrameBytes(), 8192);
}

TEST(RawDecoder, RefusesFormatsItCannotDecode) {
    struct Bad {
        int channels, rate, bits;
        const char* text;
    };
    // Each row breaks a single parameter, so the expected text shows which check refused it.
    for (const Bad& bad : {Bad{1, 48000, 24, "bits per channel: 24"}, Bad{1, 48000, 8, "bits per channel: 8"},
                           Bad{1, 48000, 0, "bits per channel: 0"}, Bad{0, 48000, 16, "channel count: 0"},
                           Bad{9, 48000, 16, "channel count: 9"}, Bad{-1, 48000, 16, "channel count: -1"},
                           Bad{1, 0, 16, "sample rate: 0"}, Bad{2, 7999, 32, "sample rate: 7999"},
                           Bad{2, 96000, 32, "sample rate: 96000"}}) {
        try {
            RawDecoder decoder(bad.channels, bad.rate, bad.bits);
            // Reached only if the constructor did not throw.
            ADD_FAILURE() << "accepted " << bad.channels << "/" << bad.rate << "/" << bad.bits;
        } catch (const RuntimeError& error) {
            EXPECT_NE(std::string(error.what()).find(bad.text), std::string::npos) << error.what();
        }
    }
}

TEST(AudioResample, EqualFormatsPassTheSameFramesThrough) {
    // The output channel count is not part of the comparison.
    AudioResample resample(48000, AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 48000, AV_SAMPLE_FMT_FLTP,
                           AV_CH_LAYOUT_STEREO, 1);
    EXPECT_TRUE(resample.IsPassThrough());
    std::vector<std::shared_ptr<AudioFrame>> frames{makeFloatFrame(1024, 2, 48000, 0.25f),
                                                    makeFloatFrame(512, 2, 48000, 0.5f)};
    auto out = resample.Resample(frames);
    ASSERT_EQ(out.size(), 2u);
    // Comparing shared pointers compares addresses, so a copy with equal samples would fail.
    EXPECT_EQ(out[0], frames[0]);
    EXPECT_EQ(out[1], frames[1]);
}

struct ResampleCase {
    int rate;
    int channels;
    double frequency;
};

class AudioResampleRates : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(AudioResampleRates, ReachesTheMixerFormatWithLengthAndPitchKept) {
    const ResampleCase& param = GetParam();
    // Raw 16-bit PCM, as pushed from a browser.
    std::string pcm;
    const int seconds = 1;
    for (int i = 0; i < param.rate * seconds; ++i) {
        // Amplitude 16000 is about 0.488 of full scale, which leaves headroom for the conversion.
        int16_t v = static_cast<int16_t>(16000 * std::sin(2 * M_PI * param.frequency * i / param.rate));
        for (int c = 0; c < param.channels; ++c)
            pcm.append(reinterpret_cast<const char*>(&v), 2);
    }
    RawDecoder decoder(param.channels, param.rate, 16);
    // Samples short of a full frame stay in the decoder: 44100 give 43 frames, or 44032 samples.
    // The expected length is therefore counted from the frames and not from the PCM.
    auto frames = decoder.Decode(pcm);
    ASSERT_FALSE(frames.empty());
    const AVFrame* first = frames.front()->frame;
    AudioResample resample(first->sample_rate, first->format, first->ch_layout.u.mask, 48000, AV_SAMPLE_FMT_FLTP,
                           AV_CH_LAYOUT_STEREO, 2);
    EXPECT_FALSE(resample.IsPassThrough());
    int64_t inSamples = 0;
    for (const auto& f : frames)
        inSamples += f->frame->nb_samples;
    std::vector<std::vector<float>> out;
    for (const auto& f : frames) {
        // One frame per call, so the filter state has to carry over between calls for length and
        // pitch to hold.
        auto converted = resample.Resample({f});
        for (const auto& c : converted) {
            EXPECT_EQ(c->frame->format, AV_SAMPLE_FMT_FLTP);
            EXPECT_EQ(c->frame->sample_rate, 48000);
            EXPECT_EQ(c->frame->ch_layout.nb_channels, 2);
        }
        appendPlanarFloat(converted, out);
    }
    ASSERT_EQ(out.size(), 2u);
    // Length: the input's duration at 48 kHz, less what the filter still holds.
    const double expected = static_cast<double>(inSamples) * 48000.0 / param.rate;
    // At 8000 Hz, 7 frames hold 7168 samples, which become 43008 at 48 kHz; between 42880 and
    // 43009 are accepted.
    EXPECT_LE(static_cast<double>(out[0].size()), expected + 1);
    EXPECT_GE(static_cast<double>(out[0].size()), expected - 128);
    for (int c = 0; c < 2; ++c) {
        // Skips the first 0.1 s, where the filter starts up. The half-second window holds whole
        // cycles of the tested tones, 220 of them at 440 Hz.
        const float* middle = out[c].data() + 4800;
        EXPECT_NEAR(dominantFrequency(middle, 24000, 48000, param.frequency - 200, param.frequency + 200),
                    param.frequency, 10);
        // Mono spreads to both channels at -3 dB.
        const double level = 16000.0 / 32768.0 * (param.channels == 1 ? M_SQRT1_2 : 1.0);
        // Stereo input should measure about 0.488 and mono about 0.345.
        EXPECT_NEAR(toneAmplitude(middle, 24000, param.frequency, 48000), level, 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioResampleRates,
                         ::testing::Values(ResampleCase{44100, 2, 1000}, ResampleCase{16000, 1, 440},
                                           ResampleCase{8000, 1, 600}));

TEST(AudioResample, DropsFramesOfAnotherShapeInsteadOfReadingPastThem) {
    AudioResample resample(44100, AV_SAMPLE_FMT_S16P, AV_CH_LAYOUT_STEREO, 48000, AV_SAMPLE_FMT_FLTP,
                           AV_CH_LAYOUT_STEREO, 2);
    RawDecoder mono(1, 44100, 16);
    // 2048 zero bytes make one packed mono frame of 1024 samples, while the resampler is set up
    // for two planes.
    auto frames = mono.Decode(std::string(2048, '\0'));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(resample.Resample(frames).empty());
}

} // namespace
