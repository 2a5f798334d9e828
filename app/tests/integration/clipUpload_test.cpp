// Clip upload and silence clips with real peers: archives made with ffmpeg
// and tar, posted with curl -F to the web API, recorded by the real
// kestrova_ms, described by the notification server and announced to a web
// client; the recordings play back through the media server and its switcher.
#include "packageFolder.h"
#include "runtime/http.h"
#include "runtime/utilsFile.h"
#include "runtime/utilsString.h"
#include "testSupport/childProcess.h"
#include "testSupport/curlClient.h"
#include "testSupport/fileSyncCalls.h"
#include "testSupport/freePort.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/privateMounts.h"
#include "testSupport/tempDir.h"
#include "testSupport/wsTestClient.h"
#include "web/clipUploads.h"
#include "web/httpServer.h"
#include "web/wsAdminServer.h"
#include "web/wsServer.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <future>
#include <optional>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Puts the shared options before the caller's: no reading from the terminal, overwrite without
// asking, and messages for errors only, so that text on standard error points to a real problem.
// The 120 second limit is for a single run.
ProcessResult ffmpeg(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"});
    return runProcess(arguments, 120s);
}

// One second of 320x240 video and a tone, as phones and editors write it:
// libx264's defaults (B-frames) or without B-frames, with AAC.
ProcessResult makeVideo(const std::string& path, bool bFrames, int frequency) {
    // The -t 1 stands after both inputs, so it is an output option and cuts picture and tone
    // alike. At 25 pictures a second this makes exactly 25 pictures, the number the playback test
    // counts later.
    std::vector<std::string> arguments = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                          "sine=frequency=" + std::to_string(frequency) + ":sample_rate=48000",
                                          "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p"};
    // ffmpeg applies output options to the output file that follows them, so -bf 0 has to go in
    // before the path is appended.
    if (!bFrames)
        arguments.insert(arguments.end(), {"-bf", "0"});
    arguments.insert(arguments.end(), {"-c:a", "aac", "-b:a", "64k", path});
    return ffmpeg(arguments);
}

// What a test needs to know about a packed archive: where the tar lies, and the bytes of the two
// members that the server is expected to hand back unchanged.
struct Archive {
    std::string path;
    std::string preview; // the preview's bytes
    std::string info;    // video_info.json
};

// A clip archive as the web interface makes it: the members of `members`
// (others left out), made in their own folder and packed with tar.
Archive makeArchive(const TempDir& dir, const std::string& name, const std::string& type,
                    const std::vector<std::string>& members, bool bFrames = true) {
    // The members stay in a folder of the archive's name beside the tar, and tests may take files
    // from there afterwards. Two archives in the same TempDir therefore need different names.
    const std::string folder = dir.file(name);
    std::filesystem::create_directories(folder);
    Archive archive;
    for (const std::string& member : members) {
        const std::string path = folder + "/" + member;
        ProcessResult made;
        // Clip and transition get different tones, 440 and 880 Hz, so the two files are not the
        // same even though their pictures are.
        if (member == "clip.mp4" || member == "transition.mp4")
            made = makeVideo(path, bFrames, member == "clip.mp4" ? 440 : 880);
        else if (member == "clip.mka")
            made = ffmpeg({"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000", "-t", "1", "-vn", "-c:a",
                           "aac", "-b:a", "64k", path});
        else if (member == "preview.jpg")
            made = ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120", "-frames:v", "1", path});
        else if (member == "video_info.json") {
            // These figures come back later: the upload test expects fps 25 and gop 250 in the
            // clip list, so a change here needs the same change there.
            writeTextFile(path, R"({"fps":25,"bitrate_kbps":500,"gop_length":250})");
            // No process ran for this member, so the status is set by hand to pass the check
            // shared with the ffmpeg branches.
            made.exitStatus = 0;
        }
        // EXPECT, not ASSERT: gtest's ASSERT macros return without a value and so do not compile
        // in a function that returns an Archive. A failed member is reported and the packing goes
        // on.
        EXPECT_EQ(made.exitStatus, 0) << member << ": " << made.standardError;
    }
    archive.preview = readTextFile(folder + "/preview.jpg");
    archive.info = readTextFile(folder + "/video_info.json");
    archive.path = dir.file(name + ".tar");
    // With -C the members are stored under their bare names, without the folder. The -- ends tar's
    // options, so that what follows is read as file names.
    std::vector<std::string> tar = {"/bin/tar", "-c", "-f", archive.path, "-C", folder, "--"};
    // tar refuses to create an archive without members, so an empty list packs a small readme.txt
    // instead. This is the only place where `type` has an effect on the archive.
    if (members.empty()) {
        writeTextFile(folder + "/readme.txt", type);
        tar.push_back("readme.txt");
    }
    tar.insert(tar.end(), members.begin(), members.end());
    const ProcessResult packed = runProcess(tar);
    EXPECT_EQ(packed.exitStatus, 0) << packed.standardError;
    return archive;
}

// The success reply as exact text. Tests compare whole bodies with it, so even the spaces after
// the colons matter.
std::string ok(const std::string& data = "{}") {
    return R"({"status": 200, "message": "OK", "data": )" + data + "}";
}

// The error reply as exact text. The message goes in as it is, so callers write quotes and slashes
// already escaped for JSON. The status is the one inside the body; the HTTP status of such a reply
// stays 200.
std::string error(int status, const std::string& message) {
    return "{\"status\": " + std::to_string(status) + R"(, "message": ")" + message + "\"}";
}

