/*
 * Runs the command-line tools through runProcess, converts between raw AAC frames and an ADTS
 * stream, and builds and measures float audio for tests. Samples are planar, one vector or plane
 * per channel, so a test can collect decoded frames or tool output and hand a single channel to
 * the measuring functions. dominantFrequency is a scan over toneAmplitude, and makeSineFrame
 * overwrites a silent frame from makeFloatFrame. The functions share no state, so they can be
 * called in any order.
 */
#include "testSupport/audioSignal.h"

#include "decoders/audioFrame.h"
#include "rtp/audioPacket.h"
#include "testSupport/childProcess.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace audioTest {

bool ffmpeg(const std::vector<std::string>& args, std::string* errors) {
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    // With -nostdin and -y the tool can't stop to ask a question, so the 60 seconds only cut off a
    // hang. A timed-out run counts as failure because finished stays false.
    ProcessResult result = runProcess(argv, std::chrono::seconds(60));
    if (errors)
        *errors = result.standardError;
    return result.finished && result.exitedNormally && result.exitStatus == 0;
}

std::string ffprobe(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/ffprobe", "-hide_banner", "-loglevel", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, std::chrono::seconds(60)).standardOutput;
}

std::vector<std::string> splitAdts(const std::string& bytes) {
    std::vector<std::string> frames;
    size_t pos = 0;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    while (pos + 7 <= bytes.size()) {
        if (b[pos] != 0xFF || (b[pos + 1] & 0xF0) != 0xF0)
            break;
        // The low bit of the second byte says that no CRC follows: 7 header bytes with it set, 9
        // without.
        size_t header = (b[pos + 1] & 0x01) ? 7 : 9;
        size_t length = ((b[pos + 3] & 0x03u) << 11) | (static_cast<size_t>(b[pos + 4]) << 3) | (b[pos + 5] >> 5);
        // A length below the header size would make the subtraction below wrap, and a length of 0
        // would never advance pos. A frame cut off at the end is dropped, and the frames before it
        // are kept.
        if (length < header || pos + length > bytes.size())
            break;
        frames.push_back(bytes.substr(pos + header, length - header));
        pos += length;
    }
    return frames;
}

