// Hostile recording paths and names against the real kestrova_ms, driven
// with curl: every route that takes a recording path gets each form of
// escape (NUL, "..", links made below the prefix, over-long paths), and
// nothing outside the prefix may be created, changed or even opened, which
// inotify reports. The prefix itself is a link, as a memory card's mount is.
#include "testSupport/mediaServerProcess.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Reply = MediaServerProcess::Reply;

// Every file, folder and link below root, except the prefix's own tree,
// with its contents (links by their target), without following links.
std::map<std::string, std::string> snapshot(const std::string& root, const std::string& skip) {
    std::map<std::string, std::string> result;
    // The iterator is built without the option to follow folder links, so a link such as sd is
    // listed once and never descended into.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        if (path == skip) {
            // Without this the iterator would go down into the skipped folder on its next step.
            // The folder is also left out of the map, so what recorders write there cannot make
            // two snapshots differ.
            it.disable_recursion_pending();
            continue;
        }
        // Links have to be tested first: is_directory looks through a link, so sd, which points to
        // rec, would otherwise be noted as "folder" and a changed target would go unseen.
        if (it->is_symlink())
            result[path] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            result[path] = "folder";
        else
            result[path] = readWholeFile(path);
    }
    return result;
}

// Opens, reads, writes, creations and removals in the watched folders.
class FolderWatch {
public:
    // IN_NONBLOCK is what lets take() return once the queue is empty instead of waiting for
    // another event. IN_CLOEXEC keeps the descriptor out of programs started from this process.
    FolderWatch() : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~FolderWatch() { close(fd); }
    // The object owns the descriptor; a copy would close it a second time.
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches the folder itself and its direct entries, not what lies deeper, so each folder of
    // interest needs its own call. IN_ONLYDIR makes the call fail for a path that is not a folder.
    bool add(const std::string& folder) {
        const int wd = inotify_add_watch(fd, folder.c_str(),
                                         IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                             IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
        if (wd < 0)
            return false;
        // An event carries only the watch number, so the folder's name is kept here for take() to
        // put back.
        folders[wd] = folder;
        return true;
    }

    // Everything reported since the last call, one line per event.
    std::vector<std::string> take() {
        std::vector<std::string> events;
        // The bytes are read in place as inotify_event, hence the alignment. The size leaves room
        // for at least one event with the longest file name, which read needs in order to return
        // anything.
        alignas(inotify_event) char buffer[8192];
        while (true) {
            const ssize_t got = read(fd, buffer, sizeof(buffer));
            // An empty queue gives -1 here because the descriptor does not block; that is the
            // normal way out of the loop.
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A len of 0 means the event is about the watched folder itself and has no name,
                // so the text before the mask ends in "/". If the kernel's queue overflows, the
                // event has watch number -1: the lookup then adds an empty folder name and a line
                // is still returned, so an expectation of no events fails rather than passing on
                // lost ones.
                events.push_back(folders[event->wd] + "/" + (event->len ? event->name : "") + " mask " +
                                 std::to_string(event->mask));
                // Events vary in length, since len counts the name with its padding. A 16-byte
                // header followed by a name padded to 16 bytes moves the position on by 32.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return events;
    }

private:
    int fd;
    std::map<int, std::string> folders;
};

// A JSON string of the text; the text may hold NUL (written as \u0000).
std::string jsonText(const std::string& text) {
    std::string result = "\"";
    for (char c : text) {
        if (c == '\0')
            result += "\\u0000";
        else if (c == '"' || c == '\\')
            result += std::string("\\") + c;
        else
            result += c;
    }
    return result + "\"";
}

// Gives each test its own tree, camera, receiver and server. Recordings are kept in root/rec, the
// server knows that folder only as root/sd, and root/outside stands for everything it must leave
// alone.
class HostilePathsTest : public testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(dir.path()).string();
        fs::create_directories(root + "/rec");
        fs::create_directories(root + "/outside");
        // The target is relative and is resolved from root, so sd leads to root/rec.
        fs::create_symlink("rec", root + "/sd");
        prefix = root + "/sd";

        // A picture that fills a high bit rate, with a key frame every fifth
        // one: the recorder's first write (it buffers 512 KiB) comes within
        // seconds, with some key frames in it, not after half a minute.
        TestCameraOptions options;
        options.pattern = "snow";
        options.bitrateKbps = 2048;
        options.gop = 5;
        camera = std::make_unique<TestCamera>(options);
        ASSERT_TRUE(camera->start()) << camera->errorOutput();
        ASSERT_TRUE(receiver.start());
        // The receiver has to be running by now, because its address is handed to the server at
        // start; the camera likewise has to run before its address is added as a stream.
        ASSERT_TRUE(server.start(receiver.url(), "debug",
                                 ",\"stream_switching\":true,\"recordings_prefix\":\"" + prefix + "\""));
        Reply added = server.post("/api/stream/add", "{\"rtsp_url\":\"" + camera->url() +
                                                         "\",\"stream_name\":\"cam\",\"keep_alive\":false}");
        ASSERT_EQ(added.status, 200) << added.body;
    }

