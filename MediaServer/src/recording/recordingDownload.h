#pragma once

#include <cstdint>
#include <string>

namespace Metadata {

// Recording-source information that playback attaches to its messages. The
// transports and streams hold it by shared pointer and copy it whole.
struct RecordingDownload {
    std::string recordingFilePath;
    uint64_t startTime = 0;
    uint64_t endTime = 0;
};

} // namespace Metadata