std::string buildAdts(const std::vector<std::string>& frames, int sampleRate, int channels) {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    // A rate that is not in the table is written as index 3, 48000 Hz.
    int index = 3;
    for (int i = 0; i < 12; ++i)
        if (rates[i] == sampleRate)
            index = i;
    std::string out;
    for (const auto& frame : frames) {
        // The length field counts the header too and has 13 bits, so a frame may hold at most 8184
        // bytes. For 100 bytes the length is 107: h[4] is 13 and the top three bits of h[5] are 3,
        // which splitAdts reads back as 13 * 8 + 3.
        size_t length = frame.size() + 7;
        uint8_t h[7];
        h[0] = 0xFF;
        h[1] = 0xF1;
        h[2] = static_cast<uint8_t>((1 << 6) | (index << 2) | ((channels >> 2) & 1));
        h[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((length >> 11) & 3));
        h[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
        h[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
        h[6] = 0xFC;
        out.append(reinterpret_cast<char*>(h), 7);
        out.append(frame);
    }
    return out;
}

std::shared_ptr<AudioPacket> makePacket(const std::string& bytes) {
    auto packet = std::make_shared<AudioPacket>(av_packet_alloc());
    av_new_packet(packet->packet, static_cast<int>(bytes.size()));
    // An empty packet is valid here; the copy is skipped because there is nothing to write.
    if (!bytes.empty())
        std::memcpy(packet->packet->data, bytes.data(), bytes.size());
    return packet;
}

void appendPlanarFloat(const std::vector<std::shared_ptr<AudioFrame>>& frames,
                       std::vector<std::vector<float>>& channels) {
    for (const auto& f : frames) {
        const AVFrame* frame = f->frame;
        int count = frame->ch_layout.nb_channels;
        // The vectors only grow, so earlier samples stay and a channel that first appears in a
        // later frame starts there, without padding. The frames must already be planar float; the
        // format is not checked.
        if (channels.size() < static_cast<size_t>(count))
            channels.resize(count);
        for (int c = 0; c < count; ++c) {
            const auto* plane = reinterpret_cast<const float*>(frame->extended_data[c]);
            channels[c].insert(channels[c].end(), plane, plane + frame->nb_samples);
        }
    }
}

std::vector<std::vector<float>> readF32le(const std::string& bytes, int channels) {
    std::vector<std::vector<float>> out(channels);
    // Both divisions round down, so an incomplete last sample group is dropped: 20 bytes in 2
    // channels are 5 floats, hence 2 samples per channel. channels must be above 0.
    size_t samples = bytes.size() / sizeof(float) / channels;
    for (size_t i = 0; i < samples; ++i)
        for (int c = 0; c < channels; ++c) {
            float v;
            std::memcpy(&v, bytes.data() + (i * channels + c) * sizeof(float), sizeof(float));
            out[c].push_back(v);
        }
    return out;
}

double toneAmplitude(const float* samples, size_t count, double frequency, double sampleRate) {
    if (count == 0)
        return 0;
    const double w = 2.0 * M_PI * frequency / sampleRate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < count; ++i) {
        // Hann window against leakage from the other tone.
        double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(count - 1));
        double s0 = samples[i] * window + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Squared magnitude of the frequency bin, from the last two filter states. A sine of amplitude
    // 0.5 over 4800 samples gives a magnitude near 600 after the window, and the scaling below
    // turns it back into 2 * 600 / 2400 = 0.5. Rounding can push a near-zero power below 0, hence
    // the clamp before the root.
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A Hann window halves the coherent gain.
    return 2.0 * std::sqrt(std::max(0.0, power)) / (static_cast<double>(count) * 0.5);
}

double rms(const float* samples, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return count ? std::sqrt(sum / static_cast<double>(count)) : 0;
}

// Starting at -1 lets the first step win even in silence, so an empty or silent block returns
// `from`; ties keep the lower frequency. Results lie on the 10 Hz grid, so a 444 Hz tone comes
// back as 440 at best and callers need a tolerance.
double dominantFrequency(const float* samples, size_t count, double sampleRate, double from, double to) {
    double best = from, bestAmplitude = -1;
    for (double f = from; f <= to; f += 10) {
        double a = toneAmplitude(samples, count, f, sampleRate);
        if (a > bestAmplitude) {
            bestAmplitude = a;
            best = f;
        }
    }
    return best;
}

std::shared_ptr<AudioFrame> makeFloatFrame(int samples, int channels, int sampleRate, float value) {
    auto frame = std::make_shared<AudioFrame>();
    frame->allocate(samples, AV_SAMPLE_FMT_FLTP, sampleRate, channels == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO,
                    channels);
    for (int c = 0; c < channels; ++c) {
        auto* plane = reinterpret_cast<float*>(frame->frame->extended_data[c]);
        for (int i = 0; i < samples; ++i)
            plane[i] = value;
    }
    return frame;
}

// firstSample sets the phase: passing 0, 1024, 2048 for successive frames of 1024 samples gives
// one unbroken sine, without a jump at the frame borders.
std::shared_ptr<AudioFrame> makeSineFrame(int samples, int channels, int sampleRate, double frequency,
                                          double amplitude, int64_t firstSample) {
    auto frame = makeFloatFrame(samples, channels, sampleRate, 0);
    for (int c = 0; c < channels; ++c) {
        auto* plane = reinterpret_cast<float*>(frame->frame->extended_data[c]);
        for (int i = 0; i < samples; ++i)
            plane[i] = static_cast<float>(
                amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(firstSample + i) / sampleRate));
    }
    return frame;
}

} // namespace audioTest
