#pragma once

#include <cstdint>
#include <regex>
#include <string>

// A recording block as the server reports it (notifications and the
// recording information route).
struct RecordingBlock {
    std::string type; // the notification's type, when it came with one
    std::string streamName;
    std::string recordingName;
    std::string path;
    uint64_t startTime = 0;
    uint64_t endTime = 0;
    uint64_t duration = 0;
    uint64_t bytes = 0;
    uint64_t videoFrames = 0;
    uint64_t audioFrames = 0;
    unsigned spf = 0;
    std::string sdp;
};

// The block in `data`; fields that are missing or of another type stay empty.
RecordingBlock parseRecordingBlock(const std::string& type, const std::string& data);

// The full form of a block's JSON, keys in their order.
const std::regex& recordingBlockShape();

// The independent ".rtp" file reader (a Python script, written from the
// format description): prints one JSON object per file it is given.
std::string rtpFileChecker();
