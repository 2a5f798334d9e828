// The media server client against the real kestrova_ms (one server for the
// suite, its API password full of URL delimiters), fed by the RTSP test
// camera, and against a loopback peer that records the requests as sent.
#include "output/msCommunicator.h"

#include "packageFolder.h"
#include "runtime/http.h"
#include "runtime/utilsString.h"

#include "testSupport/kestrovaSetup.h"
#include "testSupport/childProcess.h"
#include "testSupport/freePort.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/recordingPeer.h"
#include "testSupport/tempDir.h"
#include "testSupport/unansweredAddress.h"
#include "testSupport/apiEnvelope.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A password that moves the host, path or query of a URL that carries it
// unencoded, and one that decoding once too often would change.
const std::string kHostilePassword = "p@ss/w?r#d:%41 x";

// A result's failure, "(no error)" with code 0 when it succeeded.
template <typename T> Failure failureOf(const Result<T>& result) {
    // Code 0 is also what a request gets when the server took it and gave no answer (see
    // OnlyStatus200Counts), so a test that must tell success from a lost answer has to look at the
    // message.
    return result ? Failure{"(no error)"} : Failure{result.error(), result.code()};
}

// The error text of a result, "(no error)" when it succeeded.
template <typename T> std::string errorOf(const Result<T>& result) {
    return failureOf(result).message;
}

// The result of a request the test relies on: its failure fails the test.
void must(const Result<void>& result) {
    // EXPECT records the failure and lets the test go on, so the checks after a failed request
    // still run and add their own messages.
    EXPECT_TRUE(result.ok()) << result.error();
}
// This overload hands the reply on, so that it can be compared in the same expression. A failed
// request yields "" after the failure is recorded. EXPECT is needed here, as the ASSERT macros
// only work in functions that return void.
std::string must(const Result<std::string>& result) {
    EXPECT_TRUE(result.ok()) << result.error();
    return result.valueOr("");
}

// The message member of an envelope, as JSON text.
std::string messageOf(const std::string& reply) {
    rapidjson::Document document;
    document.Parse(reply.c_str(), reply.size());
    // The order of the tests matters: HasMember may only be asked of an object, so a parse error
    // or another JSON type has to end the condition first.
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("message"))
        return "(not an envelope: " + reply + ")";
    const rapidjson::Value& message = document["message"];
    if (message.IsString())
        return message.GetString();
    std::string names;
    if (message.IsArray())
        for (const auto& element : message.GetArray()) {
            if (element.IsString())
                names += std::string(element.GetString()) + ";";
            else if (element.IsObject())
                for (auto member = element.MemberBegin(); member != element.MemberEnd(); ++member)
                    if (member->value.IsString())
                        names += std::string(member->name.GetString()) + "=" + member->value.GetString() + ";";
        }
    return names;
}

// The RTSP test camera (H.264 + AAC), plain and tunnelled in HTTP on one port.
class Camera {
public:
    bool start() {
        if (!process.start({"/usr/bin/python3", std::string(KESTROVA_MS_TEST_TOOLS_DIR) + "/testCamera.py", "--port",
                            "0", "--die-with-parent"}))
            return false;
        // This returns as soon as the word is there, which can be before the digits behind it have
        // arrived.
        if (!process.waitForOutput("PORT ", 30s))
            return false;
        // Wait for a line end after "PORT ", so that the whole number is there before it is read.
        // Without this, atoi could see only the first digits, 85 of 8554 for instance, and return
        // a wrong port that still looks valid.
        waitFor(
            [&] {
                process.waitForOutput("\n", 10ms);
                return process.standardOutput().find('\n', process.standardOutput().find("PORT ")) != std::string::npos;
            },
            10s);
        const std::string& out = process.standardOutput();
        // The 5 skips the characters of "PORT ". When no number follows, atoi gives 0 and the
        // check below reports the start as failed.
        port = std::atoi(out.c_str() + out.find("PORT ") + 5);
        return port > 0;
    }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/axis-media/media.amp"; }

private:
    ChildProcess process;
    int port = 0;
};

// All tests of this fixture share one camera, one server and one client through static pointers,
// because starting them for each test would be slow. What keeps the tests apart is the clearAll in
// TearDown: each test may assume a server without streams, switchers and aliases.
class MsCommunicatorServer : public ::testing::Test {
protected:
    // The order is fixed by what each step reads: the package root comes before the first
    // PackageFolder::path, and the server before settings(), which asks it for its port. A failed
    // ASSERT only leaves this function, so communicator then stays null, and SetUp looks for that.
    static void SetUpTestSuite() {
        Http::init();
        root = new TempDir("kestrova_mscomm");
        PackageFolder::setRoot(root->path() + "/package");
        std::filesystem::create_directories(PackageFolder::path("localdata/clips"));
        camera = new Camera;
        ASSERT_TRUE(camera->start());
        // The password goes into the settings JSON below without escaping. That works because it
        // holds neither a quote nor a backslash; a new value for kHostilePassword with one of
        // these would need Utils::jsonEscape here.
        server = new MediaServerProcess;
        // The application's own settings: switching on, recording paths as given.
        ASSERT_TRUE(server->start("", "debug",
                                  ",\"API_pass\":\"" + kHostilePassword +
                                      "\",\"stream_switching\":true,\"recordings_prefix\":\"\""));
        communicator = new MsCommunicator("output0", settings());
    }
    // Objects go in the reverse order of their creation. This also runs after a set-up that
    // stopped half way: deleting a null pointer does nothing, so the parts that were not reached
    // need no check.
    static void TearDownTestSuite() {
        delete communicator;
        communicator = nullptr;
        delete server;
        server = nullptr;
        delete camera;
        camera = nullptr;
        PackageFolder::setRoot("");
        delete root;
        root = nullptr;
        Http::cleanup();
    }
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use client()
    // without a check of their own. TearDown still runs, which is why it tests the pointer again.
    void SetUp() override { ASSERT_NE(communicator, nullptr) << "no media server"; }
    void TearDown() override {
        if (communicator) {
            // The message is compared rather than ok() so that a failed clean-up shows the
            // client's own error text. If it fails, the next test would start with leftovers.
            EXPECT_EQ(errorOf(client().clearAll()), "(no error)");
        }
    }

