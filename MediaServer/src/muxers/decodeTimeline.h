#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Decode times for pictures that arrive in decode order carrying their
// presentation times (RTP timestamps, which go back within a group of
// pictures when the stream has B-frames). A picture's decode time is the
// (depth + 1)-th largest presentation time seen so far: it never decreases,
// and with at most `depth` pictures reordered it is never later than the
// picture's own presentation time. A picture is timed when the decode time
// of the next one is known, which the next picture's timestamp gives; only
// the first `depth` pictures wait for more.
class DecodeTimeline {
public:
    struct Sample {
        std::string data;
        uint32_t duration = 0;          // decode time to the next picture
        uint32_t compositionOffset = 0; // presentation minus decode time
    };

    // A jump larger than this (ticks) is a new timeline, not reordering.
    static constexpr int64_t kMaxStep = 10 * 90000;

    explicit DecodeTimeline(int depth);

    // The pictures whose timing became known, in decode order; `next` is the
    // timestamp of the picture that follows.
    std::vector<Sample> Add(std::string picture, uint32_t timestamp, std::optional<uint32_t> next);
    // The pictures still waiting, timed as well as the stream allows.
    std::vector<Sample> Flush();

private:
    struct Pending {
        std::string data;
        int64_t presentation = 0;
        int64_t decode = 0;
        bool timed = false;
    };

    int64_t Unwrap(uint32_t timestamp) const;
    void TimeFirst(int64_t lastDecodeTime);
    void Take(std::vector<Sample>& out, bool all);

    size_t depth;
    bool started = false;
    uint32_t lastTimestamp = 0;
    int64_t lastPresentation = 0;
    int64_t lastDecode = 0;
    bool anyTimed = false;
    uint32_t lastDuration = 0;
    // The decode time already given to the next picture through the
    // duration of the one before it.
    std::optional<int64_t> promised;
    // The depth + 1 largest presentation times.
    std::multiset<int64_t> largest;
    std::deque<Pending> pending;
};
