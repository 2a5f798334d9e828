#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One level of a recording: where its files go and how densely it records.
struct MipLevel {
    std::string recordingFilePath; // path template
    int firstSegmentDuration = 0;  // seconds, lower bound of the first segment
    int segmentDuration = 0;       // seconds
    int spf = 0;                   // seconds per frame, 0 = every packet
    int64_t firstFrameTime = 0;    // microseconds; earlier messages are ignored
};

// Error text for a level that cannot be recorded (empty when it can): a
// segment duration of 0 or less, negative first segment, spf or first frame
// time, or durations whose microseconds do not fit the counters.
std::string checkMipLevel(const MipLevel& level);

// Pre- and post-buffer of a triggered recording, seconds: error text when
// negative or too large for the recorder's 32-bit fields.
std::string checkTriggerBuffers(int64_t prebuffer, int64_t postbuffer);

// Error text for a list that cannot be recorded, "" when it can: a level
// whose values are out of range, or whose path template, built for now,
// leaves the recordings prefix.
std::string checkMipLevels(const std::vector<MipLevel>& levels);