// Names in a folder, sorted.
std::vector<std::string> sortedFilesIn(const std::string& folder) {
    std::vector<std::string> names;
    // With an error code the iterator for a folder that cannot be opened is simply at its end
    // instead of throwing. A missing folder thus gives the same empty list as an empty one.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare the result with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// The web API, the event and notification servers of the application in this
// process, the real media server reporting to them, and a web client that
// receives the events.
class ClipUpload : public testing::Test {
protected:
    // Each step needs the one before: the admin server is built on the event server, the media
    // server is told the admin port and login, the web API needs the media server's ports, and the
    // client needs the event port and a token. A failed ASSERT skips the test body, but gtest
    // still calls TearDown, which copes with servers that were not made.
    void SetUp() override {
        Http::init();
        std::filesystem::create_directories(package.file("localdata"));
        std::filesystem::create_directories(package.file("tools"));
        // The application runs its tool from this path in the package. Tests swap the link for a
        // script of their own, or remove it, to hold, stall or lose the tool.
        std::filesystem::create_symlink("/usr/bin/ffmpeg", package.file("tools/ffmpeg"));
        PackageFolder::setRoot(package.path());
        clips = package.file("localdata/clips");
        std::filesystem::create_directories(clips);

        // The lambda makes a new server for the port it is given, so a try that could not start is
        // replaced as a whole. A port of 0 means that no start succeeded.
        eventsPort = startOnFreeTcpPort([&](int port) {
            events = std::make_shared<WsServer>();
            return events->start(port);
        });
        ASSERT_NE(eventsPort, 0);
        adminPort = startOnFreeTcpPort([&](int port) {
            admin = std::make_unique<WsAdminServer>(events, nullptr, user, password);
            return admin->start(port);
        });
        ASSERT_NE(adminPort, 0);
        // The recording paths are absolute, as the application's own
        // configuration has them (no prefix).
        ASSERT_TRUE(
            server.start(user + ":" + password + "@127.0.0.1:" + std::to_string(adminPort) + "/ms_notification.cgi",
                         "info", R"(,"recordings_prefix":"","stream_switching":true)"));
        startWeb(server.apiPort());
        ASSERT_NE(webPort, 0);
        ASSERT_TRUE(client.start("ws://127.0.0.1:" + std::to_string(eventsPort) + "/", "events",
                                 {R"(send={"authorization":")" + events->generateToken().value() + R"("})", "drain"}));
        // The test body begins only once the client has been accepted, so the events it waits for
        // are sent while the client is already listening.
        ASSERT_TRUE(client.waitFor("RECV", R"("state":"OK")")) << client.output();
    }
    // Takes the servers down in the reverse order of their creation, as the web API and the admin
    // server both hold the event server. The media server and the client are members and go after
    // this, with the fixture.
    void TearDown() override {
        web.reset();
        admin.reset();
        events.reset();
        PackageFolder::setRoot("");
        Http::cleanup();
    }

    // A fresh web API server that sends its events to the test's client and
    // registers clips with the media server's API on `apiPort`.
    void startWeb(int apiPort, const HttpServer::Limits& limits = {}) {
        // The old server is destroyed before the new one starts. The port changes with each call,
        // so URLs must be built with webUrl after it, and callers check webPort for 0 themselves.
        web.reset();
        HttpServer::Services services;
        services.events = events;
        services.mediaServer.apiPort = apiPort;
        // The RTSP port is the running media server's even when `apiPort` is one where nobody
        // listens, so such a case fails at the API call and not at the push.
        services.mediaServer.rtspPort = server.rtspPort();
        web = std::make_unique<HttpServer>(limits, services);
        webPort = startOnFreeTcpPort([&](int port) { return web->start(port); }, 20);
    }
    std::string webUrl(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(webPort) + path; }
    // curl -F with these fields, to the flash storage unless told otherwise.
    CurlReply upload(const std::vector<std::string>& fields, const std::string& query = "?storage=FLASH") const {
        // Each field becomes a -F of its own in the given order, as name=value, or file=@path to
        // send a file's contents. The query can be replaced to leave out the storage or name
        // another.
        std::vector<std::string> arguments;
        for (const std::string& field : fields)
            arguments.insert(arguments.end(), {"-F", field});
        arguments.push_back(webUrl("/clip_upload.cgi" + query));
        return curlRequest(arguments);
    }
    // Searches the messages the client received for this text, for up to 60 seconds. The match is
    // on the text as sent, so the order of keys and the spacing in `event` count.
    bool waitEvent(const std::string& event) { return client.waitFor("RECV", event, 60s); }
    // Files of the clips folder that belong to no clip: upload leftovers.
    std::vector<std::string> leftovers() const {
        // Goes by parts of the name alone, so a clip in these tests must not have _tmp or
        // MPFD_Temp_ in its own name.
        std::vector<std::string> found;
        for (const std::string& name : sortedFilesIn(clips))
            if (name.find("_tmp") != std::string::npos || name.find("MPFD_Temp_") != std::string::npos)
                found.push_back(name);
        return found;
    }
    // The outcome of playing a recording. With frames still at -1 nothing was decoded and counted,
    // which is different from 0, a run that gave no frame; `errors` then says why.
    struct Playback {
        int frames = -1;
        double seconds = 0; // from the first frame's time to the end of the last
        std::string errors; // ffprobe's complaints
    };
    // The recording's video or audio as ffprobe decodes it through a
    // recording alias of the media server.
    Playback play(const std::string& recording, const std::string& streams) {
        Playback playback;
        // A random alias for each call, so that playing the same recording twice does not clash
        // with the alias made before.
        const std::string alias = "play" + Utils::randomString(8);
        const auto reply = server.post("/api/alias/add_recording",
                                       R"({"alias_name":")" + alias + R"(","recording_list":[{"recording_file_path":")" +
                                           recording + R"("}]})");
        if (reply.status != 200) {
            playback.errors = reply.body;
            return playback;
        }
        // ffprobe reads the alias over RTSP on TCP and prints one line per decoded frame, its time
        // and its duration with a comma between. Any value of `streams` but "video" selects the
        // audio.
        const ProcessResult probe = runProcess(
            {"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams",
             streams == "video" ? "v" : "a", "-show_entries", "frame=best_effort_timestamp_time,pkt_duration_time",
             "-of", "csv=p=0", "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/" + alias},
            60s);
        playback.errors = probe.standardError;
        if (probe.exitStatus != 0)
            return playback;
        std::istringstream lines(probe.standardOutput);
        std::string line;
        double first = -1;
        playback.frames = 0;
        while (std::getline(lines, line)) {
            const double time = std::atof(line.c_str());
            const size_t comma = line.find(',');
            const double duration = comma == std::string::npos ? 0 : std::atof(line.c_str() + comma + 1);
            // The -1 stands for no frame seen yet. Subtracting the first time makes the length
            // independent of where the stream's clock starts.
            if (first < 0)
                first = time;
            playback.seconds = time + duration - first;
            ++playback.frames;
        }
        return playback;
    }

    // Pictures of a switcher's output that plays the recording in a loop,
    // as ffmpeg decodes them; ffmpeg's complaints in `errors`.
    Playback playThroughSwitcher(const std::string& recording, int pictures) {
        Playback playback;
        const std::string name = "sw" + Utils::randomString(8);
        const std::string source = R"({"recording_file_path":")" + recording + "\"}";
        // The order matters: the first request makes the switcher that the alias and the playlist
        // then refer to by name. The first one refused ends the run, with its route and reply in
        // `errors` and frames left at -1.
        for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
                 {"/api/switcher/add", R"({"switcher_name":")" + name + R"(","default_audio_stream":)" + source + "}"},
                 {"/api/alias/add_switcher", R"({"alias_name":")" + name + R"(","switcher_name":")" + name +
                                                 R"(","timeout":0,"buffer":false,"persistent":true})"},
                 {"/api/switcher/playlist_switch",
                  R"({"switcher_name":")" + name +
                      R"(","playlist_name":"clip","play_type":"PLAY_ALL_LOOP","stream_list":[{"video":)" + source +
                      R"(,"audio":)" + source + "}]}"}}) {
            const auto reply = server.post(route, body);
            if (reply.status != 200) {
                playback.errors = route + ": " + reply.body;
                return playback;
            }
        }
        // The playlist loops without end, so -frames:v is what stops ffmpeg. The framemd5 output
        // gives one line for each decoded picture, which makes them easy to count.
        const ProcessResult decoded = runProcess(
            {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
             "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/" + name, "-map", "0:v", "-frames:v",
             std::to_string(pictures), "-f", "framemd5", "-"},
            60s);
        playback.errors = decoded.standardError;
        std::istringstream lines(decoded.standardOutput);
        std::string line;
        playback.frames = 0;
        // Lines that start with # are framemd5's header; the other lines that are not empty are
        // one picture each.
        while (std::getline(lines, line))
            playback.frames += !line.empty() && line[0] != '#' ? 1 : 0;
        // Ends the looping playlist, which would otherwise go on in the media server while later
        // cases run. The reply is not checked, as the pictures have been counted by then.
        server.post("/api/switcher/remove", R"({"switcher_name":")" + name + "\"}");
        return playback;
    }

    // Members are destroyed in reverse order, so the two folders, declared first, outlive the
    // media server, the web API and the client that work with files in them. Keep them at the top.
    TempDir package{"kestrova_clipupload"};
    TempDir scratch{"kestrova_clipupload_media"};
    std::string clips;
    const std::string user = "ms" + Utils::randomString(8);
    const std::string password = Utils::randomString(24);
    std::shared_ptr<WsServer> events;
    std::unique_ptr<WsAdminServer> admin;
    int eventsPort = 0;
    int adminPort = 0;
    MediaServerProcess server;
    std::unique_ptr<HttpServer> web;
    int webPort = 0;
    WsTestClient client;
};

