// The stream routes of the real kestrova_ms, driven with curl, pulling from
// the test camera.
#include "testSupport/freePort.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/testCamera.h"
#include "utils/base64.h"
#include "testSupport/apiEnvelope.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Reply = MediaServerProcess::Reply;

// The counters of one info reply. `valid` stays false for a reply that is not a 200 of the
// expected shape, and the zeros then mean "not known", so conditions test `valid` first.
struct StreamInfo {
    bool valid = false;
    uint64_t receivedBytes = 0;
    uint64_t sentBytes = 0;
    uint64_t keyframes = 0;
    uint64_t video = 0;
    uint64_t audio = 0;
    uint64_t restarts = 0;
    uint64_t lastRestart = 0;
};

// The keys in their order, every value an unsigned number.
const std::regex infoShape("\\{\"status\": 200, \"message\": \\{\"received_bytes\":([0-9]+),\"sent_bytes\":([0-9]+),"
                           "\"keyframe_count\":([0-9]+),\"video_frame_count\":([0-9]+),\"audio_frame_count\":([0-9]+),"
                           "\"video_rtcp_count\":[0-9]+,\"audio_rtcp_count\":[0-9]+,\"restart_count\":([0-9]+),"
                           "\"last_restart_time\":([0-9]+)\\}\\}\n");

StreamInfo parseInfo(const Reply& reply) {
    StreamInfo info;
    std::smatch match;
    // The match covers the whole body with its final line feed, so a missing, added or reordered
    // key makes the result invalid.
    if (reply.status != 200 || !std::regex_match(reply.body, match, infoShape))
        return info;
    info.valid = true;
    info.receivedBytes = std::stoull(match[1]);
    info.sentBytes = std::stoull(match[2]);
    info.keyframes = std::stoull(match[3]);
    info.video = std::stoull(match[4]);
    info.audio = std::stoull(match[5]);
    // The two RTCP counts are matched without a group, so the restart count follows the audio
    // count directly as group 6.
    info.restarts = std::stoull(match[6]);
    info.lastRestart = std::stoull(match[7]);
    return info;
}

class StreamApiTest : public testing::Test {
protected:
    // The name is put into the JSON text without escaping, so it must not contain quotes or
    // backslashes.
    StreamInfo info(const std::string& name) {
        return parseInfo(server.post("/api/stream/info", "{\"stream_name\":\"" + name + "\"}"));
    }

    // Polls the stream's counters until the condition holds (a safety limit,
    // not a timing check).
    template <typename Condition> StreamInfo infoWhen(const std::string& name, Condition condition) {
        // The first reading is taken at once, later ones 100 ms apart. When the 20 seconds run
        // out, the last reading is returned although the condition does not hold, so callers have
        // to check the values again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        StreamInfo current = info(name);
        while (!condition(current) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            current = info(name);
        }
        return current;
    }

    // Each test starts it for itself, so a test with a camera can bring the camera up first.
    MediaServerProcess server;
};

