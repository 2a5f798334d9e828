/*
 * Watches an RTSP output through an ffmpeg child that writes raw video and audio into files, which
 * poll() reads onwards from where it last stopped. Whole frames become brightness values and whole
 * audio blocks become tone levels, both stamped with the time of the poll. The query methods
 * search only what earlier polls collected, so a test has to keep polling while it waits. poll()
 * reads the files before it replaces an ended player, because start() moves on to new files.
 */
#include "testSupport/outputWatch.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <utility>

namespace {

// One byte per grey pixel, 256 in all; it has to agree with the scale and format filter given to
// ffmpeg, or frames would be cut at the wrong places.
constexpr std::size_t kFrameBytes = 16 * 16;
constexpr int kSampleRate = 8000;
// A fifth of a second.
constexpr std::size_t kBlockSamples = kSampleRate / 5;

// Amplitude of one frequency in a block (Goertzel), as a fraction of full scale.
double toneLevel(const std::int16_t* samples, std::size_t count, double frequency) {
    // At 8000 samples a second a 1000 Hz tone turns by an eighth of a circle per sample, which
    // gives 2 * cos(45 degrees), about 1.414.
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / kSampleRate);
    double previous = 0;
    double beforePrevious = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double current = samples[i] / 32768.0 + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power =
        previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    // A sine of amplitude A sums to about A * count / 2, hence the factor 2 / count: a magnitude
    // of 400 over 1600 samples is a level of 0.5. Rounding can push the power just below zero,
    // where the root would be NaN.
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

std::string readFrom(const std::string& path, std::size_t offset) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(in.tellg());
    // Nothing new has been written; the test also keeps the unsigned subtraction below from
    // wrapping.
    if (size <= offset)
        return {};
    std::string bytes(size - offset, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

} // namespace

OutputWatch::OutputWatch(std::string url, std::vector<int> tones, std::chrono::seconds timeout)
    : url(std::move(url)), tones(std::move(tones)), timeout(timeout) {
    start();
}

OutputWatch::~OutputWatch() = default;

void OutputWatch::start() {
    if (player) {
        player->sendSignal(SIGKILL);
        player->waitForExit(std::chrono::seconds(10));
        // The old player's error text is saved before its object is replaced, so errors() still
        // covers it.
        pastErrors += player->standardError();
    }
    // Each player writes to files with its own number, so the read offsets start at zero again and
    // half an audio block left from the old player is not joined to the new one's sound.
    ++generation;
    videoRead = 0;
    audioRead = 0;
    pendingSamples.clear();
    const std::string name = std::to_string(generation);
    player = std::make_unique<ChildProcess>();
    // A player that gets nothing for its time-out gives up and is started again.
    player->start({"/usr/bin/ffmpeg",
                   "-nostdin",
                   "-v",
                   "error",
                   "-rtsp_transport",
                   "tcp",
                   "-timeout",
                   std::to_string(std::chrono::microseconds(timeout).count()),
                   "-i",
                   url,
                   "-map",
                   "0:v",
                   "-vf",
                   "scale=16:16,format=gray",
                   "-fps_mode",
                   "passthrough",
                   "-flush_packets",
                   "1",
                   "-f",
                   "rawvideo",
                   "-y",
                   dir.file("video" + name + ".raw"),
                   "-map",
                   "0:a?",
                   "-ac",
                   "1",
                   "-ar",
                   std::to_string(kSampleRate),
                   "-flush_packets",
                   "1",
                   "-f",
                   "s16le",
                   "-y",
                   dir.file("audio" + name + ".raw")});
    // poll() measures its minimum pause between starts from here.
    startedAt = Clock::now();
}

void OutputWatch::restart() {
    start();
}

void OutputWatch::poll() {
    // Its error output is read too: a full pipe would stall it.
    player->waitForOutput("\x01", std::chrono::milliseconds(1));
    const auto now = Clock::now();
    // The first poll has no predecessor and records no span. Later, polls 500 ms apart record one,
    // polls exactly 300 ms apart do not.
    if (lastPoll != Clock::time_point{} && now - lastPoll > blindAfter)
        blind.emplace_back(lastPoll, now);
    lastPoll = now;
    const std::string name = std::to_string(generation);
    const std::string video = readFrom(dir.file("video" + name + ".raw"), videoRead);
    // videoRead advances by whole frames only: of 600 new bytes two frames are taken, and the
    // other 88 are read again next time together with what follows.
    for (std::size_t at = 0; at + kFrameBytes <= video.size(); at += kFrameBytes) {
        unsigned sum = 0;
        for (std::size_t i = 0; i < kFrameBytes; ++i)
            sum += static_cast<unsigned char>(video[at + i]);
        seenFrames.push_back({now, static_cast<double>(sum) / kFrameBytes});
        videoRead += kFrameBytes;
    }
    const std::string audio = readFrom(dir.file("audio" + name + ".raw"), audioRead);
    // Unlike video, all audio bytes count as read at once; an incomplete block waits in
    // pendingSamples.
    audioRead += audio.size();
    pendingSamples += audio;
    const std::size_t blockBytes = kBlockSamples * sizeof(std::int16_t);
    while (pendingSamples.size() >= blockBytes) {
        std::vector<std::int16_t> samples(kBlockSamples);
        std::memcpy(samples.data(), pendingSamples.data(), blockBytes);
        pendingSamples.erase(0, blockBytes);
        Sound sound{now, {}};
        // Levels keep the order of the tones, which is what lets firstSound() take an index.
        for (const int tone : tones)
            sound.levels.push_back(toneLevel(samples.data(), samples.size(), tone));
        seenSounds.push_back(std::move(sound));
    }
    // Not more often than every 300 ms while the output is not there.
    if (!player->running() && now - startedAt >= std::chrono::milliseconds(300))
        start();
}

// The pointer leads into seenFrames, so a later poll() that adds frames can invalidate it; copy
// the frame to keep it.
const OutputWatch::Frame* OutputWatch::firstFrame(double brightness, Clock::time_point from) const {
    for (const Frame& frame : seenFrames)
        if (frame.at >= from && std::abs(frame.brightness - brightness) <= 30)
            return &frame;
    return nullptr;
}

// A tone index outside the given tones throws from at() as soon as a sound late enough is
// examined.
const OutputWatch::Sound* OutputWatch::firstSound(std::size_t tone, Clock::time_point from, double level) const {
    for (const Sound& sound : seenSounds)
        if (sound.at >= from && sound.levels.at(tone) >= level)
            return &sound;
    return nullptr;
}

std::string OutputWatch::errors() const {
    return pastErrors + (player ? player->standardError() : "");
}

OutputWatch::Clock::duration OutputWatch::longestGap(Clock::time_point from, Clock::time_point to) const {
    // The time from `begin` to `end` the watcher was looking.
    const auto seen = [&](Clock::time_point begin, Clock::time_point end) {
        Clock::duration span = end - begin;
        // The overlap of two spans is negative when they do not meet, so it is clamped to zero.
        // For 0 to 1000 ms with a blind span from 200 to 700 ms, 500 ms remain.
        for (const auto& [blindFrom, blindTo] : blind)
            span -= std::max(Clock::duration{}, std::min(end, blindTo) - std::max(begin, blindFrom));
        return span;
    };
    Clock::duration longest{};
    // Starting at the window's beginning counts the wait for its first frame as a gap.
    Clock::time_point last = from;
    for (const Frame& frame : seenFrames) {
        if (frame.at < from || frame.at > to)
            continue;
        longest = std::max(longest, seen(last, frame.at));
        last = frame.at;
    }
    // The stretch after the last frame counts too; with no frame in the window this is the whole
    // window less its blind spans.
    return std::max(longest, seen(last, to));
}