// Takes each clip through its whole life: upload, event, description, playback, list, preview and
// removal. The cases share one media server and one folder, and each must end with the folder
// empty, since the next one checks the folder as a whole.
TEST_F(ClipUpload, UploadedClipsAreRecordedDescribedAndPlayBack) {
    struct Case {
        std::string name;
        std::string type;
        std::vector<std::string> members;
        bool bFrames;
    };
    const std::vector<Case> cases = {
        {"phone clip", "video", {"preview.jpg", "video_info.json", "transition.mp4", "clip.mp4"}, true},
        // Names beyond letters and digits upload as well.
        {"\xc3\xa9" "dit\xc3\xa9 clip", "video", {"clip.mp4", "transition.mp4", "preview.jpg", "video_info.json"}, false},
        {"jingle.v2", "audio", {"clip.mka"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Archive archive = makeArchive(scratch, c.name, c.type, c.members, c.bFrames);
        const CurlReply reply = upload({"clip_name=" + c.name, "clip_type=" + c.type, "file=@" + archive.path});
        ASSERT_EQ(reply.body, ok()) << reply.error << server.output();
        EXPECT_TRUE(waitEvent(R"({"type":"ClipUpload","clip_name":")" + c.name + "\"}")) << client.output();
        const std::string base = clips + "/" + c.name;
        // The web API's reply does not wait for the description, which follows from the media
        // server's own report, so the file is polled for until it has content.
        ASSERT_TRUE(waitFor([&] { return !readTextFile(base + ".json").empty(); }, 30s));
        rapidjson::Document description;
        description.Parse(readTextFile(base + ".json").c_str());
        ASSERT_TRUE(description.IsObject() && description.HasMember("stream_list")) << readTextFile(base + ".json");
        const auto& streams = description["stream_list"];
        ASSERT_TRUE(streams.IsArray());
        // A video clip has a picture and a sound stream, an audio clip just the one. The file is
        // only read here, after the poll above has seen it filled.
        ASSERT_EQ(streams.Size(), c.type == "video" ? 2u : 1u) << readTextFile(base + ".json");
        const int64_t duration = description["duration"].GetInt64();
        // The duration is in microseconds. The bounds are wide because the media server's figure
        // stops short of the end of the last packet and so is less than the full second.
        EXPECT_GT(duration, 700000) << "a second was pushed";
        EXPECT_LT(duration, 1500000);
        if (c.type == "video") {
            // The transition is a recording of its own with its own description, and that may come
            // after the clip's. It has to be there before the files beside it are checked, and
            // before the removal that must clear them.
            ASSERT_TRUE(waitFor([&] { return !readTextFile(base + "_tr.json").empty(); }, 30s));
            EXPECT_EQ(readTextFile(base + ".jpg"), archive.preview);
            EXPECT_EQ(readTextFile(base + "_server_info.json"), archive.info);
            EXPECT_GT(std::filesystem::file_size(base + "_tr.rtp"), 0u);
        }
        EXPECT_EQ(leftovers(), std::vector<std::string>{});

        // The recording plays back whole and without a complaint.
        const Playback playback = play(base + ".rtp", c.type == "video" ? "video" : "audio");
        EXPECT_EQ(playback.errors, "");
        // Sound comes in AAC frames of 1024 samples, about 21 ms at 48000 Hz, so its length is not
        // exactly a second. The margin of 0.15 allows for some seven such frames.
        EXPECT_NEAR(playback.seconds, 1.0, 0.15) << playback.frames << " frames";
        if (c.type == "video") {
            EXPECT_EQ(playback.frames, 25) << "25 pictures were pushed";
            // Played in a loop through a switcher: two runs of the clip, a cut between them.
            const Playback output = playThroughSwitcher(base + ".rtp", 50);
            EXPECT_EQ(output.errors, "");
            EXPECT_EQ(output.frames, 50);
        }

        // Listed with its description, its preview shown, then removed.
        const CurlReply list = curlRequest({webUrl("/clip_list.cgi")});
        rapidjson::Document listed;
        listed.Parse(list.body.c_str());
        // The members are checked before they are read, because rapidjson treats operator[] on a
        // missing member as a programming error and not as an empty value.
        ASSERT_TRUE(listed.IsObject() && listed["data"]["clip_list"].HasMember(c.name.c_str())) << list.body;
        const auto& entry = listed["data"]["clip_list"][c.name.c_str()];
        EXPECT_STREQ(entry["storage"].GetString(), "FLASH");
        EXPECT_EQ(entry["duration"].GetInt64(), duration);
        if (c.type == "video") {
            const auto& first = entry["stream_list"][0];
            // These figures are not measured from the recording but are those makeArchive wrote to
            // video_info.json, where the gop is called gop_length.
            EXPECT_EQ(first["fps"].GetInt(), 25) << list.body;
            EXPECT_EQ(first["gop"].GetInt(), 250) << list.body;
            const CurlReply preview = curlRequest({webUrl("/clip_preview.cgi?storage=FLASH&clip_name=" + Http::urlEscape(c.name))});
            EXPECT_EQ(preview.body, archive.preview);
            EXPECT_EQ(preview.header("Content-Type"), "image/*");
        }
        // In a URL the name must be escaped, as the cases contain spaces and bytes beyond ASCII.
        // In the upload it was a form field and went as it is.
        EXPECT_EQ(curlRequest({webUrl("/clip_remove.cgi?storage=FLASH&clip_name=" + Http::urlEscape(c.name))}).body, ok());
        EXPECT_TRUE(waitEvent(R"({"type":"ClipRemove","clip_name":")" + c.name + "\"}")) << client.output();
        // One removal has to take every file of the clip with it: the recordings, their
        // descriptions, the preview and the server info.
        EXPECT_EQ(sortedFilesIn(clips), std::vector<std::string>{});
    }
    // Looked at once for the whole run, so an error the media server logged during any of the
    // cases fails the test even where the replies were right.
    EXPECT_EQ(server.output().find("ERROR"), std::string::npos) << server.output();
}

