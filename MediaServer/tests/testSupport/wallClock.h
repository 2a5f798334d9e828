#pragma once

#include <chrono>
#include <cstdint>

// Microseconds since the epoch by the system clock: the time the server
// stamps on what it records and announces.
inline int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
