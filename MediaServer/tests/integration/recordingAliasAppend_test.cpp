// A WebSocket client that names a second recording alias while it plays the
// first: the real kestrova_ms appends the second alias's recordings to the
// running playback. What arrives is compared with what the independent file
// reader finds in the files; the access is reported whatever the alias's
// notification flag says.
#include "testSupport/childProcess.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/recordingBlock.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/countOf.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Reply = MediaServerProcess::Reply;

// Records the camera into one file for about the given time.
void recordFile(MediaServerProcess& server, NotificationReceiver& receiver, TestEventLoop& loop,
                const std::string& name, std::chrono::milliseconds duration) {
    const size_t startsBefore = receiver.ofType("RecordingBlockStart").size();
    const size_t stopsBefore = receiver.ofType("RecordingStop").size();
    const Reply added = server.post("/api/recording/add", "{\"stream_name\":\"cam\",\"recording_name\":\"" + name +
                                                              "\",\"mip_levels\":[{\"recording_file_path\":\"cam/" +
                                                              name + ".rtp\",\"recording_segment_duration\":3600}]}");
    ASSERT_EQ(added.status, 200) << added.body;
    ASSERT_TRUE(receiver.waitFor("RecordingBlockStart", startsBefore + 1, std::chrono::seconds(30))) << server.output();
    const auto end = std::chrono::steady_clock::now() + duration;
    loop.runUntil([&] { return std::chrono::steady_clock::now() >= end; });
    ASSERT_EQ(
        server.post("/api/recording/remove", "{\"stream_name\":\"cam\",\"recording_name\":\"" + name + "\"}").status,
        200);
    ASSERT_TRUE(receiver.waitFor("RecordingStop", stopsBefore + 1));
}

// What the client printed, as the stream arrived.
struct ClientOutput {
    std::vector<std::string> tags;
    std::vector<uint32_t> videoTimestamps; // RTP timestamps, in arrival order
    std::vector<int64_t> videoTimesMs;     // the header's media time
    std::vector<uint64_t> videoRecordedUs; // the header's message time: when it was recorded
    size_t videoBeforeFirstEnd = 0;
};

ClientOutput parseClientOutput(const std::string& output) {
    ClientOutput received;
    std::istringstream in(output);
    for (std::string row; std::getline(in, row);) {
        std::istringstream words(row);
        std::string tag;
        words >> tag;
        received.tags.push_back(tag);
        int kind = 0;
        size_t size = 0;
        int64_t ms = 0;
        uint64_t time = 0;
        unsigned sequence = 0;
        uint32_t timestamp = 0;
        if (tag == "MSG" && (words >> kind >> size >> ms >> time >> sequence >> timestamp) && kind == 1) {
            received.videoTimestamps.push_back(timestamp);
            received.videoTimesMs.push_back(ms);
            received.videoRecordedUs.push_back(time);
        }
        if (tag == "END" && received.videoBeforeFirstEnd == 0)
            received.videoBeforeFirstEnd = received.videoTimestamps.size();
    }
    return received;
}

size_t countOfTag(const std::vector<std::string>& tags, const std::string& tag) {
    size_t count = 0;
    for (const auto& each : tags)
        count += each == tag ? 1 : 0;
    return count;
}

} // namespace

