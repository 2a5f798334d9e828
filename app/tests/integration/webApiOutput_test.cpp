// The web API's output routes with curl, through an output of the test's own
// that drives the real media server.
#include "output/msCommunicator.h"
#include "output/output.h"
#include "packageFolder.h"
#include "runtime/http.h"
#include "runtime/msProcessSettings.h"
#include "testSupport/curlClient.h"
#include "testSupport/freePort.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/tempDir.h"
#include "web/httpServer.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

namespace {

// Sends GET requests to an HTTP server and compares the reply bodies as text. A request goes from
// curl to the HttpServer, on to the Output and from there to a running media server; the answer
// comes back as JSON with a status, a message and, on success, data. Set-up follows that chain
// from its far end, because the Output is built from the ports the media server was given. The
// first test is one sequence on shared state: playlists are set, one is switched to, another
// queued, and later replies depend on the earlier calls.
class WebApiOutput : public ::testing::Test {
protected:
    void SetUp() override {
        Http::init();
        // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown, which
        // therefore has to cope with an empty server and output.
        ASSERT_TRUE(mediaServer.start("", "info", ",\"stream_switching\":true"));
        msSettings.apiPort = mediaServer.apiPort();
        msSettings.rtspPort = mediaServer.rtspPort();
        ::mkdir(dir.file("localdata").c_str(), 0755);
        // The root is process-wide state, so it is set before the Output is built and put back to
        // empty in TearDown.
        PackageFolder::setRoot(dir.path());
        output = std::make_shared<Output>(msSettings);
        HttpServer::Services services;
        services.output = output;
        server = std::make_unique<HttpServer>(HttpServer::Limits(), services);
        // The callback reports whether the server could listen on the candidate port; a result of
        // 0 means that no candidate worked.
        port = startOnFreeTcpPort([&](int candidate) { return server->start(candidate); }, 20);
        ASSERT_NE(port, 0);
    }
    // Tears down in the reverse order of use: the HTTP server goes first, so that no route can
    // call into an output that is being destroyed, and the HTTP library is cleaned up last.
    void TearDown() override {
        server.reset();
        output.reset();
        PackageFolder::setRoot("");
        Http::cleanup();
    }
    CurlReply get(const std::string& path) const {
        return curlRequest({"http://127.0.0.1:" + std::to_string(port) + path});
    }
    // The data is pasted in as raw JSON, so ok("{}") gives {"status": 200, "message": "OK",
    // "data": {}}. The spaces count, since replies are compared as strings.
    static std::string ok(const std::string& data) {
        return R"({"status": 200, "message": "OK", "data": )" + data + "}";
    }
    // An error reply has no data member. The message is not escaped here, so it must not hold
    // quotes or backslashes.
    static std::string error(int status, const std::string& message) {
        return "{\"status\": " + std::to_string(status) + R"(, "message": ")" + message + "\"}";
    }

    MediaServerSettings msSettings;
    MediaServerProcess mediaServer;
    TempDir dir{"kestrova_webout"};
    std::shared_ptr<Output> output;
    std::unique_ptr<HttpServer> server;
    int port = 0;
};