// The silence clip needs no upload: the server makes it from the rate and channels in the query,
// under the fixed name silence. Unlike after an upload, both files are expected to be there as
// soon as the event has come, so nothing is polled for.
TEST_F(ClipUpload, SilenceClipIsFiveSecondsOfPlayableAudio) {
    CurlReply reply = curlRequest({webUrl("/generate_silence.cgi?sample_rate=48000&channels=mono")});
    ASSERT_EQ(reply.body, ok()) << reply.error << server.output();
    EXPECT_TRUE(waitEvent(R"({"type":"ClipUpload","clip_name":"silence"})")) << client.output();
    EXPECT_EQ(sortedFilesIn(clips), (std::vector<std::string>{"silence.json", "silence.rtp"}));
    rapidjson::Document description;
    description.Parse(readTextFile(clips + "/silence.json").c_str());
    ASSERT_TRUE(description.IsObject() && description.HasMember("duration")) << readTextFile(clips + "/silence.json");
    // The media server's figure ends at the start of the last RTP packet:
    // the push sends each AAC frame in a packet of its own.
    EXPECT_NEAR(static_cast<double>(description["duration"].GetInt64()) / 1e6, 5.0, 0.3);
    const Playback playback = play(clips + "/silence.rtp", "audio");
    EXPECT_EQ(playback.errors, "");
    // The margin is tighter than for the description, because play adds the last frame's own
    // duration while the media server's figure leaves it out.
    EXPECT_NEAR(playback.seconds, 5.0, 0.15) << playback.frames << " frames";
}

} // namespace