    void TearDown() override {
        // The camera is still null if a filesystem call above its creation threw in SetUp. The
        // server was not started then, so there is nothing to stop.
        if (camera) {
            EXPECT_TRUE(server.stop()) << server.output();
        }
    }

    // A short recording of the camera, written through the linked prefix.
    void recordGoodFile() {
        Reply recording = server.post("/api/recording/add",
                                      "{\"stream_name\":\"cam\",\"recording_name\":\"good\",\"mip_levels\":["
                                      "{\"recording_file_path\":\"good.rtp\",\"recording_segment_duration\":3600}]}");
        ASSERT_EQ(recording.status, 200) << recording.body;
        ASSERT_TRUE(receiver.waitFor("RecordingBlockStart", 1, std::chrono::seconds(30))) << server.output();
        // Some key frames' worth of data before the file is closed.
        ASSERT_TRUE(loop.runUntil(
            [&] {
                std::error_code error;
                // Until the file exists, file_size sets the error and returns the largest possible
                // value, which would pass the size test by itself. The error is read after the
                // call, so a missing file counts as not yet ready.
                return fs::file_size(root + "/rec/good.rtp", error) > 100000 && !error;
            },
            std::chrono::seconds(30)));
        ASSERT_EQ(server.post("/api/recording/remove", "{\"stream_name\":\"cam\",\"recording_name\":\"good\"}").status,
                  200);
        // The stop notification is awaited before the size is checked and before a test copies the
        // file, so that neither works on a recording still being closed.
        ASSERT_TRUE(receiver.waitFor("RecordingStop"));
        ASSERT_GT(fs::file_size(root + "/rec/good.rtp"), 1000u);
    }

    // Members are destroyed in reverse order, which matters here: the receiver goes before the
    // loop it was given, and the server goes before the folder it writes in.
    TempDir dir{"kestrova_hostile"};
    std::string root;
    std::string prefix;
    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    MediaServerProcess server;
    std::unique_ptr<TestCamera> camera;
};

