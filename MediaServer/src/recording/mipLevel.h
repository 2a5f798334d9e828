#pragma once

#include <cstdint>
#include <string>

// One level of a recording: where its files go and how densely it records.
struct MipLevel {
    std::string recordingFilePath; // path template
    int firstSegmentDuration = 0;  // seconds, lower bound of the first segment
    int segmentDuration = 0;       // seconds
    int spf = 0;                   // seconds per frame, 0 = every packet
    int64_t firstFrameTime = 0;    // microseconds; earlier messages are ignored
};
