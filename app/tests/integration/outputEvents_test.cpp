// The output's handlers of the media server's notifications and its tracker
// glue: what they send to the media server (a loopback peer that records
// every request), to a PTZ camera (the project's test HTTP server) and to the
// web clients (the application's event server, not listening).
#include "output/output.h"

#include "testSupport/cameraFrameTestHooks.h"
#include "runtime/http.h"
#include "runtime/logger.h"
#include "runtime/msProcessSettings.h"
#include "runtime/utilsString.h"
#include "web/wsServer.h"

#include "testSupport/httpPeers.h"
#include "testSupport/recordingPeer.h"
#include "testSupport/stdoutCapture.h"
#include "testSupport/outputStreamJson.h"
#include "testSupport/loggedOutput.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <functional>

namespace {

using Events = std::map<std::pair<std::string, std::string>, std::string>;

const std::string kEventSettings =
    R"({"video": {"resolution": "320x240","h264Profile": "main","fps": 25,"compression": 30,"govLength": 25},)"
    R"("audio": {"sampleRate": 48000,"channelCount": 1}})";

// The output's log lines without their time stamps (a tracker's frame
// thread may log on its own meanwhile).
std::string printedLines(const std::string& printed) {
    std::string result;
    std::size_t start = 0;
    while (start < printed.size()) {
        std::size_t end = printed.find('\n', start);
        if (end == std::string::npos)
            end = printed.size();
        const std::string line = printed.substr(start, end - start);
        const std::size_t tag = line.find("[ ");
        if (tag != std::string::npos && line.find("] output0 - ", tag) != std::string::npos)
            result += line.substr(tag) + "\n";
        start = end + 1;
    }
    return result;
}

// The PTZ requests the camera accepted, as their queries.
std::vector<std::string> ptzRequests(const PythonHttpServer& camera) {
    const auto reply = Http::get(camera.url("/ptz-requests"), "", 10);
    rapidjson::Document list;
    list.Parse(reply->body.c_str());
    std::vector<std::string> result;
    if (!list.IsArray())
        return {"(no list: " + reply->body + ")"};
    for (const auto& request : list.GetArray())
        if (request.IsArray() && !request.Empty() && request[0].IsString())
            result.emplace_back(request[0].GetString());
    return result;
}

class OutputEvents : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Http::init(); }
    static void TearDownTestSuite() { Http::cleanup(); }
    void SetUp() override {
        ASSERT_NE(mediaServer.apiPort(), 0);
        msSettings.apiPort = mediaServer.apiPort();
        events = std::make_shared<WsServer>();
        output = std::make_unique<Output>(msSettings, events);
        Logger::setLevel(Logger::Debug);
    }
    void TearDown() override {
        output.reset();
        Logger::setLevel(Logger::Info);
        Logger::setConsoleOutput(true);
    }

    // Requests the media server got since `from`, as "<request line>\n<body>".
    std::vector<std::string> requestsSince(std::size_t from) {
        std::vector<std::string> result;
        const auto all = mediaServer.all();
        for (std::size_t i = from; i < all.size(); ++i)
            result.push_back(all[i].head.substr(0, all[i].head.find("\r\n")) + "\n" + all[i].body);
        return result;
    }
    std::size_t requestCount() { return mediaServer.all().size(); }

    RecordingPeer mediaServer;
    MediaServerSettings msSettings;
    std::unique_ptr<Output> output;
    std::shared_ptr<WsServer> events;
};

std::string removal(const std::string& escapedName) {
    return "POST /api/stream/remove HTTP/1.1\n{\"stream_name\":\"" + escapedName + "\"}";
}

