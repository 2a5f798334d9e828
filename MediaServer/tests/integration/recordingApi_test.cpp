// The recording routes of the real kestrova_ms, driven with curl, recording
// the test camera; the files are read by the independent reader of the
// recorder tests and the notifications by a notification receiver.
#include "testSupport/childProcess.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/recordingBlock.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/wallClock.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Notification = NotificationReceiver::Notification;
using Reply = MediaServerProcess::Reply;
using Block = RecordingBlock;

std::string levelJson(const std::string& path, int segment, int spf = 0, int firstSegment = -1) {
    std::string text = "{\"recording_file_path\":\"" + path +
                       "\",\"recording_segment_duration\":" + std::to_string(segment) +
                       ",\"spf\":" + std::to_string(spf);
    if (firstSegment >= 0)
        text += ",\"recording_first_segment_duration\":" + std::to_string(firstSegment);
    return text + "}";
}

std::string recorderBody(const std::string& stream, const std::string& recording, const std::string& extra = "") {
    return "{\"stream_name\":\"" + stream + "\",\"recording_name\":\"" + recording + "\"" + extra + "}";
}

class RecordingApiTest : public testing::Test {
protected:
    void startAll(TestCameraOptions options = {}) {
        camera = std::make_unique<TestCamera>(options);
        ASSERT_TRUE(camera->start()) << camera->errorOutput();
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(server.start(receiver.url(), "debug", ",\"recordings_prefix\":\"" + recordings.path() + "\""));
    }

    void TearDown() override {
        if (camera) {
            EXPECT_TRUE(server.stop()) << server.output();
        }
    }

    void addStream(const std::string& name, bool keepAlive = false) {
        Reply reply =
            server.post("/api/stream/add", "{\"rtsp_url\":\"" + camera->url() + "\",\"stream_name\":\"" + name +
                                               "\",\"keep_alive\":" + (keepAlive ? "true" : "false") + "}");
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    Reply addRecording(const std::string& stream, const std::string& recording, const std::string& levels,
                       const std::string& extra = "") {
        return server.post("/api/recording/add",
                           recorderBody(stream, recording, ",\"mip_levels\":[" + levels + "]" + extra));
    }

    std::vector<Block> blocks(const std::string& recording, const std::string& type) {
        std::vector<Block> result;
        for (const auto& notification : receiver.all()) {
            if (notification.type != type)
                continue;
            Block block = parseRecordingBlock(type, notification.rawData);
            if (block.recordingName == recording)
                result.push_back(block);
        }
        return result;
    }

    bool waitForBlocks(const std::string& recording, const std::string& type, size_t count,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
        return loop.runUntil([&] { return blocks(recording, type).size() >= count; }, limit);
    }

    // Lets the loop and the stream run for a while (the prebuffer fills).
    void runFor(std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        loop.runUntil([&] { return std::chrono::steady_clock::now() >= end; }, time + std::chrono::seconds(5));
    }

    // The reader's verdict on each block's file, in order.
    rapidjson::Document readFiles(const std::vector<Block>& list) {
        std::vector<std::string> argv = {"/usr/bin/python3", rtpFileChecker()};
        // Block paths are relative to the prefix, where a leading marker
        // stands for a folder separator.
        for (const auto& block : list)
            argv.push_back(std::regex_replace(recordings.path() + "/" + block.path, std::regex("/%%/"), "/"));
        ProcessResult result = runProcess(argv);
        rapidjson::Document files;
        files.Parse(result.standardOutput.c_str());
        EXPECT_TRUE(files.IsArray() && files.Size() == list.size()) << result.standardOutput << result.standardError;
        return files;
    }

    std::string trigger(const std::string& route) {
        return server.post("/api/recording/" + route, recorderBody("cam", "trig")).message;
    }

    TempDir recordings{"kestrova_recapi"};
    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    MediaServerProcess server;
    std::unique_ptr<TestCamera> camera;
};

// A continuous recording on a full level that rotates every second and a
// sparse level of one key frame per second: every file passes the reader,
// each block is reported when it starts and ends, the sparse level at each
// frame, and removal ends with "RecordingStop".
TEST_F(RecordingApiTest, ContinuousRecordingOnFullAndSparseLevels) {
    TestCameraOptions options;
    options.gop = 10; // a key frame every 0.4 s
    startAll(options);
    addStream("cam");
    ASSERT_TRUE(receiver.waitFor("InStreamStart"));

    Reply added = addRecording(
        "cam", "rec1", levelJson("%%/cam/full/%date/%time.rtp", 1) + "," + levelJson("cam/sparse_%spf/%time.rtp", 10, 1));
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(added.message, "OK");
    EXPECT_EQ(server.post("/api/recording/get_trigger_state", recorderBody("cam", "rec1")).message, "STARTED");

    ASSERT_TRUE(waitForBlocks("rec1", "RecordingBlockCreated", 3)) << server.output();
    ASSERT_TRUE(waitForBlocks("rec1", "RecordingBlockNewFrame", 2));

    // The open blocks of both levels (a block just opened has nothing to
    // report yet); no level records 7 seconds per frame.
    Reply full;
    loop.runUntil([&] {
        full = server.post("/api/recording/info", recorderBody("cam", "rec1"));
        return full.status == 200;
    });
    ASSERT_EQ(full.status, 200) << full.body;
    EXPECT_TRUE(std::regex_match(full.message, recordingBlockShape())) << full.message;
    Block open = parseRecordingBlock("", full.message);
    EXPECT_EQ(open.spf, 0u);
    EXPECT_EQ(open.path.rfind("%%/cam/full/", 0), 0u) << open.path;
    Reply sparse = server.post("/api/recording/info", recorderBody("cam", "rec1", ",\"spf\":1"));
    ASSERT_EQ(sparse.status, 200) << sparse.body;
    EXPECT_EQ(parseRecordingBlock("", sparse.message).spf, 1u);
    EXPECT_EQ(parseRecordingBlock("", sparse.message).audioFrames, 0u);
    Reply none = server.post("/api/recording/info", recorderBody("cam", "rec1", ",\"spf\":7"));
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.message, "Recording info not found");

