#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AudioFrame;
class AudioPacket;

// Helpers for audio tests: tools run with Debian's ffmpeg, ADTS framing, and
// signal measurements.
namespace audioTest {

// Runs /usr/bin/ffmpeg (quiet, overwrite) with the arguments; true on success.
bool ffmpeg(const std::vector<std::string>& args, std::string* errors = nullptr);
// Runs /usr/bin/ffprobe with the arguments and returns its standard output.
std::string ffprobe(const std::vector<std::string>& args);

// Raw AAC frames of an ADTS stream (headers stripped).
std::vector<std::string> splitAdts(const std::string& bytes);
// ADTS stream of raw AAC-LC frames.
std::string buildAdts(const std::vector<std::string>& frames, int sampleRate, int channels);

std::shared_ptr<AudioPacket> makePacket(const std::string& bytes);

// Planar float samples of decoded frames, channel by channel, appended.
void appendPlanarFloat(const std::vector<std::shared_ptr<AudioFrame>>& frames,
                       std::vector<std::vector<float>>& channels);
// Interleaved little-endian float file (ffmpeg -f f32le) as one vector per channel.
std::vector<std::vector<float>> readF32le(const std::string& bytes, int channels);

// Amplitude of one frequency in a block of samples (Goertzel).
double toneAmplitude(const float* samples, size_t count, double frequency, double sampleRate);
double rms(const float* samples, size_t count);
// Frequency of the strongest bin among 10 Hz steps from `from` to `to`.
double dominantFrequency(const float* samples, size_t count, double sampleRate, double from, double to);

// A planar float frame the test builds itself.
std::shared_ptr<AudioFrame> makeFloatFrame(int samples, int channels, int sampleRate, float value);
std::shared_ptr<AudioFrame> makeSineFrame(int samples, int channels, int sampleRate, double frequency,
                                          double amplitude, int64_t firstSample);

} // namespace audioTest
