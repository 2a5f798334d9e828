#pragma once

#include "avProcessing/pcmMixerStream.h"

#include <chrono>
#include <cstdint>

// The clocks of the switcher. Elapsed times, targets and the watchdog read
// a clock that does not jump when the camera sets its time; it is the audio
// mixer's clock too, so that the start time handed to it means the same
// there.
namespace switcherClock {

constexpr int64_t oneSecondUs = 1000000;

inline int64_t steadyUs() {
    return PCMMixerStream::SteadyWallClockUs();
}

inline uint32_t nowSeconds() {
    return static_cast<uint32_t>(steadyUs() / oneSecondUs);
}

// A time of std::chrono::steady_clock in microseconds, on this clock.
inline int64_t fromSteadyClockUs(int64_t steadyClockUs) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return steadyUs() - (now - steadyClockUs);
}

// Wraps any 64-bit value to the 32-bit RTP clock.
inline uint32_t wrap32(int64_t value) {
    return static_cast<uint32_t>(static_cast<uint64_t>(value));
}

// Ticks of a clock in a signed span of microseconds, in integer arithmetic.
inline int64_t ticksOf(uint32_t clockRate, int64_t us) {
    return us / oneSecondUs * static_cast<int64_t>(clockRate) +
           us % oneSecondUs * static_cast<int64_t>(clockRate) / oneSecondUs;
}

} // namespace switcherClock