    // Only the port and the password are set; the user name keeps its default. The server must
    // have been started, as its port is read on each call.
    static MediaServerSettings settings(const std::string& password = kHostilePassword) {
        MediaServerSettings result;
        result.apiPort = server->apiPort();
        result.apiPassword = password;
        return result;
    }
    static const MsCommunicator& client() { return *communicator; }
    // The server's reply body to a request made with curl.
    static std::string curlReply(const std::string& path, const std::string& body = "") {
        // This way goes around MsCommunicator, so a reply from here that equals the client's shows
        // that the client hands the body on unchanged.
        return server->postWith(path, body, {"-u", "kvr:" + kHostilePassword}).body;
    }
    // Where the server's log stands now, for serverLogged.
    static std::size_t logMark() { return server->output().size(); }
    // The search starts at the mark, so lines logged before it do not count. Take the mark before
    // the action: taken afterwards, it could already lie behind the line that is waited for, and
    // the wait would run its full 30 seconds and fail.
    static bool serverLogged(std::size_t mark, const std::string& needle) {
        return waitFor([&] { return server->output().find(needle, mark) != std::string::npos; }, 30s);
    }

    // Adds the camera under `name` and waits until the server has its description.
    static void addCamera(const std::string& name = "cam1") {
        const std::size_t mark = logMark();
        must(client().addStream(camera->url(), name, "av"));
        // ASSERT leaves only this helper, not the test that called it. After a failure the test
        // goes on and is likely to report further failures; the first one is the cause.
        ASSERT_TRUE(serverLogged(mark, "stream ready, streamName: " + name)) << server->output();
    }
    // Switches to a playlist of the one live stream and waits until its pictures are on.
    static void playLive(const std::string& name) {
        // The stream's name serves as the playlist's name too. The switcher "output0" and the
        // stream must exist before the call, and the stream should have been added with addCamera,
        // which waits until it is ready.
        Playlist playlist(name, "output0");
        PlaylistItem item;
        item.setVideo(std::make_shared<PlaylistStreamLive>(name));
        item.setAudio(std::make_shared<PlaylistStreamLive>(name));
        playlist.setItems({item});
        const std::size_t mark = logMark();
        must(client().playlistSwitch(playlist));
        ASSERT_TRUE(serverLogged(mark, "set active video stream: " + name)) << server->output();
    }
    // Pictures written so far by a running recording (0 when unknown).
    static uint64_t recordedFrames(const std::string& stream, const std::string& recording) {
        const auto reply = server->postWith(
            "/api/recording/info", "{\"stream_name\":\"" + stream + "\",\"recording_name\":\"" + recording + "\"}",
            {"-u", "kvr:" + kHostilePassword});
        rapidjson::Document info;
        info.Parse(reply.message.c_str());
        // Each test guards the next: HasMember needs an object and operator[] needs an existing
        // member. Every kind of failure ends in 0, which a caller that polls for a minimum simply
        // takes as "not yet".
        if (reply.status != 200 || info.HasParseError() || !info.IsObject() || !info.HasMember("video_frame_count") ||
            !info["video_frame_count"].IsUint64())
            return 0;
        return info["video_frame_count"].GetUint64();
    }

    static TempDir* root;
    static Camera* camera;
    static MediaServerProcess* server;
    static MsCommunicator* communicator;
};

TempDir* MsCommunicatorServer::root = nullptr;
Camera* MsCommunicatorServer::camera = nullptr;
MediaServerProcess* MsCommunicatorServer::server = nullptr;
MsCommunicator* MsCommunicatorServer::communicator = nullptr;

// The replies are compared byte by byte, including the space after the colon and the final line
// break, since the client must return the server's text without parsing and rewriting it. The
// first three checks rely on the server being empty at the start.
TEST_F(MsCommunicatorServer, ListsComeBackUnchanged) {
    const MsCommunicator& ms = client();
    EXPECT_EQ(must(ms.getStreamList()), "{\"status\": 200, \"message\": []}\n");
    EXPECT_EQ(must(ms.getSwitcherList()), "{\"status\": 200, \"message\": []}\n");
    EXPECT_EQ(must(ms.getAliasList()), "{\"status\": 200, \"message\": []}\n");

    must(ms.addSwitcher());
    // The slash in the name shows that nothing is decoded on the way back: the server writes it as
    // a\/b, and that is what the list must contain.
    must(ms.addSwitcherAlias("a/b", 0, true));
    must(ms.addStream(camera->url(), "cam1", "av"));
    EXPECT_EQ(must(ms.getSwitcherList()), "{\"status\": 200, \"message\": [{\"switcher_name\":\"output0\"}]}\n");
    EXPECT_EQ(must(ms.getAliasList()),
              "{\"status\": 200, \"message\": [{\"type\":\"switcher\",\"alias_name\":\"a\\/b\","
              "\"timeout\":0,\"persistent\":true,\"switcher_name\":\"output0\"}]}\n");
    // The stream list is not spelled out here but compared with what curl gets for the same path.
    // The check after it makes sure that both are not merely the same empty list.
    const std::string streams = must(ms.getStreamList());
    EXPECT_EQ(streams, curlReply("/api/stream/list"));
    EXPECT_NE(messageOf(streams).find("stream_name=cam1;"), std::string::npos) << streams;
}

