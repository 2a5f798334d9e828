// The switcher and playlist routes of the real kestrova_ms, driven with curl:
// the "stream_switching" gate, body checks, unknown and duplicate switchers,
// lists and the switcher alias.
#include "testSupport/mediaServerProcess.h"
#include "testSupport/apiEnvelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Names a stream that no test here adds to the server, yet the add is expected to answer 200: a
// switcher's default audio is checked for its form, not for a stream that exists.
const std::string kAdd = "{\"switcher_name\":\"output0\",\"default_audio_stream\":{\"stream_name\":\"cam1\"}}";
// An empty play_type and an item with neither audio nor timeout are enough for a push. The items
// must be objects, though: the same push with [1] as its list gets 400.
const std::string kPlaylist = "{\"switcher_name\":\"output0\",\"playlist_name\":\"PL\",\"play_type\":\"\","
                              "\"stream_list\":[{\"video\":{\"stream_name\":\"cam1\"}}]}";

TEST(SwitcherApi, GateLeavesOnlyRemoveAndList) {
    MediaServerProcess server;
    // The last argument is a piece of JSON that begins with its own comma, since it continues a
    // list of members; keep the comma when adding settings.
    ASSERT_TRUE(server.start("", "info", ",\"stream_switching\":false"));
    for (const char* route :
         {"/api/switcher/add", "/api/switcher/set_master_audio", "/api/switcher/set_secondary_audio",
          "/api/switcher/playlist_switch", "/api/switcher/playlist_queue_push", "/api/switcher/playlist_queue_clear",
          "/api/switcher/playlist_queue_list", "/api/switcher/playlist_queue_play_next",
          "/api/switcher/automation_switch_stream"}) {
        // The body is not JSON on purpose. Getting the gate's message, and not a parse error,
        // shows that the gate is checked before the body is read.
        EXPECT_EQ(server.post(route, "not json").body, apiEnvelope(400, "Stream switching is not allowed")) << route;
    }
    EXPECT_EQ(server.post("/api/switcher/list").body, apiEnvelope(200, "[]", true));
    // With add refused no switcher can exist, so this 404 comes from the look-up and shows that
    // remove got past the gate.
    EXPECT_EQ(server.post("/api/switcher/remove", "{\"switcher_name\":\"x\"}").body,
              apiEnvelope(404, "Stream switcher not found"));
}

