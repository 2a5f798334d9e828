// The mip-level list and the add request of the recording routes, read from
// request bodies, and the checks that keep files below the prefix.
#include "http/recordingRoutes.h"
#include "streams/streamRecorders.h"

#include "http/apiJson.h"
#include "serverContext.h"
#include "testSupport/recordingsPrefixGuard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A document that is not an array yields no levels, as the check with {} at the end of the next
// test shows.
std::vector<MipLevel> levelsOf(const std::string& array) {
    rapidjson::Document document;
    document.Parse(array.c_str());
    std::vector<MipLevel> levels;
    parseMipLevels(document, levels);
    return levels;
}

// Elements without a usable path or segment duration are dropped, the rest
// keep their order; optional values of another type keep their defaults.
TEST(RecordingRoutes, MipLevelsAreReadElementByElement) {
    const auto levels = levelsOf(R"([
        {"recording_file_path":"a.rtp","recording_segment_duration":60},
        7, "b.rtp", null,
        {"recording_file_path":"","recording_segment_duration":60},
        {"recording_file_path":"c.rtp"},
        {"recording_file_path":"d.rtp","recording_segment_duration":"60"},
        {"recording_file_path":"e.rtp","recording_segment_duration":60.5},
        {"recording_file_path":"f.rtp","recording_segment_duration":30,"recording_first_segment_duration":10,
         "spf":5,"first_frame_time":1700000000000000},
        {"recording_file_path":"g.rtp","recording_segment_duration":20,"recording_first_segment_duration":"10",
         "spf":1.5,"first_frame_time":"1"}
    ])");
    // a, f and g are left. Elements that are not objects are skipped, and a duration has to be a
    // JSON integer: "60" and 60.5 are not converted or rounded but cost the whole element.
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].recordingFilePath, "a.rtp");
    EXPECT_EQ(levels[0].segmentDuration, 60);
    // A first segment without a duration of its own takes that of the others. g.rtp gets 20 in the
    // same way, because its "10" is a string and counts as absent.
    EXPECT_EQ(levels[0].firstSegmentDuration, 60);
    EXPECT_EQ(levels[0].spf, 0);
    EXPECT_EQ(levels[0].firstFrameTime, 0);
    EXPECT_EQ(levels[1].recordingFilePath, "f.rtp");
    EXPECT_EQ(levels[1].firstSegmentDuration, 10);
    EXPECT_EQ(levels[1].spf, 5);
    EXPECT_EQ(levels[1].firstFrameTime, 1700000000000000);
    EXPECT_EQ(levels[2].firstSegmentDuration, 20);
    // 1.5 is not cut down to 1; a fraction leaves the default, just as a missing value does.
    EXPECT_EQ(levels[2].spf, 0);
    EXPECT_EQ(levels[2].firstFrameTime, 0);
    EXPECT_TRUE(levelsOf("{}").empty());
}

// Values beyond 32 bits are clamped, never wrapped into range, so that the
// checks refuse them.
TEST(RecordingRoutes, OutOfRangeValuesAreRefusedNotWrapped) {
    // Relative paths are joined to this prefix before they are checked, so it shows up in the
    // expected path errors.
    RecordingsPrefixGuard prefix("/data/rec");
    struct Case {
        std::string level;
        // Only the beginning of the message is compared, so a case may give just the part that
        // matters, like "Invalid path: " in the last one.
        std::string error; // "" = accepted
    };
    // The large numbers would look valid if cut to 32 bits: 4294967356 is 2^32 + 60 and
    // -4294967236 is -2^32 + 60, both giving 60, and 4294967297 would give an spf of 1. Paths are
    // judged after resolving "..": x/../../rec/a.rtp leaves the prefix but ends in /data/rec again
    // and passes. /data/recent/a.rtp begins with the same letters as /data/rec yet lies outside
    // it, so the comparison has to respect directory boundaries.
    const std::vector<Case> cases = {
        {R"({"recording_file_path":"a.rtp","recording_segment_duration":60})", ""},
        {R"({"recording_file_path":"a.rtp","recording_segment_duration":4294967356})",
         "Invalid mip level a.rtp: segment_duration is too large"},
        {R"({"recording_file_path":"a.rtp","recording_segment_duration":-4294967236})",
         "Invalid mip level a.rtp: segment_duration must be above 0"},
        {R"({"recording_file_path":"a.rtp","recording_segment_duration":18446744073709551615})",
         "Invalid mip level a.rtp: segment_duration is too large"},
        {R"({"recording_file_path":"a.rtp","recording_segment_duration":6,"spf":4294967297})",
         "Invalid mip level a.rtp: spf is too large"},
        {R"({"recording_file_path":"a.rtp","recording_segment_duration":6,"recording_first_segment_duration":-1})",
         "Invalid mip level a.rtp: first_segment_duration must not be negative"},
        {R"({"recording_file_path":"a.rtp","recording_segment_duration":6,"first_frame_time":-1})",
         "Invalid mip level a.rtp: first_frame_time must not be negative"},
        {R"({"recording_file_path":"x/../../rec/a.rtp","recording_segment_duration":6})", ""},
        {R"({"recording_file_path":"../recent/a.rtp","recording_segment_duration":6})",
         "Invalid path: /data/rec/../recent/a.rtp, err: Path doesn't start with recordings prefix, path: "
         "/data/recent/a.rtp"},
        {R"({"recording_file_path":"/%%/../../%date/%time.rtp","recording_segment_duration":6})", "Invalid path: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const auto levels = levelsOf("[" + c.level + "]");
        // Parsing keeps an element whose numbers are out of range; refusing it is left to
        // checkMipLevels().
        ASSERT_EQ(levels.size(), 1u);
        const std::string error = checkMipLevels(levels);
        // Acceptance needs a comparison of its own, since an empty expected text would match the
        // beginning of any message.
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        }
    }
}