TEST(RecordingAliasAppend, SecondRecordingAliasJoinsThePlayback) {
    TempDir recordings{"kestrova_recappend"};
    TestCameraOptions options;
    options.gop = 10;
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    ASSERT_TRUE(receiver.start());
    MediaServerProcess server;
    ASSERT_TRUE(server.start(receiver.url(), "debug", ",\"recordings_prefix\":\"" + recordings.path() + "\""));
    ASSERT_EQ(server
                  .post("/api/stream/add",
                        "{\"rtsp_url\":\"" + camera.url() + "\",\"stream_name\":\"cam\",\"keep_alive\":false}")
                  .status,
              200);
    recordFile(server, receiver, loop, "a", std::chrono::milliseconds(1500));
    recordFile(server, receiver, loop, "b", std::chrono::milliseconds(1500));

    const ProcessResult read = runProcess(
        {"/usr/bin/python3", rtpFileChecker(), recordings.path() + "/cam/a.rtp", recordings.path() + "/cam/b.rtp"});
    rapidjson::Document files;
    files.Parse(read.standardOutput.c_str());
    ASSERT_TRUE(files.IsArray() && files.Size() == 2) << read.standardOutput << read.standardError;
    for (const auto& file : files.GetArray()) {
        ASSERT_STREQ(file["error"].GetString(), "") << read.standardOutput;
        ASSERT_TRUE(file["first_is_key"].GetBool()) << read.standardOutput;
    }
    const size_t picturesA = files[0]["video_pictures"].GetUint64();
    const size_t picturesB = files[1]["video_pictures"].GetUint64();
    ASSERT_GT(picturesA, 10u);
    ASSERT_GT(picturesB, 10u);
    // The second file starts where the first one's audio ends, so that its
    // pictures keep their sound. The first file's audio may run on past its
    // last picture: the camera's video comes later than its audio by a
    // length that varies with the camera's load, and the recording ends
    // them at one arrival. That hole is the file's own.
    const int64_t audioPastPictures = std::max<int64_t>(
        0, static_cast<int64_t>(files[0]["audio_span_ms"].GetDouble() - files[0]["video_span_ms"].GetDouble()));

    // When the second alias comes is fixed by the client, not left to the
    // timing: in the same write as the first (the server reads both before
    // it plays a picture), on the first picture of a playback paced at its
    // own rate (1.5 s of pictures still to come), or on the first end.
    enum class Second { WithTheFirst, OnTheFirstPicture, OnTheEnd };
    struct Case {
        const char* name;
        Second second;
        bool paced;
    };
    const Case cases[] = {{"before the first picture", Second::WithTheFirst, false},
                          {"while it plays", Second::OnTheFirstPicture, true},
                          {"after its end", Second::OnTheEnd, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t startsBefore = receiver.ofType("RecordingAccessStart").size();
        const size_t stopsBefore = receiver.ofType("RecordingAccessStop").size();
        const size_t refusalsBefore = countOf(server.output(), "repetitive alias");
        // Neither alias asks for notifications.
        ASSERT_EQ(server
                      .post("/api/alias/add_recording",
                            std::string("{\"alias_name\":\"first\",\"realtime\":") + (c.paced ? "true" : "false") +
                                ",\"recording_list\":[{\"recording_file_path\":\"cam/a.rtp\"}]}")
                      .status,
                  200);
        ASSERT_EQ(server
                      .post("/api/alias/add_recording",
                            "{\"alias_name\":\"second\",\"recording_list\":[{\"recording_file_path\":\"cam/b.rtp\"}]}")
                      .status,
                  200);
        const std::string first = "{\"type\":\"ALIAS_NAME\",\"data\":\"first\"}";
        const std::string second = "{\"type\":\"ALIAS_NAME\",\"data\":\"second\"}";
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(KESTROVA_TEST_TOOLS_DIR) + "/wsStreamClient.py",
                                         "ws://127.0.0.1:" + std::to_string(server.rtspPort()) + "/",
                                         "rtp",
                                         "--seconds",
                                         "60",
                                         "--send",
                                         first};
        const bool afterTheEnd = c.second == Second::OnTheEnd;
        const std::vector<std::string> more =
            c.second == Second::WithTheFirst        ? std::vector<std::string>{"--send", second, "--send-at-once"}
            : c.second == Second::OnTheFirstPicture ? std::vector<std::string>{"--send-on-picture", second}
                                                    : std::vector<std::string>{"--send-on-end", second};
        argv.insert(argv.end(), more.begin(), more.end());
        // One end, after both files; or one after each.
        argv.insert(argv.end(), {"--close-after-ends", afterTheEnd ? "2" : "1"});
        const ProcessResult result = runProcess(argv, std::chrono::seconds(90));
        ASSERT_TRUE(result.finished) << result.standardError;
        const ClientOutput received = parseClientOutput(result.standardOutput);

        EXPECT_EQ(countOfTag(received.tags, "DONE"), 1u) << result.standardOutput.substr(0, 2000) << server.output();
        EXPECT_EQ(countOfTag(received.tags, "META"), 1u);
        EXPECT_EQ(countOfTag(received.tags, "SDP"), 1u);
        EXPECT_EQ(countOf(server.output(), "repetitive alias"), refusalsBefore);
        // Every picture of both files, each once, in one stream.
        const std::set<uint32_t> pictures(received.videoTimestamps.begin(), received.videoTimestamps.end());
        EXPECT_EQ(pictures.size(), picturesA + picturesB) << server.output();
        const std::set<uint32_t> beforeEnd(received.videoTimestamps.begin(),
                                           received.videoTimestamps.begin() +
                                               static_cast<std::ptrdiff_t>(received.videoBeforeFirstEnd));
        EXPECT_EQ(beforeEnd.size(), afterTheEnd ? picturesA : picturesA + picturesB);
        // The media time runs on across the join: no step back, no hole of
        // more than a few pictures (25 a second) past the first file's own.
        // Within a file it follows the file's own times, which hold the
        // camera's gaps.
        ASSERT_FALSE(received.videoTimesMs.empty());
        EXPECT_EQ(received.videoTimesMs.front(), 0);
        std::set<uint32_t> seen{received.videoTimestamps.front()};
        for (size_t i = 1; i < received.videoTimesMs.size(); ++i) {
            // The first picture of the second file: the first past the first file's.
            const bool join = seen.insert(received.videoTimestamps[i]).second && seen.size() == picturesA + 1;
            const int64_t step = received.videoTimesMs[i] - received.videoTimesMs[i - 1];
            const int64_t recordedStep =
                static_cast<int64_t>(received.videoRecordedUs[i] - received.videoRecordedUs[i - 1]) / 1000;
            ASSERT_GE(step, 0) << "at " << i;
            ASSERT_LE(step, join ? audioPastPictures + 4 * 40 : recordedStep + 40)
                << "at " << i << (join ? " (the join)" : "") << ", recorded step " << recordedStep
                << " ms, the first file's audio past its pictures " << audioPastPictures << " ms";
        }
        // Both aliases were single-use: both are gone.
        EXPECT_EQ(server.post("/api/alias/list").message, "[]");

        // The access is reported for a client without notifications asked
        // for; the frames sent are not.
        ASSERT_TRUE(receiver.waitFor("RecordingAccessStop", stopsBefore + 1)) << server.output();
        EXPECT_EQ(receiver.ofType("RecordingAccessStart").size(), startsBefore + 1);
        EXPECT_EQ(jsonMember(receiver.ofType("RecordingAccessStart").back().data, "alias_name"), "\"first\"");
        EXPECT_TRUE(receiver.ofType("RecordingSent").empty());
    }
    EXPECT_TRUE(server.stop()) << server.output();
}