    Reply list = server.post("/api/recording/list");
    EXPECT_EQ(list.message,
              "[{\"stream_name\":\"cam\",\"recording_name\":\"rec1\",\"start_time\":-1,\"mip_levels\":["
              "{\"recording_file_path\":\"%%/cam/full/%date/%time.rtp\",\"recording_first_segment_duration\":1,"
              "\"recording_segment_duration\":1,\"spf\":0,\"first_frame_time\":0},"
              "{\"recording_file_path\":\"cam/sparse_%spf/%time.rtp\",\"recording_first_segment_duration\":10,"
              "\"recording_segment_duration\":10,\"spf\":1,\"first_frame_time\":0}]}]");

    Reply removed = server.post("/api/recording/remove", recorderBody("cam", "rec1"));
    EXPECT_EQ(removed.status, 200);
    ASSERT_TRUE(receiver.waitFor("RecordingStop"));
    Reply again = server.post("/api/recording/remove", recorderBody("cam", "rec1"));
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.message, "Recorder not found");
    EXPECT_EQ(server.post("/api/recording/list").message, "[]");

    // Every notification of the recording has the full form; the stop comes
    // last, after the blocks that the removal closed.
    const auto all = receiver.all();
    size_t stopAt = all.size();
    size_t lastCreated = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const auto& notification = all[i];
        if (notification.type == "RecordingStop") {
            EXPECT_EQ(notification.rawData, "{\"stream_name\":\"cam\", \"recording_name\":\"rec1\"}");
            stopAt = i;
        } else if (notification.type.rfind("RecordingBlock", 0) == 0) {
            EXPECT_TRUE(std::regex_match(notification.rawData, recordingBlockShape())) << notification.rawData;
            EXPECT_LT(i, stopAt) << notification.type << " after RecordingStop";
            if (notification.type == "RecordingBlockCreated")
                lastCreated = i;
        }
    }
    EXPECT_EQ(lastCreated + 1, stopAt);

    const std::vector<Block> created = blocks("rec1", "RecordingBlockCreated");
    const auto starts = blocks("rec1", "RecordingBlockStart");
    EXPECT_GE(starts.size(), created.size());
    rapidjson::Document files = readFiles(created);
    ASSERT_TRUE(files.IsArray());
    size_t sparseFiles = 0;
    for (rapidjson::SizeType i = 0; i < files.Size(); ++i) {
        const auto& file = files[i];
        const Block& block = created[i];
        SCOPED_TRACE(block.path);
        EXPECT_STREQ(file["error"].GetString(), "");
        EXPECT_EQ(file["version"].GetInt(), 4);
        EXPECT_EQ(file["start"].GetUint64(), block.startTime);
        EXPECT_EQ(file["size"].GetUint64(), block.bytes);
        EXPECT_TRUE(file["first_is_key"].GetBool());
        EXPECT_EQ(block.duration, block.endTime - block.startTime);
        if (block.spf == 0) {
            EXPECT_EQ(block.path.rfind("%%/cam/full/", 0), 0u);
            EXPECT_TRUE(file["sdp_audio"].GetBool());
            EXPECT_GT(file["audio_frames"].GetUint64(), 0u);
            EXPECT_GT(block.audioFrames, 0u);
        } else {
            ++sparseFiles;
            EXPECT_EQ(block.path.rfind("cam/sparse_1/", 0), 0u);
            EXPECT_FALSE(file["sdp_audio"].GetBool());
            EXPECT_EQ(file["audio_frames"].GetUint64(), 0u);
            // One key frame per stored second, each in the index.
            EXPECT_EQ(file["index"].Size(), block.videoFrames);
        }
    }
    EXPECT_GE(sparseFiles, 1u);
    EXPECT_TRUE(receiver.ofType("InStreamStop").empty());
}