TEST_F(StreamApiTest, AddInfoListAndRemoveAStreamOfTheCamera) {
    TestCameraOptions options;
    options.auth = "digest";
    options.user = "viewer";
    options.password = "Pa55-secret";
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    ASSERT_TRUE(server.start());
    const std::string url = camera.url(true);

    Reply added =
        server.post("/api/stream/add",
                    "{\"rtsp_url\":\"" + url + "\",\"stream_name\":\"cam1\",\"keep_alive\":true,\"user_id\":\"u7\"}");
    EXPECT_EQ(added.status, 200);
    EXPECT_EQ(added.body, apiEnvelope(200, "OK"));
    // Another type than bool leaves keep-alive off; the transport options are
    // taken as given, a wrongly typed port keeps its default.
    Reply second = server.post("/api/stream/add", "{\"rtsp_url\":\"" + url +
                                                      "\",\"stream_name\":\"cam2\",\"keep_alive\":\"true\","
                                                      "\"protocol\":\"http\",\"proxy_port\":\"8080\"}");
    EXPECT_EQ(second.status, 200) << second.body;

    // The counters grow while the camera sends.
    // The first key frame may still be on its way when the first packets
    // are counted.
    StreamInfo first = infoWhen(
        "cam1", [](const StreamInfo& i) { return i.valid && i.video > 0 && i.audio > 0 && i.keyframes > 0; });
    // infoWhen may have returned at its time limit, so what its condition asked for is asserted
    // again here and below.
    ASSERT_TRUE(first.valid);
    EXPECT_GT(first.video, 0u);
    EXPECT_GE(first.keyframes, 1u);
    EXPECT_GT(first.sentBytes, 0u);
    EXPECT_EQ(first.restarts, 0u);
    // The bound has 16 digits: a present-day Unix time in seconds (10 digits) or milliseconds (13
    // digits) would fall short of it.
    EXPECT_GT(first.lastRestart, 1600000000000000u);
    // All three counters must pass the first reading in the same reply; growth of the video alone
    // is not enough.
    StreamInfo later = infoWhen("cam1", [&](const StreamInfo& i) {
        return i.valid && i.video > first.video && i.audio > first.audio && i.receivedBytes > first.receivedBytes;
    });
    EXPECT_GT(later.video, first.video);
    EXPECT_GT(later.audio, first.audio);
    EXPECT_GT(later.receivedBytes, first.receivedBytes);
    // An unchanged stamp shows that the growth came from one unbroken connection and not from a
    // restart in between.
    EXPECT_EQ(later.lastRestart, first.lastRestart);
    // The second stream pulls from the same camera at the same time, with "http" as its protocol;
    // a first video frame is enough to show that it works.
    StreamInfo tunnelled = infoWhen("cam2", [](const StreamInfo& i) { return i.valid && i.video > 0; });
    EXPECT_GT(tunnelled.video, 0u);

    Reply list = server.post("/api/stream/list");
    EXPECT_EQ(list.status, 200);
    rapidjson::Document streams;
    streams.Parse(list.message.c_str());
    ASSERT_TRUE(streams.IsArray()) << list.body;
    ASSERT_EQ(streams.Size(), 2u) << list.body;
    // The proxy port is 80 for both streams: cam1 gave none, and the "8080" given for cam2 was a
    // string and so was not used. The pattern accepts either name in either place, which is why
    // the names are checked one by one below.
    const std::string listShape = "\\{\"rtsp_url\":\"[^\"]+\",\"stream_name\":\"cam[12]\",\"protocol\":\"[a-z]+\","
                                  "\"proxy_address\":\"\",\"proxy_port\":80,\"keep_alive\":(true|false)\\}";
    EXPECT_TRUE(std::regex_match(
        list.body, std::regex("\\{\"status\": 200, \"message\": \\[" + listShape + "," + listShape + "\\]\\}\n")))
        << list.body;
    // The list is expected in the order of adding, cam1 before cam2, and with the URL exactly as
    // it was sent.
    EXPECT_EQ(std::string(streams[0]["rtsp_url"].GetString()), url);
    EXPECT_EQ(std::string(streams[0]["stream_name"].GetString()), "cam1");
    EXPECT_EQ(std::string(streams[0]["protocol"].GetString()), "rtsp");
    EXPECT_TRUE(streams[0]["keep_alive"].GetBool());
    EXPECT_EQ(std::string(streams[1]["stream_name"].GetString()), "cam2");
    EXPECT_EQ(std::string(streams[1]["protocol"].GetString()), "http");
    EXPECT_FALSE(streams[1]["keep_alive"].GetBool());

    // A failed request is logged with the body, its credentials left out.
    Reply duplicate = server.post("/api/stream/add", "{\"rtsp_url\":\"" + url + "\",\"stream_name\":\"cam1\"}");
    EXPECT_EQ(duplicate.status, 409);
    EXPECT_EQ(duplicate.body, apiEnvelope(409, "Stream name already exists"));

    // This removal also shows that the refused duplicate left the first cam1 in place.
    EXPECT_EQ(server.post("/api/stream/remove", "{\"stream_name\":\"cam1\"}").body, apiEnvelope(200, "OK"));
    EXPECT_EQ(server.post("/api/stream/info", "{\"stream_name\":\"cam1\"}").body, apiEnvelope(404, "Stream not found"));
    list = server.post("/api/stream/list");
    // Parsing again replaces the old content of the document, so no value taken from the first
    // list may be used after this.
    streams.Parse(list.message.c_str());
    ASSERT_TRUE(streams.IsArray());
    ASSERT_EQ(streams.Size(), 1u);
    EXPECT_EQ(std::string(streams[0]["stream_name"].GetString()), "cam2");
    EXPECT_EQ(server.post("/api/stream/remove", "{\"stream_name\":\"cam2\"}").status, 200);
    EXPECT_EQ(server.post("/api/stream/list").body, "{\"status\": 200, \"message\": []}\n");

    EXPECT_TRUE(server.stop());
    // Read after the stop, so that the searches below cover the log up to the end of the run.
    const std::string& out = server.output();
    // Shows that the failed request is in the log at all; without it the two searches for
    // credentials would pass on an empty log.
    EXPECT_NE(out.find("HttpApi - request: /api/stream/add data: "), std::string::npos) << out;
    EXPECT_EQ(out.find(options.password), std::string::npos) << out;
    // The user and password joined by a colon and encoded in base64 are what a Basic authorization
    // header carries, so that form is searched for besides the plain password.
    EXPECT_EQ(out.find(base64Encode(options.user + ":" + options.password)), std::string::npos) << out;
}