TEST(SwitcherApi, RoutesAnswerAsDocumented) {
    MediaServerProcess server;
    // The prefix decides the "../x.rtp" step: joined to /data/rec the path becomes
    // /data/rec/../x.rtp, which resolves to /data/x.rtp, outside the prefix, and gets 400.
    ASSERT_TRUE(server.start("", "info", ",\"stream_switching\":true,\"recordings_prefix\":\"/data/rec\""));
    // Filled by position in the table below, so the order of the fields matters.
    struct Step {
        std::string route;
        std::string body;
        // The whole expected answer, compared exactly. Error texts are written as they stand
        // inside JSON, with a slash as \/ and a quote as \".
        std::string reply;
    };
    // Differs from the next text only in the order of its words. Add, automation and alias routes
    // answer with this one, set_master_audio with the other, so they cannot be merged.
    const std::string invalid = "Missing attribute, invalid type or JSON parse error";
    const std::string invalidAudio = "Invalid type, missing attribute or JSON parse error";
    // The steps share one server and each builds on the state left before it, so their order
    // matters. output0 is refused three times, then added; adding it again with an empty default
    // audio gives 409, not 400, because the duplicate is found first. The refused push of "x"
    // leaves the queue at ["PL"], clear empties it, and play_next on the empty queue still answers
    // 200. The list puts a"b ahead of output0 although it was added later.
    const std::vector<Step> steps = {
        {"/api/switcher/add", "{\"switcher_name\":\"output0\"}", apiEnvelope(400, invalid)},
        {"/api/switcher/add", "{\"switcher_name\":\"output0\",\"default_audio_stream\":{}}",
         apiEnvelope(400, "Default audio: invalid configuration")},
        {"/api/switcher/add",
         "{\"switcher_name\":\"output0\",\"default_audio_stream\":{\"recording_file_path\":\"../x.rtp\"}}",
         apiEnvelope(400, "Default audio: invalid path: \\/data\\/rec\\/..\\/x.rtp, err: Path doesn't start with "
                       "recordings prefix, path: \\/data\\/x.rtp")},
        {"/api/switcher/add", kAdd, apiEnvelope(200, "OK")},
        {"/api/switcher/add", "{\"switcher_name\":\"output0\",\"default_audio_stream\":{}}",
         apiEnvelope(409, "Stream switcher already exists")},
        {"/api/switcher/add", "{\"switcher_name\":\"a\\\"b\",\"default_audio_stream\":{\"stream_name\":\"cam1\"}}",
         apiEnvelope(200, "OK")},
        {"/api/switcher/list", "",
         apiEnvelope(200, "[{\"switcher_name\":\"a\\\"b\"},{\"switcher_name\":\"output0\"}]", true)},
        {"/api/switcher/playlist_queue_list", "{\"switcher_name\":\"nope\"}",
         apiEnvelope(404, "Stream switcher not found")},
        {"/api/switcher/playlist_queue_push", kPlaylist, apiEnvelope(200, "OK")},
        {"/api/switcher/playlist_queue_push",
         "{\"switcher_name\":\"output0\",\"playlist_name\":\"x\",\"play_type\":\"\",\"stream_list\":[1]}",
         apiEnvelope(400, "Invalid stream object found")},
        {"/api/switcher/playlist_queue_list", "{\"switcher_name\":\"output0\"}", apiEnvelope(200, "[\"PL\"]", true)},
        {"/api/switcher/playlist_queue_clear", "{\"switcher_name\":\"output0\"}", apiEnvelope(200, "OK")},
        {"/api/switcher/playlist_queue_list", "{\"switcher_name\":\"output0\"}", apiEnvelope(200, "[]", true)},
        {"/api/switcher/playlist_queue_play_next", "{\"switcher_name\":\"output0\"}", apiEnvelope(200, "OK")},
        {"/api/switcher/set_master_audio", "{\"switcher_name\":\"output0\"}", apiEnvelope(400, invalidAudio)},
        {"/api/switcher/set_master_audio", "{\"switcher_name\":\"nope\",\"type\":\"STREAM\"}",
         apiEnvelope(404, "Stream switcher not found")},
        {"/api/switcher/set_master_audio", "{\"switcher_name\":\"output0\",\"type\":\"STREAM\"}",
         apiEnvelope(400, "Mandatory attribute stream_name not specified")},
        {"/api/switcher/set_master_audio", "{\"switcher_name\":\"output0\",\"type\":\"RECORDING\"}",
         apiEnvelope(400, "Mandatory attribute recording_file_path not specified")},
        {"/api/switcher/set_master_audio",
         "{\"switcher_name\":\"output0\",\"type\":\"RECORDING\",\"recording_file_path\":\"/elsewhere/x.rtp\"}",
         apiEnvelope(200, "OK")},
        {"/api/switcher/set_master_audio", "{\"switcher_name\":\"output0\",\"type\":\"NONE\"}", apiEnvelope(200, "OK")},
        {"/api/switcher/set_secondary_audio",
         "{\"switcher_name\":\"output0\",\"type\":\"STREAM\",\"stream_name\":\"cam2\",\"secondary_audio_level\":\"x\"}",
         apiEnvelope(200, "OK")},
        {"/api/switcher/automation_switch_stream", "{\"switcher_name\":\"output0\"}", apiEnvelope(400, invalid)},
        {"/api/switcher/automation_switch_stream",
         "{\"switcher_name\":\"output0\",\"automation_name\":\"t\",\"video\":{\"stream_name\":\"cam2\"}}",
         apiEnvelope(200, "OK")},
        {"/api/alias/add_switcher", "{\"alias_name\":\"out\",\"switcher_name\":\"output0\",\"timeout\":0}",
         apiEnvelope(400, invalid)},
        {"/api/alias/add_switcher",
         "{\"alias_name\":\"out\",\"switcher_name\":\"ghost\",\"timeout\":0,\"buffer\":false}",
         apiEnvelope(400, "Switcher \\\"ghost\\\" not found")},
        {"/api/alias/add_switcher",
         "{\"alias_name\":\"out\",\"switcher_name\":\"output0\",\"timeout\":0,\"buffer\":false}", apiEnvelope(200, "OK")},
        {"/api/alias/add_switcher",
         "{\"alias_name\":\"out\",\"switcher_name\":\"output0\",\"timeout\":0,\"buffer\":true}",
         apiEnvelope(409, "Alias out already exists")},
        {"/api/switcher/remove", "{\"switcher_name\":\"output0\"}", apiEnvelope(200, "OK")},
        {"/api/switcher/list", "", apiEnvelope(200, "[{\"switcher_name\":\"a\\\"b\"}]", true)},
    };
    // A failed step does not end the loop, so one wrong answer can make later steps fail too: look
    // at the first one reported. Route and body are printed because all steps fail at the same
    // source line.
    for (const auto& step : steps)
        EXPECT_EQ(server.post(step.route, step.body).body, step.reply) << step.route << " " << step.body;
}

} // namespace