// A triggered recorder waits with a prebuffer (asking the camera for key
// frames when they are far apart), records from before its start request
// and on for the postbuffer after its stop request.
TEST_F(RecordingApiTest, TriggeredRecordingHoldsPrebufferAndPostbuffer) {
    TestCameraOptions options;
    options.gop = 50; // a key frame every 2 s unless asked for one
    options.verbose = true;
    startAll(options);
    addStream("cam");
    ASSERT_TRUE(receiver.waitFor("InStreamStart"));

    Reply added = addRecording("cam", "trig", levelJson("trig/%time.rtp", 60),
                               ",\"recording_type\":\"triggered\",\"prebuffer\":2,\"postbuffer\":1");
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(trigger("get_trigger_state"), "STOPPED");
    // Stopping a waiting recorder changes nothing.
    EXPECT_EQ(trigger("stop_triggered"), "OK");
    EXPECT_EQ(trigger("get_trigger_state"), "STOPPED");
    // The waiting recorder's key-frame requests reach the camera.
    ASSERT_TRUE(camera->waitForOutput("REQUEST SET_PARAMETER", 1, std::chrono::seconds(20))) << camera->output();
    runFor(std::chrono::milliseconds(4500));
    EXPECT_TRUE(blocks("trig", "RecordingBlockStart").empty());

    EXPECT_EQ(trigger("start_triggered"), "OK");
    const int64_t started = nowUs();
    EXPECT_EQ(trigger("get_trigger_state"), "STARTED");
    ASSERT_TRUE(waitForBlocks("trig", "RecordingBlockStart", 1));
    runFor(std::chrono::seconds(2));
    const int64_t stopping = nowUs();
    EXPECT_EQ(trigger("stop_triggered"), "OK");
    // Within the postbuffer (1 s from the stop request on) the recorder is
    // stopping; a loaded machine may answer later, when it may have stopped.
    const std::string stoppingState = trigger("get_trigger_state");
    if (nowUs() - stopping < 1000000)
        EXPECT_EQ(stoppingState, "STOPPING");
    else
        EXPECT_TRUE(stoppingState == "STOPPING" || stoppingState == "STOPPED") << stoppingState;
    ASSERT_TRUE(waitForBlocks("trig", "RecordingBlockCreated", 1));
    ASSERT_TRUE(loop.runUntil([&] { return trigger("get_trigger_state") == "STOPPED"; }));

    // The file reaches at least a second and a half further than the time
    // between the two requests: the prebuffer before, the postbuffer after.
    const std::vector<Block> created = blocks("trig", "RecordingBlockCreated");
    ASSERT_EQ(created.size(), 1u);
    const Block& block = created[0];
    EXPECT_GE(block.duration, static_cast<uint64_t>(stopping - started) + 1500000u);
    rapidjson::Document files = readFiles(created);
    ASSERT_TRUE(files.IsArray());
    EXPECT_STREQ(files[0]["error"].GetString(), "");
    EXPECT_TRUE(files[0]["first_is_key"].GetBool());
    EXPECT_EQ(files[0]["size"].GetUint64(), block.bytes);
    EXPECT_TRUE(receiver.ofType("RecordingStop").empty());
}