TEST_F(StreamApiTest, BadRequestsAndAuthorizationGetTheirErrorReplies) {
    ASSERT_TRUE(server.start());
    // A keep-alive stream of a source that is not there stays registered.
    const std::string absent = "rtsp://127.0.0.1:" + std::to_string(findFreeTcpPort()) + "/live";
    // This stream serves three later checks: the name conflict in the table, the list that must
    // hold one entry, and the removal at the end.
    ASSERT_EQ(server
                  .post("/api/stream/add", "{\"rtsp_url\":\"" + absent +
                                               "\",\"stream_name\":\"taken\","
                                               "\"keep_alive\":true}")
                  .status,
              200);

    const std::string invalid = "Missing attribute, invalid type or JSON parse error";
    // One refused request for each row, sent in order to the same server. The add rows cover
    // broken JSON, missing, wrongly typed and empty attributes, a name in use, and bad values such
    // as port 70000, which is above the limit of 65535.
    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string message;
    } cases[] = {
        {"/api/stream/add", "", 400, invalid},
        {"/api/stream/add", "not json", 400, invalid},
        {"/api/stream/add", "[1,2]", 400, invalid},
        {"/api/stream/add", "{\"rtsp_url\":\"rtsp://127.0.0.1/a\",", 400, invalid},
        {"/api/stream/add", "{\"stream_name\":\"a\"}", 400, invalid},
        {"/api/stream/add", "{\"rtsp_url\":\"rtsp://127.0.0.1/a\"}", 400, invalid},
        {"/api/stream/add", "{\"rtsp_url\":5,\"stream_name\":\"a\"}", 400, invalid},
        {"/api/stream/add", "{\"rtsp_url\":\"rtsp://127.0.0.1/a\",\"stream_name\":true}", 400, invalid},
        {"/api/stream/add", "{\"rtsp_url\":\"\",\"stream_name\":\"a\"}", 400, invalid},
        {"/api/stream/add", "{\"rtsp_url\":\"rtsp://127.0.0.1/a\",\"stream_name\":\"\"}", 400, invalid},
        {"/api/stream/add", "{\"rtsp_url\":\"rtsp://127.0.0.1/a\",\"stream_name\":\"taken\"}", 409,
         "Stream name already exists"},
        {"/api/stream/add", "{\"rtsp_url\":\"rtsp://bad host/a\",\"stream_name\":\"a\"}", 400, "Invalid rtsp_url"},
        {"/api/stream/add", "{\"rtsp_url\":\"rtsp://127.0.0.1:70000/a\",\"stream_name\":\"a\"}", 400,
         "Invalid rtsp_url"},
        {"/api/stream/add",
         "{\"rtsp_url\":\"rtsp://127.0.0.1/a\",\"stream_name\":\"a\",\"proxy_address\":\"127.0.0.2\","
         "\"proxy_port\":0}",
         400, "Invalid proxy_port"},
        {"/api/stream/remove", "not json", 400, invalid},
        {"/api/stream/remove", "{}", 400, invalid},
        {"/api/stream/remove", "{\"stream_name\":5}", 400, invalid},
        {"/api/stream/remove", "{\"stream_name\":\"unknown\"}", 404, "Stream not found"},
        {"/api/stream/info", "", 400, invalid},
        {"/api/stream/info", "{\"name\":\"taken\"}", 400, invalid},
        {"/api/stream/info", "{\"stream_name\":[\"taken\"]}", 400, invalid},
        {"/api/stream/info", "{\"stream_name\":\"unknown\"}", 404, "Stream not found"},
    };
    for (const Case& c : cases) {
        Reply reply = server.post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
        // The status is checked twice, once as the HTTP status and once inside the envelope of the
        // body.
        EXPECT_EQ(reply.body, apiEnvelope(c.status, c.message)) << c.path << " " << c.body;
    }
    // Nothing of the refused requests was built.
    Reply list = server.post("/api/stream/list", "ignored");
    // The body sent was not JSON, and the list route still answers with 200, unlike the other
    // three.
    EXPECT_EQ(list.status, 200);
    rapidjson::Document streams;
    streams.Parse(list.message.c_str());
    ASSERT_TRUE(streams.IsArray()) << list.body;
    // The one entry is the stream added at the start; a row that was accepted by mistake would
    // raise the count.
    EXPECT_EQ(streams.Size(), 1u) << list.body;

    // No credentials, a wrong password, a wrong user, and last the right credentials under the
    // scheme name "basic" in small letters, which is refused with a message of its own.
    struct Authorization {
        std::vector<std::string> curlOptions;
        std::string message;
    } authorizations[] = {
        {{}, "Unauthorized"},
        {{"-u", "kvr:wrong"}, "Unauthorized"},
        {{"-u", "other:kelo"}, "Unauthorized"},
        {{"-H", "Authorization: basic " + base64Encode("kvr:kelo")}, "Authorization method not supported"},
    };
    // Four routes with four authorizations make 16 requests. The body names the existing stream,
    // so a removal that got past the check would take it away, and the removal expected to succeed
    // below would get 404.
    for (const char* path : {"/api/stream/add", "/api/stream/remove", "/api/stream/info", "/api/stream/list"}) {
        for (const Authorization& a : authorizations) {
            Reply reply = server.postWith(path, "{\"stream_name\":\"taken\"}", a.curlOptions);
            EXPECT_EQ(reply.status, 401) << path;
            EXPECT_EQ(reply.body, apiEnvelope(401, a.message)) << path;
        }
    }

    // A keep-alive stream removed through the API is gone for good.
    EXPECT_EQ(server.post("/api/stream/remove", "{\"stream_name\":\"taken\"}").status, 200);
    EXPECT_EQ(server.post("/api/stream/list").body, "{\"status\": 200, \"message\": []}\n");
    EXPECT_EQ(server.post("/api/stream/info", "{\"stream_name\":\"taken\"}").status, 404);
    EXPECT_TRUE(server.stop());
}

} // namespace