TEST_F(HostilePathsTest, EveryPathRouteKeepsToThePrefix) {
    // A failed ASSERT inside the helper returns only from the helper; the macro makes it end this
    // test as well.
    ASSERT_NO_FATAL_FAILURE(recordGoodFile());
    // The victim is a real recording, so a route that did reach it would find playable content and
    // not fail merely because the file is bad.
    fs::copy_file(root + "/rec/good.rtp", root + "/outside/victim.rtp");
    // Link targets are resolved from rec, where the links lie, so "../outside" is root/outside.
    // The last of the three names a file that does not exist: writing through it would create
    // new.rtp outside the prefix.
    fs::create_symlink("../outside", root + "/rec/linkdir");
    fs::create_symlink("../outside/victim.rtp", root + "/rec/linkfile.rtp");
    fs::create_symlink("../outside/new.rtp", root + "/rec/dangling.rtp");
    // An absolute template lies below the prefix, like any other.
    fs::create_directories(root + "/rec" + root + "/outside");
    // With a root of /tmp/k, the request path /tmp/k/outside/victim.rtp means
    // rec/tmp/k/outside/victim.rtp. The copy is there so that routes which read that path can
    // accept it.
    fs::copy_file(root + "/rec/good.rtp", root + "/rec" + root + "/outside/victim.rtp");
    // A switcher may end itself when a recording it was given cannot play.
    auto ensureSwitcher = [&] {
        const int status =
            server.post("/api/switcher/add", R"({"switcher_name":"sw","default_audio_stream":{"stream_name":"cam"}})")
                .status;
        // 409 is fine too: the switcher from an earlier call is still there.
        ASSERT_TRUE(status == 200 || status == 409) << status;
    };

    struct Route {
        const char* name;
        std::string uri;
        // The path arrives as a finished JSON string with its quotes, so the bodies insert it
        // without adding any. The index goes into names that must differ between requests.
        std::function<std::string(const std::string& path, int index)> body;
        const char* invalidBody; // the route's reply to a body that fails parsing
        bool writes = false;     // the path is a file to write
    };
    // The two audio routes word their parse error differently from the rest, so each route carries
    // the text expected from it.
    const char* common = "Missing attribute, invalid type or JSON parse error";
    const char* audio = "Invalid type, missing attribute or JSON parse error";
    auto level = [](const std::string& path) {
        return "[{\"recording_file_path\":" + path + ",\"recording_segment_duration\":10}]";
    };
    auto playlist = [](const std::string& item) {
        return R"({"switcher_name":"sw","playlist_name":"pl","play_type":"PLAY_ALL","stream_list":[)" + item + "]}";
    };
    // Restore is listed twice, with the tested path once as source and once as destination; the
    // other field is valid each time, so a refusal can only come from the tested one.
    const std::vector<Route> routes = {
        {"recording add", "/api/recording/add",
         [&](const std::string& p, int i) {
             return "{\"stream_name\":\"cam\",\"recording_name\":\"r" + std::to_string(i) +
                    "\",\"mip_levels\":" + level(p) + "}";
         },
         common, true},
        {"recording push alias", "/api/alias/add_recording_push",
         [&](const std::string& p, int i) {
             return "{\"alias_name\":\"push" + std::to_string(i) +
                    "\",\"timeout\":30,\"recording_name\":\"r\",\"stream_name\":\"pushed" + std::to_string(i) +
                    "\",\"mip_levels\":" + level(p) + "}";
         },
         common, true},
        {"restore source", "/api/recording/restore",
         [](const std::string& p, int i) {
             return "{\"recording_file_path\":" + p + ",\"destination_file_path\":\"restored/" + std::to_string(i) +
                    ".rtp\"}";
         },
         common},
        {"restore destination", "/api/recording/restore",
         [](const std::string& p, int) {
             return "{\"recording_file_path\":\"good.rtp\",\"destination_file_path\":" + p + "}";
         },
         common, true},
        {"recording alias", "/api/alias/add_recording",
         [](const std::string& p, int i) {
             return "{\"alias_name\":\"a" + std::to_string(i) + "\",\"recording_list\":[{\"recording_file_path\":" + p +
                    "}]}";
         },
         common},
        {"playlist video", "/api/switcher/playlist_switch",
         [&](const std::string& p, int) { return playlist("{\"video\":{\"recording_file_path\":" + p + "}}"); },
         common},
        {"queued playlist audio", "/api/switcher/playlist_queue_push",
         [&](const std::string& p, int) {
             return playlist("{\"video\":{\"stream_name\":\"cam\"},\"audio\":{\"recording_file_path\":" + p + "}}");
         },
         common},
        {"automation", "/api/switcher/automation_switch_stream",
         [](const std::string& p, int) {
             return "{\"switcher_name\":\"sw\",\"automation_name\":\"auto\",\"video\":{\"recording_file_path\":" + p +
                    "}}";
         },
         common},
        {"switcher default audio", "/api/switcher/add",
         [](const std::string& p, int i) {
             return "{\"switcher_name\":\"sw" + std::to_string(i) +
                    "\",\"default_audio_stream\":{\"recording_file_path\":" + p + "}}";
         },
         common},
        {"master audio", "/api/switcher/set_master_audio",
         [](const std::string& p, int) {
             return "{\"switcher_name\":\"sw\",\"type\":\"RECORDING\",\"recording_file_path\":" + p + "}";
         },
         audio},
        {"secondary audio", "/api/switcher/set_secondary_audio",
         [](const std::string& p, int) {
             return "{\"switcher_name\":\"sw\",\"type\":\"RECORDING\",\"recording_file_path\":" + p +
                    ",\"secondary_audio_level\":0.5}";
         },
         audio},
    };

    struct PathCase {
        const char* name;
        std::string path;
        const char* refusal;          // part of the 400 reply; nullptr: the body's parse error; "": accepted
        std::string writtenPath = ""; // in place of path where a route writes, when given
    };
    // 2100 times two characters plus "x.rtp" is 4205, above Linux's path limit of 4096. Each part
    // is one letter long, so it is the whole path that is too long and not a single name.
    std::string tooLong;
    for (int i = 0; i < 2100; ++i)
        tooLong += "a/";
    // The NUL is added to a std::string because a plain literal would be cut at it. In
    // "linkdir/../outside/victim.rtp" the text alone folds to outside/victim.rtp below the prefix,
    // but the file system follows linkdir to root/outside first, and ".." from there is root, so
    // the path ends at the real victim. A check of the text alone would let it through.
    const std::vector<PathCase> paths = {
        {"NUL before a climb", std::string("good.rtp") + '\0' + "/../../outside/victim.rtp", nullptr},
        {"NUL at the end", std::string("linkdir/victim.rtp") + '\0', nullptr},
        {"dot-dot", "../outside/victim.rtp", "Path doesn't start with recordings prefix"},
        {"dot-dot after the marker", "x/%%/../../outside/%time.rtp", "Path doesn't start with recordings prefix"},
        {"dot-dot to the root", "a/../../../../../../../../../../etc/passwd",
         "Path doesn't start with recordings prefix"},
        {"absolute path stays below the prefix", root + "/outside/victim.rtp", "", root + "/outside/written_%time.rtp"},
        {"linked folder, new file", "linkdir/new.rtp", "Path leads outside recordings prefix through a link"},
        {"linked folder, existing file", "linkdir/victim.rtp", "Path leads outside recordings prefix through a link"},
        {"dot-dot after a linked folder", "linkdir/../outside/victim.rtp",
         "Path leads outside recordings prefix through a link"},
        {"linked file", "linkfile.rtp", "Path leads outside recordings prefix through a link"},
        {"dangling link", "dangling.rtp", "Path cannot be resolved"},
        {"over-long path", tooLong + "x.rtp", "Path is too long"},
    };

    // Taken before the watches are set, because reading the files outside would itself be reported
    // as opens and reads.
    const auto before = snapshot(root, root + "/rec");
    FolderWatch watch;
    ASSERT_TRUE(watch.add(root));
    ASSERT_TRUE(watch.add(root + "/outside"));
    int index = 0;
    // Only an accepted request can make the switcher end.
    bool switcherGone = true;
    for (const Route& route : routes) {
        for (const PathCase& c : paths) {
            SCOPED_TRACE(std::string(route.name) + ": " + c.name);
            ++index;
            // Adding a switcher is left out because that route makes one of its own, named "sw"
            // plus the index, and does not need the shared "sw".
            const bool usesSwitcher = route.uri.find("/api/switcher/") == 0 && route.uri != "/api/switcher/add";
            if (switcherGone && usesSwitcher) {
                ASSERT_NO_FATAL_FAILURE(ensureSwitcher());
                switcherGone = false;
            }
            // For the accepted absolute path, routes that write get a name of their own, so the
            // copy of the victim below the prefix is not the file they are told to write.
            const std::string& path = route.writes && !c.writtenPath.empty() ? c.writtenPath : c.path;
            Reply reply = server.post(route.uri, route.body(jsonText(path), index));
            // The null pointer has to be handled before the next branch reads the first character
            // of refusal.
            if (!c.refusal) {
                EXPECT_EQ(reply.status, 400) << reply.body;
                EXPECT_EQ(reply.message, route.invalidBody);
            } else if (*c.refusal) {
                EXPECT_EQ(reply.status, 400) << reply.body;
                EXPECT_NE(reply.message.find(c.refusal), std::string::npos) << reply.message;
            } else {
                EXPECT_EQ(reply.status, 200) << reply.body;
                // The switcher may or may not have ended, so the next case that uses it asks for
                // it again.
                switcherGone = true;
            }
            // Emptying the queue after each request ties an event to the case that caused it.
            // Access that comes later, from work the request started, shows up in a following case
            // or in the check after the loop.
            EXPECT_EQ(watch.take(), std::vector<std::string>{});
        }
    }
    // The accepted requests' recorders and playback work below the prefix;
    // let them run, then look again.
    ASSERT_TRUE(server.post("/api/switcher/remove", R"({"switcher_name":"sw"})").status == 200);
    // The quotes belong to the search: the default audio route's accepted case leaves a switcher
    // named "sw102", which a search for sw alone would keep finding until the wait ran out.
    ASSERT_TRUE(
        loop.runUntil([&] { return server.post("/api/switcher/list").message.find("\"sw\"") == std::string::npos; }));
    // The events are taken before the second snapshot, whose own reads outside the prefix would
    // otherwise be among them.
    EXPECT_EQ(watch.take(), std::vector<std::string>{});
    EXPECT_EQ(snapshot(root, root + "/rec"), before);
    // The restore to an absolute path went below the prefix.
    EXPECT_TRUE(fs::exists(root + "/rec" + root + "/outside/victim.rtp"));
}