// A started stream is checked against the settings for the media its
// channel asks for; a mismatch removes it, so it is added again with the
// current settings; a match tells the web clients it is available.
TEST_F(OutputEvents, StreamStartIsCheckedAgainstTheSettings) {
    ASSERT_EQ(output->setStreams("{" + streamJson("both", 1) + "," + streamJson("pictures", 2, "video") + "," +
                                 streamJson("sound", 3, "audio") + "," + streamJson("we\"ird", 4) + "}").error(),
              "");
    output->setSettings(kEventSettings);
    output->pending().take(); // as the worker takes them

    struct Media {
        unsigned width, height;
        std::string profile;
        int rate, channels;
    };
    const Media both{320, 240, "main", 48000, 1};
    const Media video{320, 240, "main", 0, 0};
    const Media audio{0, 0, "", 48000, 1};
    const Media none{0, 0, "", 0, 0};
    struct Case {
        std::string stream;
        Media media;
        bool compatible;
    };
    const std::vector<Case> cases = {
        {"both", both, true},
        {"both", video, false},                            // lacks audio
        {"both", audio, false},                            // lacks video
        {"both", {1280, 720, "main", 48000, 1}, false},   // other resolution
        {"both", {320, 240, "high", 48000, 1}, false},    // other profile
        {"both", {320, 240, "main", 44100, 1}, false},    // other sample rate
        {"both", {320, 240, "main", 48000, 2}, false},    // other channel count
        {"both", {320, 0, "main", 48000, 1}, false},      // no height: no video
        {"both", {320, 240, "", 48000, 1}, false},        // no profile: no video
        {"pictures", video, true},
        {"pictures", both, false},                        // the camera also sends audio
        {"pictures", {1280, 720, "main", 0, 0}, false},
        {"pictures", none, false},
        {"sound", audio, true},
        {"sound", both, false},                           // the camera also sends video
        {"sound", {0, 0, "", 44100, 1}, false},
        {"sound", {0, 0, "", 48000, 0}, false},           // no channels: no audio
        {"sound", none, false},
        {"we\"ird", both, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream + " " + std::to_string(c.media.width) + "x" + std::to_string(c.media.height) + " " +
                     c.media.profile + " " + std::to_string(c.media.rate) + "/" + std::to_string(c.media.channels));
        events->clearCachedMessages();
        const std::size_t mark = requestCount();
        const std::string printed = logged([&] {
            output->onInStreamStart(c.stream, c.media.width, c.media.height, c.media.profile, c.media.rate,
                                    c.media.channels);
        });
        if (c.compatible) {
            EXPECT_EQ(printedLines(printed), "");
            EXPECT_EQ(requestsSince(mark), std::vector<std::string>{});
            const Events expected = {{{"StreamAvailable", c.stream},
                                      R"({"type":"StreamAvailable","stream_name":")" + Utils::jsonEscape(c.stream) +
                                          R"(","state":true})"}};
            EXPECT_EQ(events->cachedMessages(), expected);
        } else {
            EXPECT_EQ(printedLines(printed),
                      "[ Warning ] output0 - incompatible stream found and restarted, stream name: " + c.stream + "\n");
            EXPECT_EQ(requestsSince(mark), std::vector<std::string>{removal(Utils::jsonEscape(c.stream))});
            EXPECT_EQ(events->cachedMessages(), Events{});
        }
    }

    // A stream that is not configured is none of the output's business.
    events->clearCachedMessages();
    const std::size_t mark = requestCount();
    EXPECT_EQ(printedLines(logged([&] { output->onInStreamStart("other", 320, 240, "main", 48000, 1); })), "");
    EXPECT_EQ(requestsSince(mark), std::vector<std::string>{});
    EXPECT_EQ(events->cachedMessages(), Events{});

    // Without an event server there is nobody to tell.
    output = std::make_unique<Output>(msSettings);
    ASSERT_EQ(output->setStreams("{" + streamJson("both", 1) + "}").error(), "");
    output->setSettings(kEventSettings);
    output->pending().take();
    EXPECT_EQ(printedLines(logged([&] { output->onInStreamStart("both", 320, 240, "main", 48000, 1); })), "");
    EXPECT_EQ(requestsSince(mark), std::vector<std::string>{});
}

// A stopped configured stream is announced unavailable; for any other name
// only the cached events of that key are dropped. Before any configuration
// nothing happens.
TEST_F(OutputEvents, StreamStop) {
    events->sendMessage({"StreamAvailable", "gone"}, "old");
    events->sendMessage({"Other", "gone"}, "older");
    events->sendMessage({"StreamAvailable", "kept"}, "kept");
    output->onInStreamStop("gone");
    EXPECT_EQ(events->cachedMessages().size(), 3u);

    ASSERT_EQ(output->setStreams("{" + streamJson("kept", 1) + "," + streamJson("a\\b", 2) + "}").error(), "");
    output->setSettings(kEventSettings);
    output->pending().take();
    output->onInStreamStop("gone");
    EXPECT_EQ(events->cachedMessages(), (Events{{{"StreamAvailable", "kept"}, "kept"}}));
    output->onInStreamStop("kept");
    output->onInStreamStop("a\\b");
    EXPECT_EQ(events->cachedMessages(),
              (Events{{{"StreamAvailable", "kept"}, R"({"type":"StreamAvailable","stream_name":"kept","state":false})"},
                      {{"StreamAvailable", "a\\b"},
                       R"({"type":"StreamAvailable","stream_name":"a\\b","state":false})"}}));
    EXPECT_EQ(requestCount(), 0u);
}

