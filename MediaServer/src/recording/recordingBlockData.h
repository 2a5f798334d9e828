#pragma once

#include "communication/communicatorBase.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Sdp;

// One recorded file of one mip level.
class RecordingBlockData : public EventMetadata {
public:
    std::string recordingFilePath; // relative to the recordings prefix
    uint64_t startTime = 0;        // µs, recorder time
    uint64_t endTime = 0;
    uint64_t duration = 0; // endTime - startTime
    uint32_t bytes = 0;
    uint32_t videoFrameCount = 0;
    uint32_t audioFrameCount = 0;
    int spf = 0;
    std::shared_ptr<Sdp> sdp; // the description written into the file
};

// Payload of the recorder's block events.
class MetadataRecordingBlock : public EventMetadata {
public:
    MetadataRecordingBlock(std::string recordingName, bool recordingStopped,
                           std::vector<std::shared_ptr<RecordingBlockData>> blocks)
        : recordingName(std::move(recordingName)), recordingStopped(recordingStopped), blocks(std::move(blocks)) {}

    std::string recordingName;
    bool recordingStopped = false;
    std::vector<std::shared_ptr<RecordingBlockData>> blocks;
};
