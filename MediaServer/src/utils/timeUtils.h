#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Wall clock in microseconds since the Unix epoch.
int64_t currentTimeUs();

// strftime of a time in whole seconds, in UTC or the local zone (thread-safe).
std::string formatTime(time_t seconds, const std::string& format, bool utc);
std::string formatCurrentTime(const std::string& format, bool utc);