// The playlist configuration of the item and tracker tests: the PTZ camera
// stands behind "ptzCam" and "cam2".
std::string itemPlaylists(const std::string& extra = "") {
    return R"({"show": {"stream_list": [)"
           R"({"video": {"stream_name": "ptzCam"},"audio": {"stream_name": "ptzCam"},)"
           R"("ptz_preset_pos_name": "goal left","ptz_preset_pos_no": 3},)"
           R"({"video": {"stream_name": "ptzCam"},"ptz_preset_pos_no": 2},)"
           R"({"video": {"stream_name": "ptzCam"}},)"
           R"({"video": {"stream_name": "ptzCam"},"audio": {"tracker_name": "t1"},"ptz_preset_pos_no": 5},)"
           R"({"video": {"tracker_name": "t2"},"audio": {"clip_name": "intro"}},)"
           R"({"video": {"clip_name": "intro"},"ptz_preset_pos_no": 6},)"
           R"({"video": {"tracker_name": "t3"}}]},)"
           R"("pWide": {"stream_list": [{"video": {"stream_name": "cam1"},"audio": {"stream_name": "cam1"}},)"
           R"({"video": {"stream_name": "cam2"}}]},)"
           R"("pClose": {"stream_list": [{"video": {"stream_name": "cam2"},"audio": {"stream_name": "cam1"}}]},)"
           R"("pEmpty": {"stream_list": []})" +
           extra + "}";
}

std::string camera(const std::string& name, const std::string& playlist, int presetNo = 0,
                   const std::string& presetName = "") {
    return R"({"name": ")" + name + R"(","overview": false,"zone": [0,0,1,1],"playlist_name": ")" + playlist +
           R"(","ptz_preset_pos_no": )" + std::to_string(presetNo) + R"(,"ptz_preset_pos_name": ")" + presetName +
           "\"}";
}

std::string trackerJson(const std::string& name, const std::vector<std::string>& cameras) {
    std::string list;
    for (const std::string& entry : cameras)
        list += (list.empty() ? "" : ",") + entry;
    return "\"" + name +
           R"(": {"camera_view_number": 1,"width": 320,"height": 180,"fps": 10,"motion_history_frames": 5,)"
           R"("include_zone": [[0,0],[1,0],[1,1],[0,1]],"camera_list": [)" +
           list + "]}";
}

class OutputItems : public OutputEvents {
protected:
    void SetUp() override {
        OutputEvents::SetUp();
        // The trackers' channel cannot be opened: they run but never report,
        // so the test alone decides which camera changes arrive.
        CameraFrameTestHooks::Controls silent;
        silent.openFailure = CameraFrameTestHooks::OpenFailure::New;
        CameraFrameTestHooks::setControls(1, silent);
        ASSERT_TRUE(ptzCamera.started()) << ptzCamera.standardError();
        const std::string auth = "ptz:secret";
        ASSERT_EQ(output->setStreams("{" + streamJson("ptzCam", ptzCamera.listeningPort(), "av", auth) + "," +
                                     streamJson("cam1", 1) + "," +
                                     streamJson("cam2", ptzCamera.listeningPort(), "av", auth) + "}").error(),
                  "");
        output->setSettings(kEventSettings);
        ASSERT_EQ(output->setTrackers(
                      "{" +
                      trackerJson("t1", {camera("wide", "pWide"), camera("close", "pClose", 3),
                                     camera("unnamed", ""), camera("late", "pLate"), camera("empty", "pEmpty")}) +
                      "," + trackerJson("t2", {camera("bench", "pClose", 2, "home")}) + "}").error(),
                  "");
        ASSERT_EQ(output->setPlaylists(itemPlaylists()).error(), "");
        // As the worker and a playlist operation take them.
        output->pending().take();
        output->playlists().update();
    }

