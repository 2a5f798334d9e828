#pragma once

#include "testSupport/childProcess.h"
#include "testSupport/tempDir.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A player of an RTSP output that tells what it shows: ffmpeg decodes the
// video into 16x16 grey frames and the audio into 8 kHz mono samples; each
// frame is noted with its arrival and mean brightness (a test camera's plain
// picture: white, black, red), each fifth of a second of audio with its
// arrival and the level of each given tone (a test camera's sine). A player
// that ends (the output not there yet, its media server killed, nothing
// received for its time-out) is started again.
class OutputWatch {
public:
    using Clock = std::chrono::steady_clock;
    struct Frame {
        Clock::time_point at;
        double brightness; // 0..255
    };
    struct Sound {
        Clock::time_point at;
        std::vector<double> levels; // per tone, amplitude as a fraction of full scale
    };

    OutputWatch(std::string url, std::vector<int> tones, std::chrono::seconds timeout = std::chrono::seconds(5));
    ~OutputWatch();

    // Takes up what the player wrote since the last call; starts a new
    // player when the last one has ended.
    void poll();
    // Ends the player and starts a new one; what was seen stays.
    void restart();

    const std::vector<Frame>& frames() const { return seenFrames; }
    const std::vector<Sound>& sounds() const { return seenSounds; }
    // The first frame from `from` on whose brightness is within 30 of
    // `brightness`; nullptr when none.
    const Frame* firstFrame(double brightness, Clock::time_point from) const;
    // The first audio from `from` on where the tone (an index into the
    // tones) is at least `level`; nullptr when none.
    const Sound* firstSound(std::size_t tone, Clock::time_point from, double level = 0.05) const;
    // The longest time without a frame in [from, to], less the spans in
    // which the watcher was not polled for longer than `blindAfter` (the
    // test busy elsewhere, starting a camera): frames are noted when a poll
    // sees them, and those that came meanwhile are seen at its end.
    Clock::duration longestGap(Clock::time_point from, Clock::time_point to) const;
    static constexpr std::chrono::milliseconds blindAfter{300};
    // The error output of the players so far.
    std::string errors() const;
    std::size_t starts() const { return generation; }

private:
    void start();

    std::string url;
    std::vector<int> tones;
    std::chrono::seconds timeout;
    TempDir dir{"outputWatch"};
    std::unique_ptr<ChildProcess> player;
    std::size_t generation = 0;
    Clock::time_point startedAt;
    std::size_t videoRead = 0;
    std::size_t audioRead = 0;
    std::string pendingSamples;
    std::string pastErrors;
    std::vector<Frame> seenFrames;
    std::vector<Sound> seenSounds;
    Clock::time_point lastPoll{};
    // Spans between two polls longer than `blindAfter`.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> blind;
};
