#pragma once

#include <cstdint>
#include <optional>

// Decides which camera frames reach a slow consumer: a frame later than the
// smallest delay seen so far plus one frame interval is skipped, so the
// consumer always works on fresh frames instead of a growing backlog. Also
// counts delivered frames per window of a minute to tell when clearly fewer
// got through than the frame rate promises.
class FramePacer {
public:
    static constexpr int64_t kWindowMs = 60000;

    FramePacer(uint32_t framerate, int64_t nowMs);

    // Whether a frame of this age (microseconds) is delivered.
    bool admit(int64_t delayUs);
    // Counts one delivered frame; at the end of a window, the number of
    // frames missed when fewer than 90 % of those expected were delivered.
    std::optional<int64_t> delivered(int64_t nowMs);

    int64_t minDelayUs() const { return minDelay; }
    int64_t frameIntervalUs() const { return frameInterval; }

private:
    uint32_t framerate;
    int64_t frameInterval;
    int64_t minDelay;
    uint64_t deliveredCount = 0;
    int64_t windowStartMs;
};
