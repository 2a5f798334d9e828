/*
 * Judges each frame's delay against the smallest one seen, and separately counts what got through
 * until more than kWindowMs has passed. The two counts share no state, so delivered() relies on
 * its caller reporting admitted frames.
 */
#include "tracker/framePacer.h"

#include <limits>

FramePacer::FramePacer(uint32_t framerate, int64_t nowMs)
    : framerate(framerate),
      frameInterval(framerate == 0 ? 0 : 1000000 / framerate),
      minDelay(std::numeric_limits<int64_t>::max()),
      windowStartMs(nowMs) {}

bool FramePacer::admit(int64_t delayUs) {
    if (delayUs < minDelay) {
        minDelay = delayUs;
        return true;
    }
    int64_t later = 0;
    // With a negative minDelay the difference can exceed int64_t; such a frame counts as too late.
    if (__builtin_sub_overflow(delayUs, minDelay, &later))
        return false;
    return later <= frameInterval;
}

std::optional<int64_t> FramePacer::delivered(int64_t nowMs) {
    ++deliveredCount;
    if (nowMs - windowStartMs <= kWindowMs)
        return std::nullopt;
    const uint64_t expected = static_cast<uint64_t>(framerate) * static_cast<uint64_t>(nowMs - windowStartMs) / 1000;
    std::optional<int64_t> missed;
    // At 25 frames per second over 60040 ms, 1501 are expected: 1350 delivered is below 1350.9 and
    // reports 150.
    if (static_cast<double>(deliveredCount) < static_cast<double>(expected) * 0.9) {
        const int64_t perMinute = static_cast<int64_t>(framerate) * 60 - static_cast<int64_t>(deliveredCount);
        // A window longer than a minute may expect more than a minute's
        // frames: then say how many of those were missed.
        missed = perMinute > 0 ? perMinute : static_cast<int64_t>(expected - deliveredCount);
    }
    deliveredCount = 0;
    windowStartMs = nowMs;
    return missed;
}