namespace {

// Each case is one faulty upload with the exact reply expected for it. The folder holds one
// complete clip throughout, and after each case it must hold those two files and nothing else, so
// both leftovers and damage to the existing clip show up.
TEST_F(ClipUpload, RefusedUploadsAnswerTheirErrorAndLeaveNoFileOfTheClip) {
    const Archive video = makeArchive(scratch, "video", "video", {"preview.jpg", "transition.mp4", "clip.mp4"});
    const Archive noTransition = makeArchive(scratch, "notr", "video", {"preview.jpg", "clip.mp4"});
    // Past the body limit of the other routes: an upload streams on.
    const std::string notTar = scratch.writeFile("notes.tar", std::string(5 << 20, 'n'));
    // A preview that is a link must not show the file it names.
    std::filesystem::create_directories(scratch.file("linked"));
    // Takes the videos makeArchive left in its folder. The archive is then complete but for the
    // preview being a link, so the link is the one reason left to refuse it.
    std::filesystem::copy_file(scratch.file("video/clip.mp4"), scratch.file("linked/clip.mp4"));
    std::filesystem::copy_file(scratch.file("video/transition.mp4"), scratch.file("linked/transition.mp4"));
    std::filesystem::create_symlink("/etc/passwd", scratch.file("linked/preview.jpg"));
    const std::string linked = scratch.file("linked.tar");
    ASSERT_EQ(runProcess({"/bin/tar", "-c", "-f", linked, "-C", scratch.file("linked"), "--", "preview.jpg",
                          "transition.mp4", "clip.mp4"})
                  .exitStatus,
              0);
    // An audio clip that is complete.
    writeTextFile(clips + "/done.rtp", "recording");
    writeTextFile(clips + "/done.json", R"({"duration":1,"stream_list":[]})");
    // A port that was free just now, so a connection to it is refused. It stands for a media
    // server that is not running.
    const int nobody = findFreeTcpPort();

    struct Case {
        std::string name;
        std::vector<std::string> curl; // arguments before the URL
        std::string expected;
        int apiPort = 0; // the media server's API port for this case (0: the running server)
    };
    // Leaves out a field whose value is empty, so that a case can drop the name, the type or the
    // file one at a time. A type that starts with @ makes curl send that file's contents as the
    // field.
    const auto form = [](const std::string& name, const std::string& type, const std::string& file) {
        std::vector<std::string> arguments;
        if (!name.empty())
            arguments.insert(arguments.end(), {"-F", "clip_name=" + name});
        if (!type.empty())
            arguments.insert(arguments.end(), {"-F", "clip_type=" + type});
        if (!file.empty())
            arguments.insert(arguments.end(), {"-F", "file=@" + file});
        return arguments;
    };
    // The messages are compared in their JSON form. In the plain literals a quote reaches the
    // reply as one backslash and a quote. In the raw literals for the clip that exists nothing is
    // unescaped, so three backslashes and a quote are expected, and the decoded message still
    // shows a backslash before the quote.
    std::vector<Case> cases = {
        {"no content type",
         {"-H", "Content-Type:", "--data-binary", "@" + video.path},
         error(400, "Http API: no Content-type found")},
        {"not a form",
         {"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + video.path},
         error(400, "Http API: clip upload error: Content type is not \\\"multipart\\/form-data\\\"\\nIt is "
                    "\\\"application\\/octet-stream\\\"")},
        {"no body", {}, error(400, "Http API: no file found")},
        {"no file", form("a", "video", ""), error(400, "Http API: no file found")},
        {"empty file", form("a", "video", scratch.writeFile("empty.tar", "")), error(400, "Http API: no file found")},
        {"no clip_name", form("", "video", video.path), error(400, "Http API: no clip_name found")},
        {"no clip_type", form("a", "", video.path), error(400, "Http API: no clip_type found")},
        {"clip_type a file", form("a", "@" + notTar, video.path), error(400, "Http API: no clip_type found")},
        {"exists", form("done", "audio", video.path),
         error(400, R"(Http API: clip with name \\\"done\\\" already exists)")},
        {"video over an audio clip", form("done", "video", video.path),
         error(400, R"(Http API: clip with name \\\"done\\\" already exists)")},
        {"another type over an audio clip", form("done", "Audio", video.path),
         error(400, R"(Http API: clip with name \\\"done\\\" already exists)")},
        {"missing member", form("a", "video", noTransition.path), error(500, "Http API: clip conversion error")},
        {"missing audio member", form("a", "audio", video.path), error(500, "Http API: clip conversion error")},
        {"linked preview", form("a", "video", linked),
         error(400, "Http API: clip upload error: archive member preview.jpg is not a regular file")},
        {"not an archive", form("a", "video", notTar),
         error(400, "Http API: clip upload error: the file is not a tar archive")},
        {"media server not running", form("a", "video", video.path), error(500, "Http API: register alias error"),
         nobody},
    };
    // Names that would leave the folder or mean a folder, a percent sign, a control byte, a lone
    // byte that is not valid UTF-8, and 256 characters, one more than the 255 bytes Linux file
    // systems usually allow. The "a\x01" and "b" are separate literals because \x01b would be read
    // as one escape. The reply is the same as for a missing name.
    for (const std::string& unsafe : std::vector<std::string>{"../a", "a/b", ".", "..", "%t",
                                                              "a\x01"
                                                              "b",
                                                              "caf\xe9", std::string(256, 'a')})
        cases.push_back(
            {"unsafe name " + unsafe, form(unsafe, "video", video.path), error(400, "Http API: no clip_name found")});

    cases.push_back({"no storage (no SD card)",
                     {"-F", "clip_name=a", "-F", "clip_type=audio", "-F", "file=@" + video.path},
                     error(400, "Http API: clip upload error: Http API: Storage is not available")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case: some need another API port, and nothing a refused upload
        // left in the server's memory can change the next answer.
        startWeb(c.apiPort ? c.apiPort : server.apiPort());
        ASSERT_NE(webPort, 0);
        std::vector<std::string> arguments = c.curl;
        // The URL is chosen by the start of the case's name, so renaming the case without storage
        // would quietly send it to the flash storage.
        arguments.push_back(
            webUrl(c.name.find("no storage") == 0 ? "/clip_upload.cgi" : "/clip_upload.cgi?storage=FLASH"));
        const CurlReply reply = curlRequest(arguments);
        EXPECT_EQ(reply.httpStatus, 200) << reply.error;
        EXPECT_EQ(reply.body, c.expected);
        EXPECT_EQ(sortedFilesIn(clips), (std::vector<std::string>{"done.json", "done.rtp"}));
    }
    startWeb(server.apiPort());
    EXPECT_EQ(readTextFile(clips + "/done.rtp"), "recording");

    // An archive past the server's bound ends as it arrives.
    HttpServer::Limits limits;
    // The bound is 1 MiB and the file 5 MiB, so the limit is passed while the body is still
    // arriving. This server gets no services, as the upload is refused before a media server is
    // needed.
    limits.maxClipArchiveBytes = 1 << 20;
    HttpServer bounded(limits);
    const int port = startOnFreeTcpPort([&](int candidate) { return bounded.start(candidate); }, 20);
    ASSERT_NE(port, 0);
    const CurlReply reply = curlRequest({"-F", "clip_name=a", "-F", "clip_type=audio", "-F", "file=@" + notTar,
                                         "http://127.0.0.1:" + std::to_string(port) + "/clip_upload.cgi?storage=FLASH"});
    EXPECT_EQ(reply.body, error(400, "Http API: clip upload error: Maximum field length reached."));
    EXPECT_EQ(sortedFilesIn(clips), (std::vector<std::string>{"done.json", "done.rtp"}));
}

// The rates cover an empty value, trailing letters, a minus sign, 7999 and 192001, and a number of
// twenty nines, which does not fit in 64 bits. They share one message with a missing rate. The
// channels must match mono or stereo exactly, capitals included.
TEST_F(ClipUpload, SilenceRequestsAnswerTheirErrors) {
    const int nobody = findFreeTcpPort();
    struct Case {
        std::string query;
        std::string expected;
        int apiPort = 0;
        bool withoutTool = false;
    };
    const std::string rate = "HttpServer: sample_rate not specified";
    const std::string channels = "HttpServer: channels not specified or invalid value. Allowed values: mono, stereo";
    const std::vector<Case> cases = {
        {"channels=mono", error(400, rate)},
        {"sample_rate=&channels=mono", error(400, rate)},
        {"sample_rate=48k&channels=mono", error(400, rate)},
        {"sample_rate=-48000&channels=mono", error(400, rate)},
        {"sample_rate=7999&channels=mono", error(400, rate)},
        {"sample_rate=192001&channels=mono", error(400, rate)},
        {"sample_rate=99999999999999999999&channels=mono", error(400, rate)},
        {"sample_rate=48000", error(400, channels)},
        {"sample_rate=48000&channels=Mono", error(400, channels)},
        {"sample_rate=48000&channels=5.1", error(400, channels)},
        {"sample_rate=48000&channels=stereo", error(500, "Http API: silence clip - register alias error"), nobody},
        {"sample_rate=48000&channels=stereo", error(500, "Http API: silence clip generation error"), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        startWeb(c.apiPort ? c.apiPort : server.apiPort());
        ASSERT_NE(webPort, 0);
        // The tool is not put back, so the case that removes it has to stay the last in the list;
        // a case after it that gets as far as the tool would fail for the wrong reason.
        if (c.withoutTool)
            std::filesystem::remove(package.file("tools/ffmpeg"));
        EXPECT_EQ(curlRequest({webUrl("/generate_silence.cgi?" + c.query)}).body, c.expected);
        EXPECT_EQ(sortedFilesIn(clips), std::vector<std::string>{});
    }
    startWeb(server.apiPort());
}

} // namespace

namespace {

// The packaged tool holds the first upload's push until the test lets it go.
TEST_F(ClipUpload, ASecondUploadOfTheSameNameIsRefusedAndTheFirstCompletes) {
    const Archive archive = makeArchive(scratch, "same", "audio", {"clip.mka"});
    const std::string started = scratch.file("push-started");
    const std::string go = scratch.file("push-go");
    // The link must go first. Writing to the path while it is still a link would follow it and
    // write to /usr/bin/ffmpeg itself.
    std::filesystem::remove(package.file("tools/ffmpeg"));
    // The script reports that it has started by making one file, then sleeps until the test makes
    // the other, and at last becomes the real ffmpeg with the same arguments. The first upload
    // thus stays in its push for as long as the test needs.
    writeTextFile(package.file("tools/ffmpeg"), "#!/bin/sh\ntouch '" + started + "'\nwhile [ ! -e '" + go +
                                                    "' ]; do sleep 0.02; done\nexec /usr/bin/ffmpeg \"$@\"\n");
    ::chmod(package.file("tools/ffmpeg").c_str(), 0755);

    // Runs as a child process because it must stay unanswered while the test sends the other
    // uploads.
    ChildProcess first;
    ASSERT_TRUE(first.start({"/usr/bin/curl", "-sS", "-m", "120", "-F", "clip_name=same", "-F", "clip_type=audio",
                             "-F", "file=@" + archive.path, webUrl("/clip_upload.cgi?storage=FLASH")}));
    // Once the marker exists the first upload has its name and its push is running, so the second
    // cannot get ahead of it.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(started); }, 60s)) << first.standardError();

    // The name is held whatever the type. The archive has no video members, so the refusal for
    // "video" also shows that the name is checked before the contents.
    for (const char* type : {"audio", "video"}) {
        const CurlReply second = upload({"clip_name=same", std::string("clip_type=") + type, "file=@" + archive.path});
        EXPECT_EQ(second.body, error(400, R"(Http API: clip with name \\\"same\\\" is being uploaded)"));
    }
    // Another name is not held up.
    std::filesystem::remove(package.file("tools/ffmpeg"));
    // Uploads from now on run the real tool. The first one is not disturbed, as its shell has the
    // script open and an open file outlives the removal of its name.
    std::filesystem::create_symlink("/usr/bin/ffmpeg", package.file("tools/ffmpeg"));
    EXPECT_EQ(upload({"clip_name=other", "clip_type=audio", "file=@" + archive.path}).body, ok());

    // Lets the held push go on. The first upload must now finish as if the refused ones had never
    // come.
    writeTextFile(go, "");
    ASSERT_TRUE(first.waitForExit(120s));
    EXPECT_EQ(first.standardOutput(), ok()) << first.standardError();
    EXPECT_TRUE(waitEvent(R"({"type":"ClipUpload","clip_name":"same"})")) << client.output();
    const Playback playback = play(clips + "/same.rtp", "audio");
    EXPECT_EQ(playback.errors, "");
    EXPECT_NEAR(playback.seconds, 1.0, 0.15);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A video upload that fails after its transition was pushed: the media
// server's description of that recording comes later, and must not bring a
// file of the name back.
TEST_F(ClipUpload, AFailedUploadLeavesNoFileOfItsNameEvenLater) {
    // The transition is there but clip.mp4 is not, so the conversion starts well and fails
    // halfway.
    const Archive half = makeArchive(scratch, "half", "video", {"preview.jpg", "transition.mp4"});
    const Archive tune = makeArchive(scratch, "tune", "audio", {"clip.mka"});
    // The second round uses the same name again. It must meet the conversion error once more and
    // not a message that the name exists or is being uploaded, which shows that the failure gave
    // the name back.
    for (const std::string round : {"1", "2"}) {
        SCOPED_TRACE(round);
        EXPECT_EQ(upload({"clip_name=half", "clip_type=video", "file=@" + half.path}).body,
                  error(500, "Http API: clip conversion error"));
        // The media server reports in order: once a later clip is described,
        // the failed one's report has come and gone.
        ASSERT_EQ(upload({"clip_name=after" + round, "clip_type=audio", "file=@" + tune.path}).body, ok());
        ASSERT_TRUE(waitEvent(R"({"type":"ClipUpload","clip_name":"after)" + round + "\"}")) << client.output();
        ASSERT_TRUE(waitFor([&] { return !readTextFile(clips + "/after" + round + ".json").empty(); }, 30s));
        // rfind with position 0 looks only at the start of the name and returns 0 when it begins
        // with "half", so any other value passes.
        for (const std::string& name : sortedFilesIn(clips))
            EXPECT_NE(name.rfind("half", 0), 0u) << name;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// An upload abandoned while its description is written to a slow card, whose
// first flush outlasts the abandon's wait: the description comes late. A
// re-upload of the name while it is still on its way goes through, and the
// late description never takes the name: the clip ends with the re-upload's.
TEST_F(ClipUpload, AReuploadAfterALateDescriptionSucceeds) {
    const Archive tune = makeArchive(scratch, "late", "audio", {"clip.mka"});
    const std::string path = clips + "/late.json";
    // Makes a flush in the clips folder last one second longer than an abandon waits for a writer,
    // so the abandon is sure to give up first.
    SlowFlushes slow(clips, ClipUploads::kWriteWait + 1s);
    std::optional<ClipUploads::Claim> first(std::in_place, false, std::vector<std::string>{"late"});
    ASSERT_TRUE(first->held());
    // Runs beside the test because the slow flushes block it. If an ASSERT ends the test early,
    // the future's destructor waits for the writer, and `path` and `slow` are declared before it,
    // so they are still there for it.
    std::future<bool> late = std::async(std::launch::async, [&] {
        return ClipUploads::writeDescription(false, "late", path, R"({"duration":1,"stream_list":[]})");
    });
    // The abandon must meet a write that has already begun; without this wait it could come first
    // and find nothing to wait for.
    ASSERT_TRUE(waitFor([&] { return slow.underWay() > 0; }, 30s));
    // The callback removes the description should it be in place. The reset then drops the claim
    // itself, and only with that is the name free for the upload below.
    first->abandon([&] { std::filesystem::remove(path); });
    first.reset();
    // The description's flush ended after the abandon gave up, and the
    // next flush of its write is under way.
    ASSERT_TRUE(waitFor([&] { return slow.slowed() >= 1 && slow.underWay() > 0; }, 30s));
    ChildProcess again;
    ASSERT_TRUE(again.start({"/usr/bin/curl", "-sS", "-m", "120", "-F", "clip_name=late", "-F", "clip_type=audio",
                             "-F", "file=@" + tune.path, webUrl("/clip_upload.cgi?storage=FLASH")}));
    // Longer than curl's own limit of 120 seconds, so a hanging upload ends with curl's message
    // rather than with this wait.
    ASSERT_TRUE(again.waitForExit(150s));
    EXPECT_EQ(again.standardOutput(), ok()) << again.standardError();
    EXPECT_TRUE(waitEvent(R"({"type":"ClipUpload","clip_name":"late"})")) << client.output();
    rapidjson::Document description;
    description.Parse(readTextFile(path).c_str());
    ASSERT_TRUE(description.IsObject() && description.HasMember("duration")) << readTextFile(path);
    // The late description says 1 and the re-upload's is in microseconds, so around a million for
    // this one second clip. Anything above 500 tells the two apart.
    EXPECT_GT(description["duration"].GetInt64(), 500);
    // False means that the late writer did not put its description in place. get also waits for
    // the writer to end, so the look at the folder below sees the final state.
    EXPECT_FALSE(late.get());
    for (const std::string& name : sortedFilesIn(clips))
        EXPECT_EQ(name.rfind(".late", 0), std::string::npos) << name;
}

// Whether `pid` runs (a zombie does not).
bool running(pid_t pid) {
    // The line reads like "123 (sh) S 1", with the state after the closing bracket. A command name
    // may hold brackets itself, so the last ") " is searched: here it is at 7 and the state S at
    // 9. No such text, as for a process that is gone, counts as not running.
    const std::string stat = readTextFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(") ");
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A push that stalls (a tool that never ends, with a child of its own) is
// ended with its process group after its time limit; the name is free and
// nothing of it is left. At shutdown a running push is ended, not waited for.
TEST_F(ClipUpload, AStalledToolIsEndedWithItsProcessGroup) {
    const Archive archive = makeArchive(scratch, "stall", "audio", {"clip.mka"});
    const std::string pids = scratch.file("pids");
    std::filesystem::remove(package.file("tools/ffmpeg"));
    // Writes its own process id, starts a sleep of ten minutes, writes that id too and waits.
    // Ending the shell alone would leave the sleep running, so the ids show whether the whole
    // group was ended.
    writeTextFile(package.file("tools/ffmpeg"),
                  "#!/bin/sh\necho $$ >> '" + pids + "'\nsleep 600 &\necho $! >> '" + pids + "'\nwait\n");
    ::chmod(package.file("tools/ffmpeg").c_str(), 0755);
    // The script appends, so the list grows by two ids with each run and holds the earlier runs as
    // well.
    const auto toolPids = [&] {
        std::vector<pid_t> found;
        std::istringstream lines(readTextFile(pids));
        for (std::string line; std::getline(lines, line);)
            found.push_back(static_cast<pid_t>(std::stol(line)));
        return found;
    };
    // Sets both limits, because the upload and the silence clip are both tried with the stalling
    // tool. The new server replaces the old one, and an ASSERT in here leaves only the lambda, not
    // the test.
    const auto limitToolsTo = [&](std::chrono::milliseconds limit) {
        HttpServer::Limits limits;
        limits.clipPushTimeLimit = limit;
        limits.toolTimeLimit = limit;
        startWeb(server.apiPort(), limits);
        ASSERT_NE(webPort, 0);
    };
    limitToolsTo(2s);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(upload({"clip_name=stall", "clip_type=audio", "file=@" + archive.path}).body,
              error(500, "Http API: clip conversion error"));
    EXPECT_EQ(curlRequest({webUrl("/generate_silence.cgi?sample_rate=48000&channels=mono")}).body,
              error(500, "Http API: silence clip generation error"));
    // Two limits of 2 seconds should take little more than four. The bound is far below the
    // script's ten minutes, so the tool cannot have ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    // Two runs with two ids each. Checked first, since the loop below would pass without looking
    // at anything if the list were empty.
    ASSERT_EQ(toolPids().size(), 4u);
    for (pid_t pid : toolPids())
        EXPECT_TRUE(waitFor([&] { return !running(pid); }, 30s)) << pid;
    EXPECT_EQ(sortedFilesIn(clips), std::vector<std::string>{});

    // Now the limit is far longer than the 30 seconds allowed for the stop, so a quick end can
    // only come from the shutdown.
    limitToolsTo(10min);
    ChildProcess pending;
    ASSERT_TRUE(pending.start({"/usr/bin/curl", "-sS", "-m", "300", "-F", "clip_name=stall", "-F", "clip_type=audio",
                               "-F", "file=@" + archive.path, webUrl("/clip_upload.cgi?storage=FLASH")}));
    // Four ids from before and two from this run: the shell and its child are both up when the
    // server is stopped.
    ASSERT_TRUE(waitFor([&] { return toolPids().size() == 6; }, 60s)) << pending.standardError();
    const auto stopping = std::chrono::steady_clock::now();
    web->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 30s);
    // Only that curl ends is checked, not what it got, as the server goes away under its request.
    EXPECT_TRUE(pending.waitForExit(60s));
    for (pid_t pid : toolPids())
        EXPECT_TRUE(waitFor([&] { return !running(pid); }, 30s)) << pid;
    EXPECT_EQ(sortedFilesIn(clips), std::vector<std::string>{});
}

// A full disk: a small file system of its own on the clips folder, in a
// mount namespace of the test's own.
TEST(ClipUploadDisk, AFullDiskIsAClearErrorAndLeavesNoFileOfTheClip) {
    TempDir package{"kestrova_clipupload_disk"};
    const std::string clips = package.file("localdata/clips");
    std::filesystem::create_directories(clips);
    std::filesystem::create_directories(package.file("big"));
    std::filesystem::create_directories(package.file("fits"));
    // 3 MiB on a file system of 2 MiB: this archive already fails while the upload itself is being
    // stored.
    const std::string big = package.writeFile("big/clip.mka", std::string(3 << 20, 'b'));
    // 1200 KiB: the archive fits in the 2048 KiB, but unpacking needs a second copy of the clip
    // beside it, about 2400 KiB together, so this one fails at the member.
    const std::string fits = package.writeFile("fits/clip.mka", std::string(1200 << 10, 'f'));
    for (const char* name : {"big", "fits"})
        ASSERT_EQ(runProcess({"/bin/tar", "-c", "-f", package.file(std::string(name) + ".tar"), "-C",
                              package.file(name), "clip.mka"})
                      .exitStatus,
                  0);
    // Problems are returned as text and judged outside. An empty string is success, and no value
    // at all means that the mounts could not be had, which skips the test.
    const auto result = runWithPrivateMounts([&]() -> std::string {
        if (::mount("tmpfs", clips.c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0)
            return "SKIP: cannot mount a tmpfs";
        PackageFolder::setRoot(package.path());
        HttpServer web;
        const int port = startOnFreeTcpPort([&](int candidate) { return web.start(candidate); }, 20);
        if (!port)
            return "the web API did not start";
        std::string report;
        const std::pair<std::string, std::string> cases[] = {
            {"big", error(400, "Http API: clip upload error: Cannot write to file " + Utils::jsonEscape(clips) +
                                   "\\/MPFD_Temp_1: No space left on device")},
            {"fits", error(500, "Http API: clip upload error: cannot write clip.mka: No space left on device")},
        };
        for (const auto& [name, expected] : cases) {
            const CurlReply reply =
                curlRequest({"-F", "clip_name=" + name, "-F", "clip_type=audio", "-F",
                             "file=@" + package.file(name + ".tar"), "http://127.0.0.1:" + std::to_string(port) +
                                                                         "/clip_upload.cgi?storage=FLASH"});
            if (reply.body != expected)
                report += name + ": " + reply.body + " " + reply.error + "\n";
            // An empty folder after each case is also what gives the next one the full 2 MiB to
            // start with.
            if (!sortedFilesIn(clips).empty())
                report += name + ": files left: " + sortedFilesIn(clips).front() + "\n";
        }
        web.stop();
        return report;
    });
    if (!result)
        GTEST_SKIP() << "this machine allows no mount namespace of the test's own";
    if (*result == "SKIP: cannot mount a tmpfs")
        GTEST_SKIP() << "this machine allows no tmpfs mount";
    EXPECT_EQ(*result, "");
}

} // namespace

namespace {

// The whole program: kestrova's web API has its own media server record the
// clip, and kestrova's notification server announces it to a web client.
TEST(ClipUploadProgram, KestrovaRecordsAnUploadedClip) {
    KestrovaSetup setup;
    ASSERT_TRUE(setup.startKestrova());
    const std::string api = "http://127.0.0.1:" + std::to_string(setup.webPort());
    std::string body;
    // The program takes a while to come up, so the request is repeated until it is answered with
    // status 200. The same answer brings the token the client needs.
    ASSERT_TRUE(waitFor(
        [&] {
            body = runProcess({"/usr/bin/curl", "-s", "-m", "10", api + "/ws_authorization.cgi"}, 20s).standardOutput;
            return body.find("\"status\": 200") != std::string::npos;
        },
        60s))
        << body << setup.log();
    // The token is the last quoted string of the reply: `end` is its closing quote and `start` the
    // quote before it. With 20 characters between them `end` is start + 21, and the assertion
    // makes sure of that before the token is cut out.
    const size_t end = body.rfind('"');
    const size_t start = body.rfind('"', end - 1);
    ASSERT_TRUE(start != std::string::npos && end == start + 21) << body;
    WsTestClient web;
    ASSERT_TRUE(web.start("ws://127.0.0.1:" + std::to_string(setup.eventsPort()) + "/", "events",
                          {R"(send={"authorization":")" + body.substr(start + 1, 20) + R"("})", "drain"}));
    // The upload needs a media server to register with and to push to, so it waits for the program
    // to announce that its own has started.
    ASSERT_TRUE(web.waitFor("RECV", "MediaServerStarted", 90s)) << web.output() << setup.log();

    TempDir scratch{"kestrova_clipupload_program"};
    const Archive archive = makeArchive(scratch, "tune", "audio", {"clip.mka"});
    const CurlReply reply = curlRequest({"-F", "clip_name=tune", "-F", "clip_type=audio", "-F",
                                         "file=@" + archive.path, api + "/clip_upload.cgi?storage=FLASH"});
    EXPECT_EQ(reply.body, ok()) << reply.error << setup.log();
    EXPECT_TRUE(web.waitFor("RECV", R"({"type":"ClipUpload","clip_name":"tune"})", 60s)) << web.output();
    const std::string clips = setup.packageRoot() + "/localdata/clips/";
    EXPECT_GT(Utils::getFileSize(clips + "tune.rtp"), 0);
    EXPECT_NE(readTextFile(clips + "tune.json").find("\"audio\""), std::string::npos);
    // The media server's credentials stay out of the log.
    EXPECT_EQ(setup.log().find("kelo"), std::string::npos);
    // SIGTERM must lead to an orderly end with exit status 0, also after a clip has been recorded.
    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
}

} // namespace