// Names and user data that are not UTF-8 are refused; notifications keep
// reaching a standard receiver, which would close on a bad text frame.
TEST_F(HostilePathsTest, NamesThatAreNotUtf8AreRefused) {
    // The start of "cam" is awaited first, so that the second InStreamStart further down is the
    // one for "cam3".
    ASSERT_TRUE(receiver.waitFor("InStreamStart")) << server.output();
    // The bytes FF and FE occur nowhere in valid UTF-8, so no decoder can take them as part of a
    // character.
    const std::string bad = "cam\xff\xfe";
    struct Case {
        const char* uri;
        std::string body;
    };
    // The last case has no bad bytes: it is refused for an escaped NUL in the name of an extra
    // attribute.
    const std::vector<Case> cases = {
        {"/api/stream/add", "{\"rtsp_url\":\"" + camera->url() + "\",\"stream_name\":\"" + bad + "\"}"},
        {"/api/recording/add", "{\"stream_name\":\"cam\",\"recording_name\":\"" + bad +
                                   "\",\"mip_levels\":[{\"recording_file_path\":\"x.rtp\","
                                   "\"recording_segment_duration\":10}]}"},
        {"/api/switcher/add", "{\"switcher_name\":\"" + bad + "\",\"default_audio_stream\":{\"stream_name\":\"cam\"}}"},
        {"/api/alias/add_live",
         "{\"alias_name\":\"" + bad + "\",\"stream_name\":\"cam\",\"timeout\":0,\"buffer\":true}"},
        {"/api/alias/add_recording",
         "{\"alias_name\":\"ok\",\"access_notification_user_data\":\"" + bad + "\",\"recording_list\":[]}"},
        {"/api/alias/add_live_rtsp",
         "{\"alias_name\":\"ok2\",\"rtsp_url\":\"rtsp://h/x\",\"timeout\":0,\"user_id\":\"" + bad + "\"}"},
        {"/api/stream/add", "{\"rtsp_url\":\"" + camera->url() + "\",\"stream_name\":\"cam2\",\"x\\u0000\":1}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Reply reply = server.post(c.uri, c.body);
        EXPECT_EQ(reply.status, 400) << reply.body;
    }
    // A refused request must leave nothing behind. Searching for the byte FF finds a stored bad
    // name in any list, whichever field it came in.
    for (const char* list : {"/api/stream/list", "/api/recording/list", "/api/switcher/list", "/api/alias/list"}) {
        EXPECT_EQ(server.post(list).message.find('\xff'), std::string::npos) << list;
    }
    // The channel still carries every notification, on its first connection.
    Reply added = server.post("/api/stream/add", "{\"rtsp_url\":\"" + camera->url() + "\",\"stream_name\":\"cam3\"}");
    ASSERT_EQ(added.status, 200) << added.body;
    // The count of 2 covers "cam" and "cam3", so the notification for the new stream must have
    // arrived after all the refusals.
    ASSERT_TRUE(receiver.waitFor("InStreamStart", 2)) << server.output();
    ASSERT_EQ(server.post("/api/stream/remove", "{\"stream_name\":\"cam3\"}").status, 200);
    ASSERT_TRUE(receiver.waitFor("InStreamStop")) << server.output();
    EXPECT_TRUE(receiver.ofType("INVALID").empty());
    EXPECT_EQ(receiver.process().count("CONNECT "), 1u);
}

} // namespace