TEST_F(MsCommunicatorServer, Streams) {
    const MsCommunicator& ms = client();
    must(ms.addStream(camera->url(), "cam1", "av"));
    // A quote and a backslash in the name would break or change the request body if the client did
    // not escape them. The removal further down by the same name shows that the server understood
    // it as given.
    must(ms.addStream(camera->url(), "we\"ird\\name", "video"));

    // The error text is a prefix of the client followed by the server's reply as received. Adding
    // puts a colon and a line break between them, removing a colon and a space, and the name
    // appears unescaped in both.
    EXPECT_EQ(errorOf(ms.addStream(camera->url(), "cam1", "av")),
              "Cannot add stream: \"cam1\":\n" + apiEnvelope(409, "Stream name already exists"));
    // The server refuses at once a URL that it could never play.
    EXPECT_EQ(errorOf(ms.addStream("no url", "cam2", "av")),
              "Cannot add stream: \"cam2\":\n" + apiEnvelope(400, "Invalid rtsp_url"));
    // An empty URL is turned down as a missing attribute, with another message than a URL that is
    // there but invalid. Both give 400.
    EXPECT_EQ(errorOf(ms.addStream("", "cam2", "av")),
              "Cannot add stream: \"cam2\":\n" + apiEnvelope(400, "Missing attribute, invalid type or JSON parse error"));

    // The server found the stream by the name as given, and it ends.
    must(ms.removeStream("we\"ird\\name"));
    // A removed stream can still be known to the server for a moment, so the removal is repeated
    // until it is refused. The lambda keeps the last error text in this variable, and the exact
    // text is checked once the wait is over.
    std::string gone;
    EXPECT_TRUE(waitFor(
        [&] {
            gone = errorOf(ms.removeStream("we\"ird\\name"));
            return gone != "(no error)";
        },
        30s));
    EXPECT_EQ(gone, "Cannot remove stream: \"we\"ird\\name\": " + apiEnvelope(404, "Stream not found"));
    EXPECT_EQ(errorOf(ms.removeStream("")), "Cannot remove stream: \"\": " + apiEnvelope(404, "Stream not found"));
}

TEST_F(MsCommunicatorServer, SwitcherAndAudio) {
    const MsCommunicator& ms = client();
    must(ms.addStream(camera->url(), "cam1", "av"));
    must(ms.addSwitcher());
    EXPECT_EQ(errorOf(ms.addSwitcher()),
              "Cannot add switcher: \"output0\":\n" + apiEnvelope(409, "Stream switcher already exists"));

    must(ms.setMasterAudio("NONE", "", ""));
    must(ms.setMasterAudio("STREAM", "cam1", ""));
    // Nothing in the test creates this file; the server accepts the path all the same, so success
    // here says nothing about the recording being playable.
    must(ms.setMasterAudio("RECORDING", "", PackageFolder::path("localdata/clips/master.rtp")));
    // What is mandatory depends on the type: STREAM needs a stream name and RECORDING, as checked
    // below, a file path, while NONE accepts both empty.
    EXPECT_EQ(errorOf(ms.setMasterAudio("STREAM", "", "")),
              "Cannot set master audio, switcher: \"output0\":\n" +
                  apiEnvelope(400, "Mandatory attribute stream_name not specified"));
    must(ms.setSecondaryAudio("STREAM", "cam1", "", 0.5f, 1.0f));
    must(ms.setSecondaryAudio("NONE", "", "", 0.0f, 0.25f));
    EXPECT_EQ(errorOf(ms.setSecondaryAudio("RECORDING", "", "", 1, 1)),
              "Cannot set secondary audio, switcher: \"output0\":\n" +
                  apiEnvelope(400, "Mandatory attribute recording_file_path not specified"));

    // Another instance addresses its own switcher, which does not exist.
    const MsCommunicator other("other", settings());
    const std::string notFound = apiEnvelope(404, "Stream switcher not found");
    EXPECT_EQ(errorOf(other.setMasterAudio("NONE", "", "")),
              "Cannot set master audio, switcher: \"other\":\n" + notFound);
    EXPECT_EQ(errorOf(other.setSecondaryAudio("NONE", "", "", 1, 1)),
              "Cannot set secondary audio, switcher: \"other\":\n" + notFound);
    EXPECT_EQ(errorOf(other.playlistQueueClear()), "Cannot clear playlist queue: " + notFound);
    EXPECT_EQ(errorOf(other.playlistQueuePlayNext()), "Cannot play next from playlist queue: " + notFound);
    EXPECT_EQ(errorOf(other.playlistQueueList()), "Cannot list playlist queue: " + notFound);
    EXPECT_EQ(errorOf(other.removeSwitcher()), "Cannot remove switcher: \"other\": " + notFound);

    must(ms.removeSwitcher());
    // Removal may take effect after the reply, hence the polling. Only when the list is empty is
    // it certain that the next request meets no switcher.
    EXPECT_TRUE(waitFor([&] { return must(ms.getSwitcherList()) == "{\"status\": 200, \"message\": []}\n"; }, 30s));
    EXPECT_EQ(errorOf(ms.playlistQueueClear()), "Cannot clear playlist queue: " + notFound);
}

