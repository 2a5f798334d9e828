#pragma once

#include "communication/streamProtocolOptions.h"

#include <cstdint>
#include <string>

// One entry of a recording playlist: a recording file or an RTSP source.
struct RecordingItem {
    enum Type : int { TypeFile = 0, TypeRtsp = 1 };

    int type = TypeFile;
    std::string path; // file path (TypeFile) or RTSP URL (TypeRtsp)
    StreamProtocolOptions options;
    int64_t trimStartTime = 0; // microseconds into the item
    int64_t trimEndTime = 0;   // microseconds into the item, 0 = to its end
    int64_t startTime = 0;
};