// The add request: mandatory names and list, the type spelled exactly, the
// times and buffers as integers of any size (checked when the recorder is
// made).
TEST(RecordingRoutes, AddRequestBodies) {
    struct Case {
        std::string body;
        int status;
        int triggered;
        int64_t startTime;
        int64_t prebuffer;
    };
    // Optional values of the wrong type or spelling do not fail the request: "TRIGGERED", "17" and
    // 5.5 leave 0, -1 and 0 in place with status 200. 9223372036854775808 is one above INT64_MAX
    // and is clamped to it. An empty mip_levels array is accepted, but an object in its place, an
    // empty stream name or a numeric recording name gives 400.
    const std::vector<Case> cases = {
        {R"({"stream_name":"s","recording_name":"r","mip_levels":[]})", 200, 0, -1, 0},
        {R"({"stream_name":"s","recording_name":"r","mip_levels":[],"recording_type":"triggered",
            "start_time":17,"prebuffer":5})",
         200, 1, 17, 5},
        {R"({"stream_name":"s","recording_name":"r","mip_levels":[],"recording_type":"TRIGGERED",
            "start_time":"17","prebuffer":5.5})",
         200, 0, -1, 0},
        {R"({"stream_name":"s","recording_name":"r","mip_levels":[],"prebuffer":9223372036854775808})", 200, 0, -1,
         INT64_MAX},
        {R"({"stream_name":"s","recording_name":"r"})", 400, 0, -1, 0},
        {R"({"stream_name":"s","recording_name":"r","mip_levels":{}})", 400, 0, -1, 0},
        {R"({"stream_name":"","recording_name":"r","mip_levels":[]})", 400, 0, -1, 0},
        {R"({"stream_name":"s","recording_name":7,"mip_levels":[]})", 400, 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        rapidjson::Document document;
        // Each body is a valid JSON object, including those expected to give 400, so that status
        // comes from the attribute checks and not from parsing.
        ASSERT_TRUE(parseApiJsonObject(c.body, document));
        RecordingAddRequest request;
        const ApiResponse response = readRecordingAddRequest(document, request);
        EXPECT_EQ(response.status, c.status);
        // After a refusal the request's fields are not compared; the last three values in the 400
        // rows are only fillers.
        if (response.status != 200) {
            EXPECT_EQ(response.message, "Missing attribute, invalid type or JSON parse error");
            continue;
        }
        EXPECT_EQ(request.triggered, c.triggered);
        EXPECT_EQ(request.startTime, c.startTime);
        EXPECT_EQ(request.prebuffer, c.prebuffer);
    }
    // The level has a path and a positive duration, so the unknown stream name is what the message
    // reports.
    EXPECT_EQ(addRecording(0, "no such stream", "r",
                           levelsOf(R"([{"recording_file_path":"a","recording_segment_duration":1}])"), -1, 0, 0)
                  .message,
              "Stream not found");
    EXPECT_STREQ(triggerStateName(0), "STARTED");
    EXPECT_STREQ(triggerStateName(1), "STOPPED");
    EXPECT_STREQ(triggerStateName(2), "STOPPING");
    // A number without a state of its own gets the same name as 0.
    EXPECT_STREQ(triggerStateName(7), "STARTED");
}

} // namespace
