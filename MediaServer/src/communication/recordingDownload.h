#pragma once

#include <cstdint>

namespace Metadata {

// What a recording source attaches to every message it sends. The
// transports and streams hold it by shared pointer and copy it whole.
struct RecordingDownload {
    // -1 from the sources; the timeline writes its discontinuity counter
    // here (equal values lie on one continuous stretch).
    int segmentIndex = -1;
    // On an end marker: true = end of a batch, more on request; false = end
    // of the source or of the whole list.
    bool moreData = false;
    uint64_t previousFileStartTime = 0; // µs, from the file header
    uint64_t fileStartTime = 0;         // µs
};

} // namespace Metadata
