/*
 * Builds the JSON object that describes one recording block by plain string concatenation. Both
 * public overloads write the opening brace and their own leading fields, then append the shared
 * field list, which also closes the object.
 */
#include "recording/recordingInfo.h"

#include "recording/recordingBlockData.h"
#include "rtsp/sdp.h"
#include "utils/stringUtils.h"

namespace {

std::string quoted(const std::string& text) {
    return "\"" + jsonEscape(text) + "\"";
}

// Ends with the closing brace, so the caller must have written the opening one. A block without an
// sdp gives an empty list and an empty text, and the keys stay present.
std::string blockFields(const RecordingBlockData& block) {
    std::string streamList = "[]";
    std::string sdpText;
    if (block.sdp) {
        // Inserted below without quotes or escaping, so it has to be valid JSON already.
        streamList = block.sdp->GetStreamListJson();
        sdpText = block.sdp->GetText();
    }
    return "\"recording_file_path\":" + quoted(block.recordingFilePath) +
           ",\"start_time\":" + std::to_string(block.startTime) + ",\"end_time\":" + std::to_string(block.endTime) +
           ",\"duration\":" + std::to_string(block.duration) + ",\"bytes\":" + std::to_string(block.bytes) +
           ",\"video_frame_count\":" + std::to_string(block.videoFrameCount) +
           ",\"audio_frame_count\":" + std::to_string(block.audioFrameCount) +
           ",\"spf\":" + std::to_string(static_cast<uint32_t>(block.spf)) + ",\"stream_list\":" + streamList +
           ",\"sdp\":" + quoted(sdpText) + "}";
}

} // namespace

std::string recordingInfoJson(const RecordingBlockData& block) {
    return "{" + blockFields(block);
}

std::string recordingInfoJson(const std::string& streamName, const std::string& recordingName,
                              const RecordingBlockData& block) {
    return "{\"stream_name\":" + quoted(streamName) + ",\"recording_name\":" + quoted(recordingName) + "," +
           blockFields(block);
}
