// "/api/alias/add_recording" of the real kestrova_ms, driven with curl: the
// replies for good and bad bodies and the alias list afterwards.
#include "testSupport/mediaServerProcess.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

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