    void TearDown() override {
        OutputEvents::TearDown();
        CameraFrameTestHooks::reset();
    }

    std::string show() { return output->playlists().versionNames()["show"].back(); }

    // The requests the PTZ camera got, once the PTZ thread has sent what
    // waited.
    std::vector<std::string> sentPtzRequests() {
        EXPECT_TRUE(output->cameras().waitUntilIdle(std::chrono::seconds(30)));
        return ptzRequests(ptzCamera);
    }

    PythonHttpServer ptzCamera{"ptz", "secret", "basic"};
};

// The item that becomes active moves its PTZ camera (the preset name wins
// over the number) or starts the tracker its video or audio names; anything
// else stops the tracker.
TEST_F(OutputItems, ActiveItemMovesPtzOrRunsTracker) {
    const std::string show = this->show();
    struct Case {
        std::string name;
        std::string playlist;
        int index;
        std::vector<std::string> ptz; // requests the camera got
        std::string tracker;          // running afterwards
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"preset name and number", show, 0, {"gotoserverpresetname=goal%20left"}, "", ""},
        {"preset number", show, 1, {"gotoserverpresetno=2"}, "", ""},
        {"no preset", show, 2, {}, "", ""},
        {"tracker as audio", show, 3, {}, "t1", "[ Debug   ] output0 - start tracker \"t1\"\n"},
        {"same tracker again", show, 3, {}, "t1", ""},
        {"tracker as video replaces", show, 4, {}, "t2", "[ Debug   ] output0 - start tracker \"t2\"\n"},
        {"unknown tracker keeps the running one", show, 6, {}, "t2",
         "[ Warning ] output0 - start tracker error: tracker \"t3\" not found\n"},
        {"clip with a preset", show, 5, {}, "", "[ Debug   ] output0 - stop tracker\n"},
        {"no tracker to stop", show, 2, {}, "", ""},
        {"restart", show, 3, {}, "t1", "[ Debug   ] output0 - start tracker \"t1\"\n"},
        {"index past the end", show, 7, {}, "", "[ Debug   ] output0 - stop tracker\n"},
        {"restart", show, 4, {}, "t2", "[ Debug   ] output0 - start tracker \"t2\"\n"},
        {"negative index", show, -1, {}, "", "[ Debug   ] output0 - stop tracker\n"},
        {"restart", show, 4, {}, "t2", "[ Debug   ] output0 - start tracker \"t2\"\n"},
        {"unknown version", "show_0123456789", 0, {}, "", "[ Debug   ] output0 - stop tracker\n"},
        {"restart", show, 3, {}, "t1", "[ Debug   ] output0 - start tracker \"t1\"\n"},
        {"live item without preset", output->playlists().versionNames()["pWide"].back(), 0, {}, "",
         "[ Debug   ] output0 - stop tracker\n"},
    };
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string printed = logged([&] { output->onStreamSwitch(c.playlist, c.index); });
        EXPECT_EQ(printedLines(printed), c.logged);
        EXPECT_EQ(output->trackers().running(), c.tracker);
        const auto requests = sentPtzRequests();
        ASSERT_GE(requests.size(), seen);
        EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(seen), requests.end()), c.ptz);
        seen = requests.size();
    }
    EXPECT_EQ(requestCount(), 0u);
}

