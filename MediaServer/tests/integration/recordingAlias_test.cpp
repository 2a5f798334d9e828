// "/api/alias/add_recording" of the real kestrova_ms, driven with curl: the
// replies for good and bad bodies and the alias list afterwards; a recording
// alias played over the WebSocket stream push.
#include "testSupport/childProcess.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Reply = MediaServerProcess::Reply;

} // namespace

TEST(RecordingAliasApi, AddRecordingRepliesAndRefusals) {
    TempDir recordings{"kestrova_recalias"};
    MediaServerProcess server;
    ASSERT_TRUE(server.start("", "debug", ",\"recordings_prefix\":\"" + recordings.path() + "\""));

    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string message;
    };
    const std::string invalid = "Missing attribute, invalid type or JSON parse error";
    const std::vector<Case> cases = {
        {"files and a camera, defaults",
         "{\"alias_name\":\"clip\",\"recording_list\":[{\"recording_file_path\":\"a/%date/one.rtp\","
         "\"trim_start_time\":1000000},7,{\"rtsp_url\":\"rtsp://127.0.0.1:1/x\",\"protocol\":\"rtsp\"}]}",
         200, ""},
        {"all options, speeds below the minimum",
         "{\"alias_name\":\"fast\",\"timeout\":0,\"persistent\":true,\"realtime\":true,\"realtime_speed\":0,"
         "\"speed\":-3,\"spf\":-1,\"send_notification\":true,\"access_notification_user_data\":\"u\\\"d\","
         "\"recording_list\":[]}",
         200, ""},
        {"same name again", "{\"alias_name\":\"clip\",\"recording_list\":[]}", 409, "Alias clip already exists"},
        {"path outside the prefix",
         "{\"alias_name\":\"out\",\"recording_list\":[{\"recording_file_path\":\"../../etc/passwd\"}]}", 400,
         "Invalid path: " + recordings.path() +
             "/../../etc/passwd, err: Path doesn't start with recordings prefix, path: /etc/passwd"},
        {"item without source", "{\"alias_name\":\"none\",\"recording_list\":[{\"trim_start_time\":1}]}", 400,
         "Missing or invalid type of attribute recording_file_path or rtsp_url"},
        {"list not an array", "{\"alias_name\":\"x\",\"recording_list\":{}}", 400, invalid},
        {"no name", "{\"recording_list\":[]}", 400, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = server.post("/api/alias/add_recording", c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.message, c.message);
    }
    EXPECT_EQ(server.post("/api/alias/list").message,
              "[{\"type\":\"recording\",\"alias_name\":\"clip\",\"timeout\":30,\"persistent\":false},"
              "{\"type\":\"recording\",\"alias_name\":\"fast\",\"timeout\":0,\"persistent\":true}]");
    EXPECT_TRUE(server.stop()) << server.output();
}

// The WebSocket stream push plays a recording alias like an RTSP player does:
// descriptions first, then video from time 0, and the access is reported.
TEST(RecordingAliasWsPush, RecordingAliasStreamsOverWebSocket) {
    TempDir recordings{"kestrova_recaliasws"};
    TestCamera camera;
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    ASSERT_TRUE(receiver.start());
    MediaServerProcess server;
    ASSERT_TRUE(server.start(receiver.url(), "debug", ",\"recordings_prefix\":\"" + recordings.path() + "\""));

    ASSERT_EQ(server.post("/api/stream/add", "{\"rtsp_url\":\"" + camera.url() +
                                                 "\",\"stream_name\":\"cam\",\"keep_alive\":false}")
                  .status,
              200);
    ASSERT_EQ(server.post("/api/recording/add",
                          "{\"stream_name\":\"cam\",\"recording_name\":\"rec\",\"mip_levels\":["
                          "{\"recording_file_path\":\"cam/one.rtp\",\"recording_segment_duration\":3600}]}")
                  .status,
              200);
    ASSERT_TRUE(receiver.waitFor("RecordingBlockStart", 1, std::chrono::seconds(30))) << server.output();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    loop.runUntil([&] { return std::chrono::steady_clock::now() >= end; });
    ASSERT_EQ(server.post("/api/recording/remove", "{\"stream_name\":\"cam\",\"recording_name\":\"rec\"}").status,
              200);
    ASSERT_TRUE(receiver.waitFor("RecordingStop"));

    Reply alias = server.post("/api/alias/add_recording",
                              "{\"alias_name\":\"clip\",\"send_notification\":true,\"recording_list\":["
                              "{\"recording_file_path\":\"cam/one.rtp\"}]}");
    ASSERT_EQ(alias.status, 200) << alias.body;

    const ProcessResult result =
        runProcess({"/usr/bin/python3", std::string(KESTROVA_TEST_TOOLS_DIR) + "/wsStreamClient.py",
                    "ws://127.0.0.1:" + std::to_string(server.rtspPort()) + "/", "rtp", "--seconds", "3", "--send",
                    "{\"type\":\"ALIAS_NAME\",\"data\":\"clip\"}"},
                   std::chrono::seconds(25));
    ASSERT_TRUE(result.finished) << result.standardError;
    std::vector<std::string> tags;
    std::vector<std::string> firstMessage;
    std::istringstream in(result.standardOutput);
    std::string row;
    size_t videoMessages = 0;
    while (std::getline(in, row)) {
        std::istringstream words(row);
        std::string tag;
        words >> tag;
        tags.push_back(tag);
        if (tag != "MSG")
            continue;
        std::vector<std::string> fields;
        std::string word;
        while (words >> word)
            fields.push_back(word);
        videoMessages += !fields.empty() && fields[0] == "1" ? 1 : 0;
        if (firstMessage.empty())
            firstMessage = fields;
    }
    ASSERT_GE(tags.size(), 4u) << result.standardOutput << server.output();
    EXPECT_EQ(tags[0], "OPEN");
    EXPECT_EQ(tags[1], "META");
    EXPECT_EQ(tags[2], "SDP");
    ASSERT_EQ(tags[3], "MSG");
    ASSERT_GE(firstMessage.size(), 3u);
    EXPECT_EQ(firstMessage[0], "1") << "the first media message is video";
    EXPECT_EQ(firstMessage[2], "0") << "the first video time is 0";
    EXPECT_GT(videoMessages, 10u) << result.standardOutput;
    EXPECT_TRUE(receiver.waitFor("RecordingAccessStart")) << server.output();
    EXPECT_TRUE(server.stop()) << server.output();
}