TEST_F(MsCommunicatorServer, PlaylistsWithLiveAndClipSources) {
    const MsCommunicator& ms = client();
    // The helper waits for the stream's description, so the recording below starts on a stream
    // that is ready.
    addCamera();
    must(ms.addSwitcher());

    // A clip recorded from the camera into the package's clips folder.
    const std::string clipPath = PackageFolder::path("localdata/clips/intro.rtp");
    const auto recording = server->postWith(
        "/api/recording/add",
        "{\"stream_name\":\"cam1\",\"recording_name\":\"intro\",\"mip_levels\":[{\"recording_file_path\":\"" +
            clipPath + "\",\"recording_segment_duration\":3600}]}",
        {"-u", "kvr:" + kHostilePassword});
    ASSERT_EQ(recording.status, 200) << recording.body;
    // Two seconds of pictures are enough for a clip that plays.
    ASSERT_TRUE(waitFor([&] { return recordedFrames("cam1", "intro") >= 50; }, 60s)) << server->output();
    // End the recording before the clip is used. The file stays in the clips folder, where the
    // playlist finds it by name.
    ASSERT_EQ(server
                  ->postWith("/api/recording/remove", "{\"stream_name\":\"cam1\",\"recording_name\":\"intro\"}",
                             {"-u", "kvr:" + kHostilePassword})
                  .status,
              200);

    Playlist live("live", "output0");
    PlaylistItem liveItem;
    liveItem.setVideo(std::make_shared<PlaylistStreamLive>("cam1"));
    liveItem.setAudio(std::make_shared<PlaylistStreamLive>("cam1"));
    liveItem.setTimeout(60000000);
    live.setItems({liveItem});

    // The quotes in the name have to survive the way to the server in the playlist's JSON and back
    // in the queue list, where the name is compared with getName().
    Playlist clip("clip_\"one\"", "output0");
    clip.setPlayType("PLAY_ALL_LOOP");
    PlaylistItem clipItem;
    // A clip is given by its bare name. "intro" stands for localdata/clips/intro.rtp in the
    // package folder, as the check for clipPath in the server's log shows.
    clipItem.setVideo(std::make_shared<PlaylistStreamClip>("intro", 0));
    clipItem.setAudio(std::make_shared<PlaylistStreamClip>("intro", 0));
    clipItem.setRepeat(0);
    clip.setItems({clipItem});

    // The queue lists the playlists waiting after the one playing.
    std::size_t mark = logMark();
    must(ms.playlistSwitch(live));
    EXPECT_TRUE(serverLogged(mark, "set active video stream: cam1")) << server->output();
    EXPECT_EQ(must(ms.playlistQueueList()), "{\"status\": 200, \"message\": []}\n");
    must(ms.playlistQueuePush(clip));
    // One playlist is on and one is waiting, so the list holds just the clip. Playing the next one
    // takes it out of the queue, and the list is empty again.
    EXPECT_EQ(messageOf(must(ms.playlistQueueList())), clip.getName() + ";");
    mark = logMark();
    must(ms.playlistQueuePlayNext());
    EXPECT_TRUE(serverLogged(mark, "set active video stream: " + clipPath)) << server->output();
    EXPECT_EQ(messageOf(must(ms.playlistQueueList())), "");

    // The same playlists can be pushed again after they have played, and the queue keeps the order
    // of the pushes.
    must(ms.playlistQueuePush(live));
    must(ms.playlistQueuePush(clip));
    EXPECT_EQ(messageOf(must(ms.playlistQueueList())), live.getName() + ";" + clip.getName() + ";");
    must(ms.playlistQueueClear());
    EXPECT_EQ(must(ms.playlistQueueList()), "{\"status\": 200, \"message\": []}\n");

    // Refused playlists carry the body sent and the server's reply.
    const Playlist empty("empty", "output0");
    EXPECT_EQ(errorOf(ms.playlistSwitch(empty)),
              "Cannot switch to playlist: " + empty.toJson() + ", response: " + apiEnvelope(400, "Empty playlist"));
    // The client is the one for "output0", yet the reply is 404: for playlists the switcher's name
    // comes from the playlist and not from the client.
    Playlist nowhere("nowhere", "other");
    nowhere.setItems({liveItem});
    EXPECT_EQ(errorOf(ms.playlistQueuePush(nowhere)), "Cannot push playlist to queue: " + nowhere.toJson() +
                                                          ", response: " + apiEnvelope(404, "Stream switcher not found"));
}

TEST_F(MsCommunicatorServer, AutomationSwitch) {
    const MsCommunicator& ms = client();
    addCamera("cam1");
    addCamera("cam2");
    must(ms.addSwitcher());
    // Both streams shown once: their pictures flow.
    playLive("cam2");
    // cam1 goes last so that it is the stream on air. The later switch to cam2 is then a real
    // change, which the server logs.
    playLive("cam1");
    Playlist tracked("tracked", "output0");
    PlaylistItem placeholder;
    // The tracker item is a placeholder without a stream of its own. Its name "t1" is the one that
    // automationSwitchStream has to give to put a stream in its place.
    placeholder.setVideo(std::make_shared<PlaylistStreamTracker>("t1"));
    tracked.setItems({placeholder});
    must(ms.playlistSwitch(tracked));

    PlaylistItem view;
    view.setVideo(std::make_shared<PlaylistStreamLive>("cam2"));
    // playLive("cam2") has already logged the very line that is waited for below. Without a new
    // mark the check would find that old line and pass even if the switch did nothing.
    const std::size_t mark = logMark();
    must(ms.automationSwitchStream("t1", view));
    EXPECT_TRUE(serverLogged(mark, "set active video stream: cam2")) << server->output();

    const MsCommunicator other("other", settings());
    EXPECT_EQ(
        errorOf(other.automationSwitchStream("t1", view)),
        "Cannot switch stream: {\"switcher_name\":\"other\",\"automation_name\":\"t1\",\"video\":{\"stream_name\": "
        "\"cam2\"},\"audio\":{}}, response: " +
            apiEnvelope(404, "Stream switcher not found"));
    // The switcher exists here, so the empty automation name alone is the reason for the refusal,
    // and the status is 400 instead of 404.
    EXPECT_EQ(
        errorOf(ms.automationSwitchStream("", view)),
        "Cannot switch stream: {\"switcher_name\":\"output0\",\"automation_name\":\"\",\"video\":{\"stream_name\": "
        "\"cam2\"},\"audio\":{}}, response: " +
            apiEnvelope(400, "Missing attribute, invalid type or JSON parse error"));
}

