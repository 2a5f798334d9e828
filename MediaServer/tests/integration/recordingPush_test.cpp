// Clip uploads: an MP4 clip (H.264 without B-frames, AAC) is pushed over
// RTSP/TCP into a recording-push alias of the real kestrova_ms, by ffmpeg
// and by GStreamer's rtspclientsink. The push becomes a recording reported
// in notifications, described by the recording information route while it
// runs, and its files pass the independent reader of the recorder tests.
#include "testSupport/childProcess.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/recordingBlock.h"
#include "testSupport/tempDir.h"
#include "testSupport/testClip.h"
#include "testSupport/testEventLoop.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using Reply = MediaServerProcess::Reply;
using Block = RecordingBlock;

// The pushers: each gets the clip and the alias URL.
struct Pusher {
    const char* name;
    std::function<std::vector<std::string>(const std::string& clip, const std::string& url)> argv;
};

void PrintTo(const Pusher& pusher, std::ostream* out) {
    *out << pusher.name;
}

std::vector<std::string> ffmpegPush(const std::string& clip, const std::string& url) {
    return {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "rtsp",
            "-rtsp_transport", "tcp",      url};
}

// rtspclientsink's own choice for AAC is MP4A-LATM; cameras and ffmpeg send
// mpeg4-generic, so the script sets that payloader on the audio pad.
std::vector<std::string> gstreamerPush(const std::string& clip, const std::string& url) {
    return {"/usr/bin/python3", std::string(KESTROVA_TEST_TOOLS_DIR) + "/gstRtspPush.py", clip, url};
}

class RecordingPushTest : public testing::TestWithParam<Pusher> {
protected:
    void SetUp() override {
        ProcessResult made = makeTestClip(clip, 3, 440);
        ASSERT_EQ(made.exitStatus, 0) << made.standardError;
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(server.start(receiver.url(), "debug", ",\"recordings_prefix\":\"" + recordings.path() + "\""));
        started = true;
    }

    void TearDown() override {
        if (started) {
            EXPECT_TRUE(server.stop()) << server.output();
        }
    }

    std::string url(const std::string& alias) const {
        return "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/" + alias;
    }

    std::vector<Block> blocks(const std::string& type = "") {
        std::vector<Block> result;
        for (const auto& notification : receiver.all()) {
            if (notification.type.rfind("RecordingBlock", 0) != 0 || (!type.empty() && notification.type != type))
                continue;
            Block block = parseRecordingBlock(notification.type, notification.rawData);
            if (block.recordingName == recording)
                result.push_back(block);
        }
        return result;
    }

    rapidjson::Document readFiles(const std::vector<Block>& list) {
        std::vector<std::string> argv = {"/usr/bin/python3", rtpFileChecker()};
        // Block paths are relative to the prefix; a leading marker stands
        // for a folder separator.
        for (const auto& block : list)
            argv.push_back(std::regex_replace(recordings.path() + "/" + block.path, std::regex("/%%/"), "/"));
        ProcessResult result = runProcess(argv);
        rapidjson::Document files;
        files.Parse(result.standardOutput.c_str());
        EXPECT_TRUE(files.IsArray() && files.Size() == list.size()) << result.standardOutput << result.standardError;
        return files;
    }

    TempDir recordings{"kestrova_recpush"};
    TempDir scratch{"kestrova_recpush_clip"};
    const std::string clip = scratch.file("clip.mp4");
    const std::string stream = "upload_stream";
    const std::string recording = "upload_clip_test";
    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    MediaServerProcess server;
    bool started = false;
};