TEST_F(WebApiOutput, EveryOutputRouteAnswersThroughTheOutput) {
    // Before the switcher exists the media server's refusal comes back as the error.
    const CurlReply early = get("/output_info.cgi");
    // rfind with position 0 can match only at the start, so this is a prefix test; the wording of
    // the refusal after it is left open.
    EXPECT_EQ(early.body.rfind(R"({"status": 500, "message": "Http API: )", 0), 0u) << early.body;

    ASSERT_EQ(MsCommunicator("output0", msSettings).addSwitcher().error(), "");
    ASSERT_EQ(output->setPlaylists(R"({"p1": {"stream_list": [{"video": {"stream_name": "cam1"}}]},)"
                                   R"("p2": {"stream_list": [{"video": {"stream_name": "cam2"}}]}})").error(),
              "");

    const std::string info = get("/output_info.cgi").body;
    // Group 1 takes the hexadecimal stream name from the RTSP URL and \1 demands the same name in
    // the initial WebSocket message. The re delimiter is needed because the pattern itself
    // contains a closing parenthesis followed by a quote.
    const std::regex outputInfo(
        R"(\{"status": 200, "message": "OK", "data": \{"rtsp_url": "rtsp://127\.0\.0\.1:)" +
        std::to_string(mediaServer.rtspPort()) +
        R"re(/([0-9a-f]+)","ws": "[^"]+","ws_initial_message": "\{\\"type\\":\\"ALIAS_NAME\\", \\"data\\": \\"\1\\"\}"\}\})re");
    EXPECT_TRUE(std::regex_match(info, outputInfo)) << info;
    const std::string audio = get("/audio_push_info.cgi").body;
    EXPECT_TRUE(std::regex_match(
        audio,
        std::regex(
            R"re(\{"status": 200, "message": "OK", "data": \{"ws": "[^"]+","ws_initial_message": "(\\.|[^"\\])+"\}\})re")))
        << audio;

    EXPECT_EQ(get("/playlist_switch.cgi").body, error(400, "Http API: parameter playlist_name is not specified"));
    // An empty name is answered like a missing one, with 400; a name that is given but unknown
    // gets 500 below.
    EXPECT_EQ(get("/playlist_queue_push.cgi?playlist_name=").body,
              error(400, "Http API: parameter playlist_name is not specified"));
    EXPECT_EQ(get("/playlist_switch.cgi?playlist_name=nope").body, error(500, "Http API: Playlist nope not found"));
    EXPECT_EQ(get("/playlist_queue_push.cgi?playlist_name=nope").body, error(500, "Http API: Playlist nope not found"));

    EXPECT_EQ(get("/playlist_switch.cgi?playlist_name=p1").body, ok("{}"));
    // The odd capitals show that parameter names are matched without regard to case.
    EXPECT_EQ(get("/playlist_queue_push.cgi?Playlist_Name=p2").body, ok("{}"));
    EXPECT_EQ(get("/playlist_queue_list.cgi").body, ok(R"({"playlist_queue_list":["p2"]})"));
    EXPECT_EQ(get("/playlist_queue_play_next.cgi").body, ok("{}"));
    // Queued again so that the clear has an entry to remove; otherwise the empty list below would
    // prove nothing about it.
    EXPECT_EQ(get("/playlist_queue_push.cgi?playlist_name=p2").body, ok("{}"));
    EXPECT_EQ(get("/playlist_queue_clear.cgi").body, ok("{}"));
    EXPECT_EQ(get("/playlist_queue_list.cgi").body, ok(R"({"playlist_queue_list":[]})"));
}

TEST_F(WebApiOutput, WithoutTheMediaServerEveryRouteAnswersItsError) {
    mediaServer.stop();
    // Setting playlists works without the media server, and p1 is then a known name, so the errors
    // below cannot come from a missing playlist.
    ASSERT_EQ(output->setPlaylists(R"({"p1": {"stream_list": []}})").error(), "");
    for (const std::string route : {"/output_info.cgi", "/audio_push_info.cgi", "/playlist_switch.cgi?playlist_name=p1",
                                    "/playlist_queue_push.cgi?playlist_name=p1", "/playlist_queue_clear.cgi",
                                    "/playlist_queue_list.cgi", "/playlist_queue_play_next.cgi"}) {
        const CurlReply reply = get(route);
        // The failure is reported only in the body: the HTTP status stays 200 while the JSON
        // status is 500.
        EXPECT_EQ(reply.httpStatus, 200) << route;
        EXPECT_EQ(reply.body.rfind(R"({"status": 500, "message": "Http API: )", 0), 0u) << route << " " << reply.body;
    }
}

} // namespace