TEST_F(MsCommunicatorServer, Aliases) {
    const MsCommunicator& ms = client();
    must(ms.addSwitcher());
    must(ms.addSwitcherAlias("token\"1", 0, true));
    must(ms.addSwitcherAlias("out_x", 300, false));
    must(ms.addSwitcherPushAudioAlias("push_x", 300, false));
    const std::string list = must(ms.getAliasList());
    EXPECT_EQ(list, curlReply("/api/alias/list"));
    // The server does not list the aliases in the order they were added: token"1 came first and
    // stands last. Time-out and persistence are missing from this text because messageOf keeps
    // string members only.
    EXPECT_EQ(messageOf(list), "type=switcher;alias_name=out_x;switcher_name=output0;"
                               "type=switcher_audio_push;alias_name=push_x;switcher_name=output0;"
                               "type=switcher;alias_name=token\"1;switcher_name=output0;");

    // The name is written with its JSON escape, because the expected envelope has to match the
    // reply as sent, where the quote is still escaped.
    const std::string taken = apiEnvelope(409, "Alias token\\\"1 already exists");
    EXPECT_EQ(errorOf(ms.addSwitcherAlias("token\"1", 0, true)),
              "Cannot register alias for stream, response: " + taken);
    // Both kinds of alias share one set of names: a name taken for a stream cannot be registered
    // for audio push either.
    EXPECT_EQ(errorOf(ms.addSwitcherPushAudioAlias("token\"1", 300, false)),
              "Cannot register alias for audio push, response: " + taken);
    // Beyond what the server takes as a time-out: refused, not wrapped around.
    EXPECT_EQ(errorOf(ms.addSwitcherAlias("long", 3000000000u, false)),
              "Cannot register alias for stream, response: " +
                  apiEnvelope(400, "Missing attribute, invalid type or JSON parse error"));

    const MsCommunicator other("other", settings());
    // An unknown switcher gives 400 with its name in the message here, unlike the audio and
    // playlist operations, which answer 404.
    EXPECT_EQ(errorOf(other.addSwitcherAlias("x", 0, true)),
              "Cannot register alias for stream, response: " + apiEnvelope(400, "Switcher \\\"other\\\" not found"));
    EXPECT_EQ(errorOf(other.addSwitcherPushAudioAlias("x", 0, true)),
              "Cannot register alias for audio push, response: " + apiEnvelope(400, "Switcher \\\"other\\\" not found"));

    must(ms.removeAlias("token\"1"));
    // Removing an alias that does not exist succeeds, so a caller may repeat a removal without
    // harm. Only an empty name is refused.
    must(ms.removeAlias("never there"));
    EXPECT_EQ(messageOf(must(ms.getAliasList())).find("token"), std::string::npos);
    EXPECT_EQ(errorOf(ms.removeAlias("")),
              "Cannot remove alias, response: " + apiEnvelope(400, "Missing attribute, invalid type or JSON parse error"));
}

TEST_F(MsCommunicatorServer, ClearAllEndsEverything) {
    const MsCommunicator& ms = client();
    must(ms.addStream(camera->url(), "cam1", "av"));
    must(ms.addSwitcher());
    must(ms.addSwitcherAlias("token", 0, true));
    // The lists are read right after the reply, without polling, so clearAll has to be complete
    // when it returns. TearDown relies on the same.
    must(ms.clearAll());
    EXPECT_EQ(messageOf(must(ms.getStreamList())), "");
    EXPECT_EQ(must(ms.getSwitcherList()), "{\"status\": 200, \"message\": []}\n");
    EXPECT_EQ(must(ms.getAliasList()), "{\"status\": 200, \"message\": []}\n");
}

TEST_F(MsCommunicatorServer, WrongCredentialsAreRefused) {
    // "p@ss" is what remains of the right password if it is cut at the slash, so this also shows
    // that the server compares the whole of it. The refused clearAll changes nothing; TearDown
    // uses the client with the right password.
    for (const std::string& password : {std::string("kelo"), std::string("p@ss"), std::string("")}) {
        SCOPED_TRACE(password);
        const MsCommunicator wrong("output0", settings(password));
        EXPECT_EQ(errorOf(wrong.getStreamList()), "Cannot get stream list: " + apiEnvelope(401, "Unauthorized"));
        EXPECT_EQ(errorOf(wrong.clearAll()), "Cannot clear media server: " + apiEnvelope(401, "Unauthorized"));
    }
}

