#pragma once

#include <string>

class RecordingBlockData;

// The recording information of one block, without blanks, that the control
// API replies and the live streams' notifications share: the block form
// (from "recording_file_path" on) and the full form that begins with the
// stream and recording names. Inserted texts are escaped.
std::string recordingInfoJson(const RecordingBlockData& block);
std::string recordingInfoJson(const std::string& streamName, const std::string& recordingName,
                              const RecordingBlockData& block);
