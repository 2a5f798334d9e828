#include "utils/timeUtils.h"

#include <chrono>

int64_t currentTimeUs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 1000;
}

std::string formatTime(time_t seconds, const std::string& format, bool utc) {
    struct tm parts {};
    if (utc)
        gmtime_r(&seconds, &parts);
    else
        localtime_r(&seconds, &parts);
    char buffer[256];
    size_t n = strftime(buffer, sizeof(buffer), format.c_str(), &parts);
    return std::string(buffer, n);
}

std::string formatCurrentTime(const std::string& format, bool utc) {
    return formatTime(static_cast<time_t>(currentTimeUs() / 1000000), format, utc);
}