// A reconnection closes the recorder's files without ending the recording
// and a continuation recorder goes on in new files; a stream that ends
// (the camera gone without keep-alive, or removed) ends its recordings.
TEST_F(RecordingApiTest, RecordingsGoOnAcrossAReconnectionAndEndWithTheirStream) {
    TestCameraOptions options;
    options.gop = 10;
    startAll(options);
    addStream("kept", true);
    addStream("plain");
    ASSERT_TRUE(receiver.waitFor("InStreamStart", 2));
    ASSERT_EQ(addRecording("kept", "k", levelJson("kept/%time.rtp", 30)).status, 200);
    ASSERT_EQ(addRecording("plain", "p", levelJson("plain/%time.rtp", 30)).status, 200);
    ASSERT_TRUE(waitForBlocks("k", "RecordingBlockStart", 1));
    ASSERT_TRUE(waitForBlocks("p", "RecordingBlockStart", 1));
    runFor(std::chrono::seconds(1));

    const int port = camera->port();
    camera->stop();
    ASSERT_TRUE(camera->start(port)) << camera->errorOutput();

    // The plain stream ends at once with its recording.
    ASSERT_TRUE(loop.runUntil([&] { return receiver.ofType("RecordingStop").size() >= 1; }));
    EXPECT_EQ(receiver.ofType("RecordingStop")[0].rawData, "{\"stream_name\":\"plain\", \"recording_name\":\"p\"}");
    ASSERT_EQ(blocks("p", "RecordingBlockCreated").size(), 1u);
    // The kept one closes its file when it reconnects and opens the next
    // one once the camera sends again, after what the first one holds.
    ASSERT_TRUE(waitForBlocks("k", "RecordingBlockCreated", 1));
    ASSERT_TRUE(waitForBlocks("k", "RecordingBlockStart", 2));
    const Block first = blocks("k", "RecordingBlockCreated")[0];
    const Block next = blocks("k", "RecordingBlockStart")[1];
    EXPECT_NE(next.path, first.path);
    EXPECT_GT(next.startTime, first.endTime);
    EXPECT_EQ(receiver.ofType("RecordingStop").size(), 1u);
    EXPECT_EQ(server.post("/api/recording/get_trigger_state", recorderBody("kept", "k")).status, 200);
    EXPECT_NE(server.post("/api/recording/list").message.find("\"recording_name\":\"k\""), std::string::npos);
    runFor(std::chrono::seconds(1));

    // Removal of the stream: its stop first, then the recording's end.
    EXPECT_EQ(server.post("/api/stream/remove", "{\"stream_name\":\"kept\"}").status, 200);
    ASSERT_TRUE(loop.runUntil([&] { return receiver.ofType("RecordingStop").size() >= 2; }));
    const auto all = receiver.all();
    std::vector<std::string> kinds;
    for (const auto& notification : all) {
        if (notification.rawData.find("\"stream_name\":\"kept\"") != std::string::npos)
            kinds.push_back(notification.type);
    }
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(kinds.end() - 3, kinds.end()),
              (std::vector<std::string>{"InStreamStop", "RecordingBlockCreated", "RecordingStop"}));
    const std::vector<Block> created = blocks("k", "RecordingBlockCreated");
    ASSERT_EQ(created.size(), 2u);
    rapidjson::Document files = readFiles(created);
    ASSERT_TRUE(files.IsArray());
    for (rapidjson::SizeType i = 0; i < files.Size(); ++i) {
        EXPECT_STREQ(files[i]["error"].GetString(), "");
        EXPECT_EQ(files[i]["start"].GetUint64(), created[i].startTime);
        // The continuation starts a new chain of files.
        EXPECT_EQ(files[i]["previous"].GetUint64(), 0u);
    }
    EXPECT_EQ(server.post("/api/recording/list").message, "[]");
}

