#pragma once

#include <chrono>

// A steady-clock duration in seconds, for bounds and failure messages.
inline double secondsOf(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}