// The push is recorded on a full level and on a sparse level of one frame
// per second: the blocks are reported from start to end, the sparse level
// frame by frame, the stop last; the information route describes the open
// block during the push; the files pass the reader with the clip's frames.
TEST_P(RecordingPushTest, PushedClipBecomesARecording) {
    const std::string levels =
        "[{\"recording_file_path\":\"%%/push/full/%time.rtp\",\"recording_segment_duration\":60},"
        "{\"recording_file_path\":\"push/sparse_%spf/%time.rtp\","
        "\"recording_segment_duration\":60,\"spf\":1}]";
    Reply added =
        server.post("/api/alias/add_recording_push", "{\"alias_name\":\"clip\",\"timeout\":30,\"recording_name\":\"" +
                                                         recording + "\",\"stream_name\":\"" + stream +
                                                         "\",\"mip_levels\":" + levels + ",\"user_id\":\"u1\"}");
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(added.message, "OK");
    EXPECT_EQ(server.post("/api/alias/list").message,
              "[{\"type\":\"recording_push\",\"alias_name\":\"clip\",\"timeout\":30,\"persistent\":false,"
              "\"stream_name\":\"" +
                  stream + "\"}]");

    ChildProcess pusher;
    ASSERT_TRUE(pusher.start(GetParam().argv(clip, url("clip"))));

    // While the clip plays in, the open block of the full level is there.
    Reply info;
    ASSERT_TRUE(loop.runUntil(
        [&] {
            info = server.post("/api/recording/info",
                               "{\"stream_name\":\"" + stream + "\",\"recording_name\":\"" + recording + "\"}");
            return info.status == 200 || pusher.waitForExit(std::chrono::milliseconds(0));
        },
        std::chrono::seconds(20)))
        << pusher.standardError() << server.output();
    ASSERT_EQ(info.status, 200) << info.body << pusher.standardError() << server.output();
    EXPECT_TRUE(std::regex_match(info.message, recordingBlockShape())) << info.message;
    const Block open = parseRecordingBlock("", info.message);
    EXPECT_EQ(open.streamName, stream);
    EXPECT_EQ(open.path.rfind("%%/push/full/", 0), 0u) << open.path;
    EXPECT_EQ(open.spf, 0u);
    EXPECT_NE(open.sdp.find("H264"), std::string::npos) << open.sdp;
    EXPECT_NE(open.sdp.find("MPEG4-GENERIC"), std::string::npos) << open.sdp;
    // The alias went with its first use.
    EXPECT_EQ(server.post("/api/alias/list").message, "[]");

    ASSERT_TRUE(pusher.waitForExit(std::chrono::seconds(30))) << pusher.standardError() << server.output();
    EXPECT_EQ(pusher.exitStatus(), 0) << pusher.standardError();
    ASSERT_TRUE(receiver.waitFor("RecordingStop")) << server.output();
    // The stream went with the push.
    EXPECT_EQ(server.post("/api/recording/list").message, "[]");

    // Order: each level's block starts before it ends, the sparse level's
    // frames come between, the stop comes right after the last block.
    const auto all = receiver.all();
    std::vector<std::string> kinds;
    for (const auto& notification : all) {
        if (notification.type == "RecordingStop") {
            EXPECT_EQ(notification.rawData,
                      "{\"stream_name\":\"" + stream + "\", \"recording_name\":\"" + recording + "\"}");
            kinds.push_back(notification.type);
        } else if (notification.type.rfind("RecordingBlock", 0) == 0) {
            EXPECT_TRUE(std::regex_match(notification.rawData, recordingBlockShape())) << notification.rawData;
            if (parseRecordingBlock(notification.type, notification.rawData).recordingName == recording)
                kinds.push_back(notification.type);
        }
    }
    ASSERT_GE(kinds.size(), 5u);
    EXPECT_EQ(kinds.back(), "RecordingStop");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "RecordingStop"), 1);
    EXPECT_EQ(kinds[kinds.size() - 2], "RecordingBlockCreated");

    const std::vector<Block> list = blocks();
    for (const unsigned spf : {0u, 1u}) {
        SCOPED_TRACE("spf " + std::to_string(spf));
        std::vector<const Block*> level;
        for (const auto& block : list) {
            EXPECT_EQ(block.streamName, stream);
            if (block.spf == spf)
                level.push_back(&block);
        }
        ASSERT_GE(level.size(), 2u);
        EXPECT_EQ(level.front()->type, "RecordingBlockStart");
        EXPECT_EQ(level.front()->startTime, level.front()->endTime);
        EXPECT_EQ(level.back()->type, "RecordingBlockCreated");
        // One file per level for a clip shorter than a segment.
        EXPECT_EQ(
            std::count_if(level.begin(), level.end(), [](const Block* b) { return b->type == "RecordingBlockStart"; }),
            1);
        EXPECT_EQ(std::count_if(level.begin(), level.end(),
                                [](const Block* b) { return b->type == "RecordingBlockCreated"; }),
                  1);
        size_t newFrames = 0;
        uint64_t lastEnd = 0;
        for (const Block* block : level) {
            EXPECT_EQ(block->path, level.front()->path);
            EXPECT_EQ(block->startTime, level.front()->startTime);
            EXPECT_EQ(block->duration, block->endTime - block->startTime);
            EXPECT_GE(block->endTime, lastEnd);
            lastEnd = block->endTime;
            if (block->type == "RecordingBlockNewFrame")
                ++newFrames;
        }
        if (spf == 0) {
            EXPECT_EQ(newFrames, 0u);
        } else {
            // Frames at 0, 1 and 2 s of the clip, reported as written.
            EXPECT_GE(newFrames, 2u);
            EXPECT_EQ(level.front()->path.rfind("push/sparse_1/", 0), 0u) << level.front()->path;
        }
    }

    const std::vector<Block> created = blocks("RecordingBlockCreated");
    ASSERT_EQ(created.size(), 2u);
    rapidjson::Document files = readFiles(created);
    ASSERT_TRUE(files.IsArray());
    for (rapidjson::SizeType i = 0; i < files.Size(); ++i) {
        const auto& file = files[i];
        const Block& block = created[i];
        SCOPED_TRACE(block.path);
        EXPECT_STREQ(file["error"].GetString(), "");
        EXPECT_EQ(file["start"].GetUint64(), block.startTime);
        EXPECT_EQ(file["size"].GetUint64(), block.bytes);
        EXPECT_TRUE(file["first_is_key"].GetBool());
        if (block.spf == 0) {
            // The whole clip: 75 pictures, 3 key frames, about 3 s of sound
            // (access units of 1024 samples at 48 kHz).
            EXPECT_TRUE(file["sdp_audio"].GetBool());
            EXPECT_GE(block.videoFrames, 70u);
            EXPECT_LE(block.videoFrames, 76u);
            EXPECT_GE(file["index"].Size(), 3u);
            EXPECT_GT(file["audio_frames"].GetUint64(), 0u);
            EXPECT_GE(block.audioFrames, 120u);
            EXPECT_GE(block.duration, 2500000u);
        } else {
            // One key frame per second, each in the index, no sound.
            EXPECT_FALSE(file["sdp_audio"].GetBool());
            EXPECT_EQ(file["audio_frames"].GetUint64(), 0u);
            EXPECT_EQ(block.audioFrames, 0u);
            EXPECT_GE(block.videoFrames, 2u);
            EXPECT_LE(block.videoFrames, 4u);
            EXPECT_EQ(file["index"].Size(), block.videoFrames);
        }
    }
    EXPECT_TRUE(receiver.ofType("INVALID").empty());
}

INSTANTIATE_TEST_SUITE_P(Pushers, RecordingPushTest,
                         testing::Values(Pusher{"ffmpeg", ffmpegPush}, Pusher{"gstreamer", gstreamerPush}),
                         [](const testing::TestParamInfo<Pusher>& info) { return std::string(info.param.name); });

} // namespace