// The refusals of the routes, each with its status and text; nothing is
// attached by a refused request.
TEST_F(RecordingApiTest, RefusedRequestsAndTheirReplies) {
    startAll();
    addStream("cam");
    addStream("cam2");
    const std::string good = levelJson("ok/%time.rtp", 10);
    ASSERT_EQ(addRecording("cam", "rec", good).status, 200);
    // Another stream may use the same recording name.
    EXPECT_EQ(addRecording("cam2", "rec", good).status, 200);

    const std::string invalid = "Missing attribute, invalid type or JSON parse error";
    struct Case {
        const char* what;
        std::string route;
        std::string body;
        int status;
        std::string message; // a prefix of the reply's message
    };
    const std::vector<Case> cases = {
        {"unknown stream on add", "add", recorderBody("nope", "r", ",\"mip_levels\":[" + good + "]"), 400,
         "Stream not found"},
        {"duplicate recorder", "add", recorderBody("cam", "rec", ",\"mip_levels\":[" + good + "]"), 409,
         "Recorder already exists"},
        {"empty level list", "add", recorderBody("cam", "r", ",\"mip_levels\":[]"), 400,
         "Mip levels have to be specified"},
        {"levels without segment duration", "add",
         recorderBody("cam", "r",
                      ",\"mip_levels\":[{\"recording_file_path\":\"a.rtp\"},"
                      "{\"recording_file_path\":\"b.rtp\",\"recording_segment_duration\":\"10\"},7]"),
         400, "Mip levels have to be specified"},
        {"path above the prefix", "add", recorderBody("cam", "r", ",\"mip_levels\":[" + levelJson("../x.rtp", 10) + "]"),
         400, "Invalid path: "},
        {"marker path above the prefix", "add",
         recorderBody("cam", "r", ",\"mip_levels\":[" + good + "," + levelJson("%%/a/../../../etc/%time.rtp", 10) + "]"),
         400, "Invalid path: "},
        {"segment duration 0", "add", recorderBody("cam", "r", ",\"mip_levels\":[" + levelJson("a.rtp", 0) + "]"), 400,
         "Invalid mip level a.rtp: segment_duration must be above 0"},
        {"negative segment duration", "add", recorderBody("cam", "r", ",\"mip_levels\":[" + levelJson("a.rtp", -5) + "]"),
         400, "Invalid mip level a.rtp: segment_duration must be above 0"},
        {"segment duration beyond 32 bits", "add",
         recorderBody("cam", "r",
                      ",\"mip_levels\":[{\"recording_file_path\":\"a.rtp\","
                      "\"recording_segment_duration\":4294967306}]"),
         400, "Invalid mip level a.rtp: segment_duration is too large"},
        {"negative spf", "add",
         recorderBody("cam", "r", ",\"mip_levels\":[" + levelJson("a.rtp", 5, 0, 0) + "," + levelJson("b.rtp", 5, -1) + "]"),
         400, "Invalid mip level b.rtp: spf must not be negative"},
        {"negative prebuffer", "add", recorderBody("cam", "r", ",\"mip_levels\":[" + good + "],\"prebuffer\":-1"), 400,
         "prebuffer must not be negative"},
        {"negative postbuffer", "add", recorderBody("cam", "r", ",\"mip_levels\":[" + good + "],\"postbuffer\":-3"),
         400, "postbuffer must not be negative"},
        {"postbuffer beyond 32 bits", "add",
         recorderBody("cam", "r", ",\"mip_levels\":[" + good + "],\"postbuffer\":4294967296"), 400,
         "postbuffer is too large"},
        {"negative start time", "add", recorderBody("cam", "r", ",\"mip_levels\":[" + good + "],\"start_time\":-2"),
         400, "start_time must not be negative"},
        {"mip levels not an array", "add", recorderBody("cam", "r", ",\"mip_levels\":{}"), 400, invalid},
        {"empty recording name", "add", recorderBody("cam", "", ",\"mip_levels\":[" + good + "]"), 400, invalid},
        {"not JSON", "add", "{\"stream_name\":", 400, invalid},
        {"unknown stream on remove", "remove", recorderBody("nope", "rec"), 404, "Stream not found"},
        {"unknown recorder", "remove", recorderBody("cam", "nope"), 404, "Recorder not found"},
        {"remove without recording name", "remove", "{\"stream_name\":\"cam\"}", 400, invalid},
        {"state of unknown recorder", "get_trigger_state", recorderBody("cam", "nope"), 404, "Recorder not found"},
        {"start of unknown stream", "start_triggered", recorderBody("nope", "rec"), 404, "Stream not found"},
        {"stop of unknown recorder", "stop_triggered", recorderBody("cam", "nope"), 404, "Recorder not found"},
        {"drop without time", "drop_miplevels", recorderBody("cam", "rec"), 400, invalid},
        {"drop with negative time", "drop_miplevels", recorderBody("cam", "rec", ",\"min_miplevel_time\":-1"), 400,
         "min_miplevel_time must not be negative"},
        {"info of unknown stream", "info", recorderBody("nope", "rec"), 404, "Stream not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = server.post("/api/recording/" + c.route, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.message.rfind(c.message, 0), 0u) << reply.message;
    }

    // The accepted variants: "triggered" in another case is continuous, the
    // first segment defaults to the segment duration, a path that climbs
    // back into the prefix stays inside, a 0 drop time drops nothing.
    EXPECT_EQ(addRecording("cam", "upper", levelJson("x/../u/%time.rtp", 4), ",\"recording_type\":\"Triggered\"").status,
              200);
    EXPECT_EQ(server.post("/api/recording/get_trigger_state", recorderBody("cam", "upper")).message, "STARTED");
    EXPECT_EQ(
        server.post("/api/recording/drop_miplevels", recorderBody("cam", "upper", ",\"min_miplevel_time\":0")).message,
        "OK");
    const std::string list = server.post("/api/recording/list").message;
    EXPECT_NE(list.find("{\"stream_name\":\"cam\",\"recording_name\":\"upper\",\"start_time\":-1,\"mip_levels\":["
                        "{\"recording_file_path\":\"x/../u/%time.rtp\",\"recording_first_segment_duration\":4,"
                        "\"recording_segment_duration\":4,\"spf\":0,\"first_frame_time\":0}]}"),
              std::string::npos)
        << list;
    rapidjson::Document recorders;
    recorders.Parse(list.c_str());
    ASSERT_TRUE(recorders.IsArray()) << list;
    EXPECT_EQ(recorders.Size(), 3u);

    // A level whose file cannot be opened (its folder is a file) is
    // reported and dropped; the stream and its other recorders go on.
    recordings.writeFile("blocker", "not a folder");
    ASSERT_EQ(addRecording("cam", "blocked", levelJson("blocker/%time.rtp", 10)).status, 200);
    ASSERT_TRUE(loop.runUntil([&] { return server.output().find("recorder - open file error") != std::string::npos; }))
        << server.output();
    EXPECT_TRUE(waitForBlocks("rec", "RecordingBlockStart", 2));
    EXPECT_NE(server.post("/api/stream/list").message.find("\"stream_name\":\"cam\""), std::string::npos);
    EXPECT_EQ(server.post("/api/recording/get_trigger_state", recorderBody("cam", "blocked")).status, 200);
    EXPECT_TRUE(receiver.ofType("InStreamStop").empty());
}

} // namespace