// Every operation of a client whose server is not running fails at once,
// with its own text and the empty reply.
TEST(MsCommunicatorNoServer, EveryOperationFailsWithItsTextAndEmptyReply) {
    Http::init();
    MediaServerSettings settings;
    // The port is free, so nothing listens there and the connection is refused at once.
    settings.apiPort = findFreeTcpPort();
    ASSERT_NE(settings.apiPort, 0);
    const MsCommunicator ms("output0", settings);
    Playlist playlist("p", "output0");
    const std::string body = playlist.toJson();
    PlaylistItem item;
    // Wrapping each call in failureOf gives one table for operations with and without a reply. The
    // lambdas hold references to ms, playlist, body's source and item, which must therefore
    // outlive the loop.
    const std::vector<std::pair<std::function<Failure()>, std::string>> cases = {
        {[&] { return failureOf(ms.clearAll()); }, "Cannot clear media server: "},
        {[&] { return failureOf(ms.getStreamList()); }, "Cannot get stream list: "},
        {[&] { return failureOf(ms.getSwitcherList()); }, "Cannot get stream switcher list: "},
        {[&] { return failureOf(ms.getAliasList()); }, "Cannot get alias list: "},
        {[&] { return failureOf(ms.addStream("rtsp://h/", "s\"1", "av")); }, "Cannot add stream: \"s\"1\":\n"},
        {[&] { return failureOf(ms.removeStream("s\"1")); }, "Cannot remove stream: \"s\"1\": "},
        {[&] { return failureOf(ms.addSwitcher()); }, "Cannot add switcher: \"output0\":\n"},
        {[&] { return failureOf(ms.removeSwitcher()); }, "Cannot remove switcher: \"output0\": "},
        {[&] { return failureOf(ms.setMasterAudio("NONE", "", "")); },
         "Cannot set master audio, switcher: \"output0\":\n"},
        {[&] { return failureOf(ms.setSecondaryAudio("NONE", "", "", 1, 1)); },
         "Cannot set secondary audio, switcher: \"output0\":\n"},
        {[&] { return failureOf(ms.playlistSwitch(playlist)); }, "Cannot switch to playlist: " + body + ", response: "},
        {[&] { return failureOf(ms.playlistQueuePush(playlist)); },
         "Cannot push playlist to queue: " + body + ", response: "},
        {[&] { return failureOf(ms.playlistQueueClear()); }, "Cannot clear playlist queue: "},
        {[&] { return failureOf(ms.playlistQueuePlayNext()); }, "Cannot play next from playlist queue: "},
        {[&] { return failureOf(ms.playlistQueueList()); }, "Cannot list playlist queue: "},
        {[&] { return failureOf(ms.automationSwitchStream("t", item)); },
         "Cannot switch stream: {\"switcher_name\":\"output0\",\"automation_name\":\"t\",\"video\":{},\"audio\":{}}, "
         "response: "},
        {[&] { return failureOf(ms.addSwitcherAlias("a", 0, true)); }, "Cannot register alias for stream, response: "},
        {[&] { return failureOf(ms.addSwitcherPushAudioAlias("a", 0, true)); },
         "Cannot register alias for audio push, response: "},
        {[&] { return failureOf(ms.removeAlias("a")); }, "Cannot remove alias, response: "},
    };
    for (const auto& [operation, text] : cases) {
        const auto start = Clock::now();
        const Failure failure = operation();
        // Each expected text stops where the server's reply would begin, so the exact comparison
        // also proves that the reply part is empty.
        EXPECT_EQ(failure.message, text);
        // No connection was made: nothing was refused, nor sent.
        EXPECT_EQ(failure.code, MsCommunicator::kNotSent) << text;
        // Refused at once; at most the client's own time-out in any case.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(MsCommunicator::kTimeoutSeconds + 5)) << text;
    }
}

// Whether a failed request may have been taken by the server: only when it
// went out. A connection refused, or one whose connect is never answered
// (its time-out ends the request before it is sent), changed nothing; a
// request the server took and never answered may have.
TEST(MsCommunicatorNoServer, OnlyARequestThatWentOutMayHaveBeenTaken) {
    Http::init();
    UnansweredAddress unanswered;
    ASSERT_TRUE(unanswered.valid());
    RecordingPeer silent;
    ASSERT_NE(silent.apiPort(), 0);
    // Status 0 makes the peer take the request and stay silent, which is the one case of the three
    // where the server may have acted on it.
    silent.answer(0, "");
    // The shorter limit of one second keeps the two cases that end by time-out from waiting the
    // full kTimeoutSeconds.
    const auto clientOf = [](int port) {
        MediaServerSettings settings;
        settings.apiPort = port;
        return MsCommunicator("output0", settings).within(std::chrono::milliseconds(1000));
    };
    const int closedPort = findFreeTcpPort();
    ASSERT_NE(closedPort, 0);
    const Playlist playlist("p", "output0");
    struct Case {
        const char* name;
        int port;
        bool taken;
    };
    for (const Case& c : {Case{"refused", closedPort, false}, Case{"connect unanswered", unanswered.port(), false},
                          Case{"sent, no answer", silent.apiPort(), true}}) {
        SCOPED_TRACE(c.name);
        const Result<void> switched = clientOf(c.port).playlistSwitch(playlist);
        EXPECT_FALSE(switched.ok());
        // A refusal needs an answer with a status, and none of the three cases gets one, not even
        // the refused connection. What tells the cases apart is mayHaveBeenTaken.
        EXPECT_FALSE(MsCommunicator::refused(switched));
        EXPECT_EQ(MsCommunicator::mayHaveBeenTaken(switched), c.taken) << switched.code();
    }
}

