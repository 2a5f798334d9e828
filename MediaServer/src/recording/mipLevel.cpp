/*
 * Checks recording settings before a recorder is built from them. Each check returns the text of
 * the first rule broken, or an empty string, so callers test for emptiness. The list check runs
 * the value checks on a level before it expands that level's path, so an empty template never gets
 * as far as BuildPath.
 */
#include "recording/mipLevel.h"

#include "recording/recordingFile.h"

#include <cstdint>
#include <limits>

namespace {

// Seconds that stay meaningful as microseconds and as twice the value
// (block validation allows two segment lengths).
constexpr int64_t kMaxSeconds = std::numeric_limits<int32_t>::max() / 2;

} // namespace

std::string checkMipLevel(const MipLevel& level) {
    if (level.recordingFilePath.empty())
        return "recording_file_path is empty";
    if (level.segmentDuration <= 0)
        return "segment_duration must be above 0";
    // The limit is 2147483647 / 2 = 1073741823 seconds; doubled it is 2147483646, which still fits
    // a signed 32-bit integer.
    if (level.segmentDuration > kMaxSeconds)
        return "segment_duration is too large";
    if (level.firstSegmentDuration < 0)
        return "first_segment_duration must not be negative";
    if (level.firstSegmentDuration > kMaxSeconds)
        return "first_segment_duration is too large";
    if (level.spf < 0)
        return "spf must not be negative";
    if (level.spf > kMaxSeconds)
        return "spf is too large";
    if (level.firstFrameTime < 0)
        return "first_frame_time must not be negative";
    return "";
}

// The arguments are 64-bit so that a value too large for 32 bits is seen here, before it is
// narrowed.
std::string checkTriggerBuffers(int64_t prebuffer, int64_t postbuffer) {
    if (prebuffer < 0)
        return "prebuffer must not be negative";
    if (postbuffer < 0)
        return "postbuffer must not be negative";
    if (prebuffer > kMaxSeconds)
        return "prebuffer is too large";
    if (postbuffer > kMaxSeconds)
        return "postbuffer is too large";
    return "";
}

std::string checkMipLevels(const std::vector<MipLevel>& levels) {
    for (const MipLevel& level : levels) {
        std::string error = checkMipLevel(level);
        if (!error.empty())
            return "Invalid mip level " + level.recordingFilePath + ": " + error;
        // Placeholders expand to digits only, so the template built for now
        // reaches where every later file will go.
        const std::string path = RecordingFile::BuildPath(level.recordingFilePath, 0, 0).path;
        error = RecordingFile::CheckRecordingsPrefix(path);
        if (!error.empty())
            return "Invalid path: " + path + ", err: " + error;
    }
    return "";
}