// Camera changes of the running tracker become automation switches to the
// first item of the camera's playlist, with the camera's PTZ preset; only
// the latest change of a cycle counts, changes of a replaced tracker are
// dropped, and a change that leads nowhere is logged.
TEST_F(OutputItems, TrackerCameraChanges) {
    auto step = [&] { return printedLines(logged([&] { output->trackers().step(*output->pending().current()); })); };
    auto push = [&](const std::string& name, int index) { output->trackers().push(name, index); };
    const std::string automation = "POST /api/switcher/automation_switch_stream HTTP/1.1\n";
    const std::string toCam1 =
        automation + R"({"switcher_name":"output0","automation_name":"t1","video":{"stream_name": "cam1"},)"
                     R"("audio":{"stream_name": "cam1"}})";
    const std::string toCam2 = automation + R"({"switcher_name":"output0","automation_name":"t1",)"
                                            R"("video":{"stream_name": "cam2"},"audio":{"stream_name": "cam1"}})";

    // No tracker runs: the event is dropped (left queued it would keep
    // waking the worker), nothing is switched.
    push("t1", 0);
    EXPECT_EQ(step(), "");
    EXPECT_EQ(requestCount(), 0u);
    EXPECT_EQ(output->trackers().queuedEvents(), 0u);

    output->onStreamSwitch(show(), 3);
    ASSERT_EQ(output->trackers().running(), "t1");
    push("t1", 1);
    push("t1", 0);
    EXPECT_EQ(step(), "");
    EXPECT_EQ(requestsSince(0), std::vector<std::string>{toCam1});
    EXPECT_EQ(output->trackers().queuedEvents(), 0u);
    EXPECT_EQ(sentPtzRequests(), std::vector<std::string>{});
    // The preset of the camera entry, on the camera of the first item's video.
    push("t1", 1);
    EXPECT_EQ(step(), "");
    EXPECT_EQ(requestsSince(1), std::vector<std::string>{toCam2});
    EXPECT_EQ(sentPtzRequests(), std::vector<std::string>{"gotoserverpresetno=3"});
    EXPECT_EQ(step(), "");
    EXPECT_EQ(requestCount(), 2u);

    struct Case {
        std::string name;
        std::vector<std::pair<std::string, int>> events;
        std::string logged;
    };
    const std::string prefix = "[ Warning ] output0 - trackerChangeCameraCallback - ";
    const std::vector<Case> nowhere = {
        {"camera without playlist", {{"t1", 2}}, prefix + "playlist name not specified\n"},
        {"playlist never moved into the table", {{"t1", 3}}, prefix + "playlist \"pLate\" not found\n"},
        {"playlist without items", {{"t1", 4}}, prefix + "stream not found\n"},
        {"camera past the list", {{"t1", 5}}, prefix + "camera 5 of \"t1\" not found\n"},
        {"negative camera", {{"t1", -1}}, prefix + "camera -1 of \"t1\" not found\n"},
        {"only events of another tracker", {{"t2", 0}, {"x", 0}}, ""},
    };
    // "pLate" waits in the playlists file the table has not taken yet.
    ASSERT_EQ(output->setPlaylists(itemPlaylists(R"(,"pLate": {"stream_list": [{"video": {"stream_name": "cam1"}}]})")).error(),
              "");
    for (const Case& c : nowhere) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, index] : c.events)
            push(name, index);
        EXPECT_EQ(step(), c.logged);
        EXPECT_EQ(requestCount(), 2u);
        EXPECT_EQ(output->trackers().queuedEvents(), 0u);
    }
    EXPECT_EQ(sentPtzRequests().size(), 1u);

    // A replaced tracker's late change does not count; the running one's
    // does, with the preset name of its camera entry.
    output->onStreamSwitch(show(), 4);
    ASSERT_EQ(output->trackers().running(), "t2");
    push("t2", 0);
    push("t1", 0);
    EXPECT_EQ(step(), "");
    EXPECT_EQ(requestsSince(2),
              std::vector<std::string>{automation + R"({"switcher_name":"output0","automation_name":"t2",)"
                                                    R"("video":{"stream_name": "cam2"},"audio":{"stream_name": "cam1"}})"});
    EXPECT_EQ(sentPtzRequests(), (std::vector<std::string>{"gotoserverpresetno=3", "gotoserverpresetname=home"}));

    // A refused switch is logged; stopping the tracker drops waiting changes.
    mediaServer.answer(400, "refused");
    push("t2", 0);
    const std::string refused = step();
    ASSERT_EQ(requestCount(), 4u);
    EXPECT_EQ(refused, prefix + "Cannot switch stream: " + requestsSince(3).back().substr(automation.size()) +
                           ", response: refused\n");
    push("t2", 0);
    output->onStreamSwitch(show(), 2);
    EXPECT_EQ(output->trackers().running(), "");
    EXPECT_EQ(output->trackers().queuedEvents(), 0u);

    // The trackers file lost every tracker while one runs: its changes are dropped.
    output->onStreamSwitch(show(), 3);
    ASSERT_EQ(output->trackers().running(), "t1");
    ASSERT_EQ(output->setTrackers("{}").error(), "");
    output->pending().take();
    const std::size_t before = requestCount();
    push("t1", 0);
    EXPECT_EQ(step(), "");
    EXPECT_EQ(requestCount(), before);
    EXPECT_EQ(output->trackers().queuedEvents(), 0u);
}

} // namespace