// Unlike the fixture with the real server, the peer is a plain member, so each test gets a fresh
// one with no requests or answers left from another test.
class MsCommunicatorRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Http::init(); }
    void SetUp() override {
        ASSERT_NE(peer.apiPort(), 0);
        // A fixed root is enough, since no file is opened through it: it only shapes the path of
        // silence.rtp in the body of addSwitcher.
        PackageFolder::setRoot("/pkg/");
    }
    void TearDown() override { PackageFolder::setRoot(""); }
    MediaServerSettings settings() const {
        MediaServerSettings result;
        result.apiPort = peer.apiPort();
        // The colon in the user name and the delimiters in the password would break credentials
        // that are written into a URL, so they show how the client passes them on.
        result.apiUsername = "u:ser";
        result.apiPassword = kHostilePassword;
        return result;
    }
    RecordingPeer peer;
};

TEST_F(MsCommunicatorRequests, BodiesRoutesAndCredentialsAsSent) {
    const MsCommunicator ms("sw\"1", settings());
    Playlist playlist("p1", "sw\"1");
    PlaylistItem first;
    first.setVideo(std::make_shared<PlaylistStreamLive>("cam1"));
    first.setAudio(std::make_shared<PlaylistStreamClip>("in\"tro", 0));
    playlist.setItems({first});
    PlaylistItem videoOnly;
    videoOnly.setVideo(std::make_shared<PlaylistStreamLive>("cam1"));
    // The preset number and the time-out set on this item do not appear in the expected body: an
    // automation switch sends only the item's video and audio sources. The empty tracker name is
    // still sent as "automation_name": "".
    PlaylistItem emptyNamed;
    emptyNamed.setVideo(std::make_shared<PlaylistStreamTracker>(""));
    emptyNamed.setPtzPresetPosNo(4);
    emptyNamed.setTimeout(7);

    struct Case {
        std::function<std::string()> operation; // the error text
        std::string requestLine;
        std::string body; // "" for a GET
    };
    // Bodies are compared as text, so spacing counts: the queue operations write a space after the
    // colon, most others do not. Slashes are escaped as \/, audio levels have six decimals (0.5
    // becomes 0.500000), and the time-out 4294967295 must go out as an unsigned number, not as -1.
    const std::vector<Case> cases = {
        {[&] { return errorOf(ms.clearAll()); }, "GET /api/clear_all HTTP/1.1", ""},
        {[&] { return errorOf(ms.getStreamList()); }, "GET /api/stream/list HTTP/1.1", ""},
        {[&] { return errorOf(ms.getSwitcherList()); }, "GET /api/switcher/list HTTP/1.1", ""},
        {[&] { return errorOf(ms.getAliasList()); }, "GET /api/alias/list HTTP/1.1", ""},
        {[&] { return errorOf(ms.addStream("rtsp://u:p@cam/a?b=1", "ca\"m", "av")); }, "POST /api/stream/add HTTP/1.1",
         R"({"rtsp_url":"rtsp:\/\/u:p@cam\/a?b=1","stream_name":"ca\"m","protocol":"http","keep_alive":false,)"
         R"("channel":"av"})"},
        {[&] { return errorOf(ms.removeStream("ca\"m")); }, "POST /api/stream/remove HTTP/1.1",
         R"({"stream_name":"ca\"m"})"},
        {[&] { return errorOf(ms.addSwitcher()); }, "POST /api/switcher/add HTTP/1.1",
         R"({"switcher_name":"sw\"1","default_audio_stream":{"recording_file_path":")" +
             Utils::jsonEscape(PackageFolder::path("localdata/clips/silence.rtp")) + R"("}})"},
        {[&] { return errorOf(ms.removeSwitcher()); }, "POST /api/switcher/remove HTTP/1.1",
         R"({"switcher_name":"sw\"1"})"},
        {[&] { return errorOf(ms.setMasterAudio("NONE", "", "")); }, "POST /api/switcher/set_master_audio HTTP/1.1",
         R"({"switcher_name":"sw\"1","type":"NONE","stream_name":"","recording_file_path":""})"},
        {[&] { return errorOf(ms.setMasterAudio("RECORDING", "", "/a/b.rtp")); },
         "POST /api/switcher/set_master_audio HTTP/1.1",
         R"({"switcher_name":"sw\"1","type":"RECORDING","stream_name":"","recording_file_path":"\/a\/b.rtp"})"},
        {[&] { return errorOf(ms.setSecondaryAudio("STREAM", "cam1", "", 0.5f, 1.0f)); },
         "POST /api/switcher/set_secondary_audio HTTP/1.1",
         R"({"switcher_name":"sw\"1","type":"STREAM","stream_name":"cam1","recording_file_path":"",)"
         R"("secondary_audio_level":0.500000,"master_audio_level":1.000000})"},
        {[&] { return errorOf(ms.playlistSwitch(playlist)); }, "POST /api/switcher/playlist_switch HTTP/1.1",
         playlist.toJson()},
        {[&] { return errorOf(ms.playlistQueuePush(playlist)); }, "POST /api/switcher/playlist_queue_push HTTP/1.1",
         playlist.toJson()},
        {[&] { return errorOf(ms.playlistQueueClear()); }, "POST /api/switcher/playlist_queue_clear HTTP/1.1",
         R"({"switcher_name": "sw\"1"})"},
        {[&] { return errorOf(ms.playlistQueuePlayNext()); }, "POST /api/switcher/playlist_queue_play_next HTTP/1.1",
         R"({"switcher_name": "sw\"1"})"},
        {[&] { return errorOf(ms.playlistQueueList()); }, "POST /api/switcher/playlist_queue_list HTTP/1.1",
         R"({"switcher_name": "sw\"1"})"},
        {[&] { return errorOf(ms.automationSwitchStream("t\"1", videoOnly)); },
         "POST /api/switcher/automation_switch_stream HTTP/1.1",
         R"({"switcher_name":"sw\"1","automation_name":"t\"1","video":{"stream_name": "cam1"},"audio":{}})"},
        {[&] { return errorOf(ms.automationSwitchStream("t1", emptyNamed)); },
         "POST /api/switcher/automation_switch_stream HTTP/1.1",
         R"({"switcher_name":"sw\"1","automation_name":"t1","video":{"automation_name": ""},"audio":{}})"},
        {[&] { return errorOf(ms.addSwitcherAlias("to\"ken", 0, true)); }, "POST /api/alias/add_switcher HTTP/1.1",
         R"({"switcher_name":"sw\"1","alias_name":"to\"ken","timeout":0,"persistent":true,"buffer":false})"},
        {[&] { return errorOf(ms.addSwitcherAlias("gen", 4294967295u, false)); },
         "POST /api/alias/add_switcher HTTP/1.1",
         R"({"switcher_name":"sw\"1","alias_name":"gen","timeout":4294967295,"persistent":false,"buffer":false})"},
        {[&] { return errorOf(ms.addSwitcherPushAudioAlias("push", 300, false)); },
         "POST /api/alias/add_switcher_push_audio HTTP/1.1",
         R"({"switcher_name":"sw\"1","alias_name":"push","timeout":300,"persistent":false})"},
        {[&] { return errorOf(ms.removeAlias("to\"ken")); }, "POST /api/alias/remove HTTP/1.1",
         R"({"alias_name":"to\"ken"})"},
    };
    // "u:ser" can only be sent encoded ("u%3Aser" is not decoded by the
    // server): the Basic credentials are exactly what libcurl was given.
    const std::string authorization = "Authorization: Basic " + Utils::base64Encode("u:ser:" + kHostilePassword);
    // The answer is deliberately not JSON. With status 200 each operation must succeed without
    // looking into the body.
    peer.answer(200, "not JSON at all");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestLine);
        EXPECT_EQ(c.operation(), "(no error)");
        // The operation has returned by now, so the last recorded request is the one it sent.
        const RecordingPeer::Request request = peer.last();
        EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")), c.requestLine);
        EXPECT_EQ(request.body, c.body);
        // The right host and port show that no part of the password was read as the host. The line
        // breaks on both sides make the search match a whole header line and not a part of a
        // longer one.
        EXPECT_NE(request.head.find("\r\nHost: 127.0.0.1:" + std::to_string(peer.apiPort()) + "\r\n"),
                  std::string::npos)
            << request.head;
        EXPECT_NE(request.head.find("\r\n" + authorization + "\r\n"), std::string::npos) << request.head;
        if (!c.body.empty()) {
            EXPECT_NE(request.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request.head;
        }
    }
}

