/*
 * Reads the server's JSON for a recording into a struct, describes that JSON's exact form as a
 * pattern and locates the script that checks recorded files. The parser tolerates missing fields
 * while the pattern does not, so a test can take values with one and check the form with the
 * other.
 */
#include "testSupport/recordingBlock.h"

#include <rapidjson/document.h>

#include <filesystem>

namespace {

std::string stringOf(const rapidjson::Document& json, const char* key) {
    // HasMember comes first because RapidJSON asserts when a missing key is indexed.
    return json.HasMember(key) && json[key].IsString() ? json[key].GetString() : "";
}

uint64_t numberOf(const rapidjson::Document& json, const char* key) {
    // Negative and fractional numbers are not Uint64 and give 0.
    return json.HasMember(key) && json[key].IsUint64() ? json[key].GetUint64() : 0;
}

} // namespace

RecordingBlock parseRecordingBlock(const std::string& type, const std::string& data) {
    RecordingBlock block;
    block.type = type;
    rapidjson::Document json;
    json.Parse(data.c_str());
    // The path is what marks a block; without it just the type is set. Text that does not parse
    // leaves the document null, so the object check covers that too.
    if (!json.IsObject() || !json.HasMember("recording_file_path"))
        return block;
    block.streamName = stringOf(json, "stream_name");
    block.recordingName = stringOf(json, "recording_name");
    block.path = stringOf(json, "recording_file_path");
    block.startTime = numberOf(json, "start_time");
    block.endTime = numberOf(json, "end_time");
    block.duration = numberOf(json, "duration");
    block.bytes = numberOf(json, "bytes");
    block.videoFrames = numberOf(json, "video_frame_count");
    block.audioFrames = numberOf(json, "audio_frame_count");
    block.spf = static_cast<unsigned>(numberOf(json, "spf"));
    block.sdp = stringOf(json, "sdp");
    return block;
}

const std::regex& recordingBlockShape() {
    // Names may be empty but the path may not. The pattern expects the SDP's first line break in
    // its escaped JSON form, a backslash and r, a backslash and n, not as control characters.
    static const std::regex shape("\\{\"stream_name\":\"[^\"]*\",\"recording_name\":\"[^\"]*\","
                                  "\"recording_file_path\":\"[^\"]+\",\"start_time\":[0-9]+,\"end_time\":[0-9]+,"
                                  "\"duration\":[0-9]+,\"bytes\":[0-9]+,\"video_frame_count\":[0-9]+,"
                                  "\"audio_frame_count\":[0-9]+,\"spf\":[0-9]+,\"stream_list\":\\[.*\\],"
                                  "\"sdp\":\"v=0\\\\r\\\\n.*\"\\}");
    return shape;
}

// Goes from the tools directory to its sibling: /x/tests/tools gives
// /x/tests/unit/recording/rtpFileCheck.py. The macro must not end in a slash, or parent_path would
// strip just that.
std::string rtpFileChecker() {
    // Not from __FILE__: with a shared compiler cache that path is relative
    // to the build directory.
    return (std::filesystem::path(KESTROVA_TEST_TOOLS_DIR).parent_path() / "unit" / "recording" / "rtpFileCheck.py")
        .string();
}