TEST_F(MsCommunicatorRequests, OnlyStatus200Counts) {
    const MsCommunicator ms("output0", settings());
    // Any body with 200 is a success and comes back unchanged.
    peer.answer(200, "{\"status\": 500, \"message\": \"odd\"}");
    // The HTTP status decides, not the one inside the envelope: 500 in the body of a 200 reply is
    // still a success.
    EXPECT_EQ(must(ms.getAliasList()), "{\"status\": 500, \"message\": \"odd\"}");
    EXPECT_EQ(must(ms.playlistQueueList()), "{\"status\": 500, \"message\": \"odd\"}");
    EXPECT_EQ(errorOf(ms.removeAlias("a")), "(no error)");
    peer.answer(200, "");
    // An empty body is a valid reply. must() returns "" after a failure too, but would have failed
    // the test in that case.
    EXPECT_EQ(must(ms.getStreamList()), "");

    // A server that takes the request and never answers: the operation
    // gives up after its time-out, with the empty reply.
    peer.answer(0, "");
    const auto start = Clock::now();
    const Failure lost = failureOf(ms.playlistQueueClear());
    EXPECT_EQ(lost.message, "Cannot clear playlist queue: ");
    // The code is 0 and not kNotSent, because this request did go out. That difference is what
    // mayHaveBeenTaken depends on.
    EXPECT_EQ(lost.code, 0) << "no answer is no refusal";
    const auto waited = Clock::now() - start;
    // The lower limit proves that the client really waited; the 100 ms allow for small differences
    // between the timers. The wide upper limit leaves room for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(MsCommunicator::kTimeoutSeconds * 1000 - 100));
    EXPECT_LT(waited, std::chrono::seconds(MsCommunicator::kTimeoutSeconds + 20));

    // Any other status fails, whatever the envelope says.
    for (int status : {201, 204, 302, 400, 404, 500}) {
        SCOPED_TRACE(status);
        // A 204 reply has no body by the rules of HTTP. The others carry an envelope that claims
        // success, which the client must not believe.
        const std::string body = status == 204 ? "" : "{\"status\": 200, \"message\": \"OK\"}";
        peer.answer(status, body);
        // One operation with a reply text and one without are tried for each status, since they
        // return different Result types. For 302 the code must be 302 itself, so the redirect is
        // reported and not followed.
        const Result<std::string> listed = ms.getSwitcherList();
        EXPECT_EQ(errorOf(listed), "Cannot get stream switcher list: " + body);
        const Result<void> removed = ms.removeStream("s");
        EXPECT_EQ(errorOf(removed), "Cannot remove stream: \"s\": " + body);
        // Refused by a server that answered, with its status.
        EXPECT_TRUE(MsCommunicator::refused(listed) && MsCommunicator::refused(removed));
        EXPECT_EQ(removed.code(), status);
    }
}

} // namespace
