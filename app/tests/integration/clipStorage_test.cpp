// Clip storage: the flash and SD card clip folders, the SD card check against
// real mounts (a tmpfs in a mount namespace of the test's own), clip names,
// the removal of a clip's files, and the clip routes of the web API served
// by the server in the test process to curl, with the removal event reaching
// a WebSocket client.
#include "output/clipName.h"
#include "packageFolder.h"
#include "runtime/utils.h"
#include "sdCardFolder.h"
#include "testSupport/curlClient.h"
#include "testSupport/freePort.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/privateMounts.h"
#include "testSupport/tempDir.h"
#include "testSupport/wsTestClient.h"
#include "web/httpServer.h"
#include "web/wsServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    ::closedir(dir);
    return names;
}

bool isFolder(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The error text of getClipsDirectory, "" when it returned.
std::string clipsDirectoryError(const std::string& storage, std::string* folder = nullptr) {
    const Result<std::string> result = HttpServer::getClipsDirectory(storage);
    if (result && folder)
        *folder = *result;
    return result.error();
}

// Package and SD card folders of the test's own, restored afterwards.
class ClipStorage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(dir.file("package").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir.file("package/localdata").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir.file("SD_DISK").c_str(), 0755), 0);
        PackageFolder::setRoot(dir.file("package"));
        SdCardFolder::setRoot(dir.file("SD_DISK/kestrova"));
    }
    void TearDown() override {
        PackageFolder::setRoot("");
        SdCardFolder::setRoot("");
    }

    TempDir dir{"kestrova_clips"};
};

TEST(ClipNames, OnlyNamesThatStayInTheirFolderAreSafe) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a", true},
        {"Clip 1", true},
        {"my_clip-2", true},
        {"silence", true},
        {"intro.v2", true},
        {"a.b", true},
        {"...", true},
        {"caf\xc3\xa9", true},
        {"\xe6\x98\xa0\xe5\x83\x8f \xf0\x9f\x8e\xac", true},
        {"a\\b", true},
        {"a*", true},
        {"a'b", true},
        {"$(id)", true},
        {std::string(255, 'x'), true},
        {std::string(256, 'x'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"../a", false},
        {"a/b", false},
        {"/a", false},
        {"a%2F", false},
        {"%s", false},
        {"a\nb", false},
        {"a\tb", false},
        {"a\x7f", false},
        {"a\xc2\x85", false},  // C1 control
        {std::string("a\0b", 3), false},
        {"caf\xe9", false},     // Latin-1, not UTF-8
        {"a\xc0\xaf", false},  // overlong "/"
        {"\xed\xa0\x80", false}, // surrogate
    };
    for (const auto& [name, safe] : cases)
        EXPECT_EQ(ClipName::isValid(name), safe) << name;
}

TEST_F(ClipStorage, RemovalDeletesTheSixFilesOfTheClipOnly) {
    const std::string folder = dir.file("clips/");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::vector<std::string> clipFiles = {"a b.jpg", "a b.json",  "a b_tr.json", "a b_server_info.json",
                                                "a b.rtp", "a b_tr.rtp"};
    const std::vector<std::string> others = {"a b.txt", "a b2.rtp", "a.rtp", "a b.rtp.tmp_x", "b.json"};
    for (const std::string& name : clipFiles)
        dir.writeFile("clips/" + name, "x");
    for (const std::string& name : others)
        dir.writeFile("clips/" + name, "x");
    HttpServer::removeClipFiles(folder, "a b");
    EXPECT_EQ(filesIn(folder), std::set<std::string>(others.begin(), others.end()));
    // Nothing left to delete is no error.
    HttpServer::removeClipFiles(folder, "a b");
    HttpServer::removeClipFiles(folder, "never");
    // A name that would leave the folder deletes nothing.
    dir.writeFile("outside.json", "x");
    HttpServer::removeClipFiles(folder, "../outside");
    EXPECT_EQ(filesIn(dir.path()).count("outside.json"), 1u);
}

TEST_F(ClipStorage, FlashFolderIsMadeAndTestedForWriting) {
    std::string folder;
    EXPECT_EQ(clipsDirectoryError("FLASH", &folder), "");
    EXPECT_EQ(folder, dir.file("package/localdata/clips"));
    EXPECT_TRUE(isFolder(folder));
    // The writing test leaves nothing behind.
    EXPECT_TRUE(filesIn(folder).empty());
    EXPECT_EQ(clipsDirectoryError("FLASH", &folder), "");

    // Only one level is made.
    PackageFolder::setRoot(dir.file("nowhere"));
    EXPECT_EQ(clipsDirectoryError("FLASH"), "Http API: Storage is not available");
    EXPECT_FALSE(isFolder(dir.file("nowhere")));
}

TEST_F(ClipStorage, SdCardFolderIsNotMadeWithoutAMount) {
    // SD_DISK is a plain folder here, not a mount point; any name but
    // "FLASH" means the SD card.
    for (const std::string storage : {"SD_DISK", "", "flash", "sd"}) {
        EXPECT_EQ(clipsDirectoryError(storage), "Http API: Storage is not available") << storage;
        EXPECT_FALSE(HttpServer::isStorageMounted(dir.file("SD_DISK"), "kestrova"));
    }
    EXPECT_TRUE(filesIn(dir.file("SD_DISK")).empty());
    EXPECT_FALSE(HttpServer::isStorageMounted(dir.file("missing"), "kestrova"));
    EXPECT_FALSE(HttpServer::isStorageMounted("", "kestrova"));
    EXPECT_FALSE(isFolder(dir.file("missing")));

    // A folder that is already there is used as it is.
    ASSERT_EQ(::mkdir(dir.file("SD_DISK/kestrova").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("SD_DISK/kestrova/clips").c_str(), 0755), 0);
    std::string folder;
    EXPECT_EQ(clipsDirectoryError("SD_DISK", &folder), "");
    EXPECT_EQ(folder, dir.file("SD_DISK/kestrova/clips"));
}

// In a mount namespace of the test's own: a tmpfs at the SD card's mount
// point (its path with a blank, which mountinfo writes as \040) is found and
// its folder made; a plain folder on a mounted file system, and one whose
// path is only the start of a mount point's path, are not mount points.
TEST_F(ClipStorage, MountedSdCardIsDetectedByExactMountFields) {
    const std::string mountPoint = dir.file("SD DISK");
    const std::string other = dir.file("t");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    const auto result = runWithPrivateMounts([&]() -> std::string {
        std::string failures;
        auto check = [&](bool condition, const std::string& what) {
            if (!condition)
                failures += what + "\n";
        };
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=8m") != 0)
            return std::string("mount failed: ") + std::strerror(errno);
        SdCardFolder::setRoot(mountPoint + "/kestrova");
        check(HttpServer::isStorageMounted(mountPoint, "kestrova"), "tmpfs not seen as mounted");
        check(isFolder(mountPoint + "/kestrova"), "package folder not made");
        check(HttpServer::isStorageMounted(mountPoint + "/", "kestrova"), "trailing slash not accepted");
        std::string folder;
        const std::string error = clipsDirectoryError("SD_DISK", &folder);
        check(error.empty(), "SD card refused: " + error);
        check(folder == mountPoint + "/kestrova/clips", "SD card folder " + folder);
        check(filesIn(folder).empty(), "writing test left files");

        // A file where the package folder belongs: not usable.
        ::close(::open((mountPoint + "/plain").c_str(), O_CREAT | O_WRONLY, 0644));
        check(!HttpServer::isStorageMounted(mountPoint, "plain"), "a file taken for the package folder");

        // A tmpfs at t, a plain folder t/SD in it and a bind mount of
        // t/x at t/SD2: same device, and t/SD2's path starts with t/SD.
        if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=1m") != 0)
            return std::string("second mount failed: ") + std::strerror(errno);
        for (const char* name : {"/SD", "/SD2", "/x"})
            ::mkdir((other + name).c_str(), 0755);
        if (::mount((other + "/x").c_str(), (other + "/SD2").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("bind mount failed: ") + std::strerror(errno);
        check(!HttpServer::isStorageMounted(other + "/SD", "kestrova"), "plain folder taken for a mount");
        check(!isFolder(other + "/SD/kestrova"), "folder made on a plain folder");
        check(HttpServer::isStorageMounted(other + "/SD2", "kestrova"), "bind mount not seen");
        check(HttpServer::isStorageMounted(other, "kestrova"), "second tmpfs not seen");

        // Unmounted again, the SD card is gone with its folder.
        ::umount(mountPoint.c_str());
        check(!HttpServer::isStorageMounted(mountPoint, "kestrova"), "unmounted SD card still seen");
        check(clipsDirectoryError("SD_DISK") == "Http API: Storage is not available", "unmounted SD card used");
        return failures;
    });
    if (!result)
        GTEST_SKIP() << "this machine gives no private mount namespace (needs root and the capability)";
    EXPECT_EQ(*result, "");
    // Nothing of the namespace's mounts reached this process.
    EXPECT_TRUE(filesIn(mountPoint).empty());
}

// Writes a file below `folder`, making the folders on its way.
void writeAt(const std::string& folder, const std::string& relative, const std::string& content) {
    const std::string path = folder + relative;
    Utils::makeDirectories(path.substr(0, path.rfind('/')), 0755, true);
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string okReply(const std::string& data) {
    return R"({"status": 200, "message": "OK", "data": )" + data + "}";
}

std::string errorReply(const std::string& message) {
    return R"({"status": 400, "message": ")" + message + R"("})";
}

struct StorageFigures {
    int64_t size = 0;
    int64_t available = 0;
};

// What statvfs says of the file system holding `path`, available space
// rounded down to whole MiB.
StorageFigures figuresOf(const std::string& path) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0)
        return {};
    return {static_cast<int64_t>(status.f_frsize) * static_cast<int64_t>(status.f_blocks),
            static_cast<int64_t>((static_cast<uint64_t>(status.f_frsize) * status.f_bavail) >> 20) << 20};
}

std::string storageRecord(const std::string& storage, bool writable, const StorageFigures& figures) {
    return R"({"storage":")" + storage + R"(","writable":)" + (writable ? "true" : "false") + R"(,"size":)" +
           std::to_string(figures.size) + R"(,"available":)" + std::to_string(figures.available) + "}";
}

// The web API server of the test process on a free port.
class RunningApi {
public:
    explicit RunningApi(const HttpServer::Services& services = {}) : server(HttpServer::Limits(), services) {
        port = startOnFreeTcpPort([&](int candidate) { return server.start(candidate); }, 20);
    }
    bool started() const { return port != 0; }
    CurlReply get(const std::string& path) const {
        return curlRequest({"--path-as-is", "http://127.0.0.1:" + std::to_string(port) + path});
    }

private:
    HttpServer server;
    int port = 0;
};

class ClipRoutes : public ClipStorage {
protected:
    void SetUp() override {
        ClipStorage::SetUp();
        ASSERT_TRUE(api.started());
    }
    // Fresh flash and SD card folders below `name` (neither clips folder
    // made yet).
    void useFolders(const std::string& name) {
        const std::string root = dir.file(name);
        Utils::makeDirectories(root + "/package/localdata", 0755, true);
        Utils::makeDirectories(root + "/SD_DISK", 0755, true);
        PackageFolder::setRoot(root + "/package");
        SdCardFolder::setRoot(root + "/SD_DISK/kestrova");
    }
    std::string flash() const { return PackageFolder::root() + "localdata/clips/"; }
    std::string sdCard() const { return SdCardFolder::root() + "clips/"; }

    RunningApi api;
};

const std::string kAudio =
    R"({"duration":5000,"stream_list":[{"type":"audio","sample_rate":48000,"channel_count":2}]})";
const std::string kVideo = R"({"duration":10,"stream_list":[{"type":"video","width":640},{"type":"audio"}]})";
const std::string kVideoInfo = R"({"fps":25,"bitrate_kbps":2000,"gop_length":50})";

std::string withStorage(const std::string& description, const std::string& storage) {
    return description.substr(0, description.size() - 1) + R"(,"storage":")" + storage + "\"}";
}

std::string videoListed(int fps, int bitrate, int gop, const std::string& storage) {
    return R"({"duration":10,"stream_list":[{"type":"video","width":640,"fps":)" + std::to_string(fps) +
           R"(,"bitrate":)" + std::to_string(bitrate) + R"(,"gop":)" + std::to_string(gop) +
           R"(},{"type":"audio"}],"storage":")" + storage + "\"}";
}

TEST_F(ClipRoutes, ClipListShowsEachStoragesClipsWithTheirDescriptions) {
    using Files = std::map<std::string, std::string>;
    struct Case {
        std::string what;
        Files flash;
        Files sdCard;
        std::string data;
    };
    const std::string deep = R"({"stream_list":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}";
    const std::vector<Case> cases = {
        {"no clips folders at all", {}, {}, R"({"clip_list":{}})"},
        {"files that are no clip recordings",
         {{"a.json", kAudio},
          {"notes.txt", "x"},
          {"b.RTP", ""},
          {"b.json", kAudio},
          {"c.rtpx", ""},
          {"c.json", kAudio}},
         {{"a.json.tmp_x", kAudio}},
         R"({"clip_list":{}})"},
        {"a clip on both storages: flash first, then the SD card",
         {{"a.rtp", ""}, {"a.json", kAudio}},
         {{"a.rtp", ""}, {"a.json", kVideo}, {"a_server_info.json", kVideoInfo}},
         R"({"clip_list":{"a":)" + withStorage(kAudio, "FLASH") + R"(,"a":)" + videoListed(25, 2000, 50, "SD_DISK") +
             "}}"},
        {"transitions and names with _tr are left out",
         {{"a.rtp", ""},
          {"a.json", kAudio},
          {"a_tr.rtp", ""},
          {"a_tr.json", kAudio},
          {"my_track.rtp", ""},
          {"my_track.json", kAudio}},
         {},
         R"({"clip_list":{"a":)" + withStorage(kAudio, "FLASH") + "}}"},
        {"server information without gop_length",
         {{"v.rtp", ""}, {"v.json", kVideo}, {"v_server_info.json", R"({"fps":25,"bitrate_kbps":2000})"}},
         {},
         R"({"clip_list":{"v":)" + videoListed(0, 0, 0, "FLASH") + "}}"},
        {"a fractional frame rate",
         {{"v.rtp", ""},
          {"v.json", kVideo},
          {"v_server_info.json", R"({"fps":29.97,"bitrate_kbps":2000,"gop_length":50})"}},
         {},
         R"({"clip_list":{"v":)" + videoListed(0, 0, 0, "FLASH") + "}}"},
        {"a bit rate past a 32-bit int",
         {{"v.rtp", ""},
          {"v.json", kVideo},
          {"v_server_info.json", R"({"fps":25,"bitrate_kbps":3000000000,"gop_length":50})"}},
         {},
         R"({"clip_list":{"v":)" + videoListed(0, 0, 0, "FLASH") + "}}"},
        {"server information that is no JSON object",
         {{"v.rtp", ""}, {"v.json", kVideo}, {"v_server_info.json", R"({"fps":25,)"}},
         {{"v.rtp", ""}, {"v.json", kVideo}, {"v_server_info.json", "[25,2000,50]"}},
         R"({"clip_list":{"v":)" + videoListed(0, 0, 0, "FLASH") + R"(,"v":)" + videoListed(0, 0, 0, "SD_DISK") + "}}"},
        {"an audio clip is its description plus the storage",
         {},
         {{"m.rtp", ""}, {"m.json", R"({"x":{"y":[1,"2",null]},"stream_list":[{"type":"audio"}],"duration":1})"}},
         R"({"clip_list":{"m":{"x":{"y":[1,"2",null]},"stream_list":[{"type":"audio"}],"duration":1,"storage":"SD_DISK"}}})"},
        {"an empty stream list",
         {{"e.rtp", ""}, {"e.json", R"({"duration":0,"stream_list":[]})"}, {"e_server_info.json", kVideoInfo}},
         {},
         R"({"clip_list":{"e":{"duration":0,"stream_list":[],"storage":"FLASH"}}})"},
        {"stream entries that are no video objects stay as they are",
         {{"o.rtp", ""},
          {"o.json", R"({"stream_list":[1,"video",{"type":5},{"kind":"video"},{"type":"Video"}]})"},
          {"o_server_info.json", kVideoInfo}},
         {},
         R"({"clip_list":{"o":{"stream_list":[1,"video",{"type":5},{"kind":"video"},{"type":"Video"}],"storage":"FLASH"}}})"},
        {"a recording in a sub-folder, described in the clips folder itself",
         {{"sub/x.rtp", ""}, {"sub/x.json", kAudio}, {"x.json", kVideo}, {"x_server_info.json", kVideoInfo}},
         {},
         R"({"clip_list":{"x":)" + videoListed(25, 2000, 50, "FLASH") + "}}"},
        {"descriptions that are missing or not usable",
         {{"b.rtp", ""},
          {"c.rtp", ""},
          {"c.json", "not json"},
          {"d.rtp", ""},
          {"d.json", "[]"},
          {"e.rtp", ""},
          {"e.json", R"({"duration":1})"},
          {"f.rtp", ""},
          {"f.json", R"({"stream_list":{}})"},
          {"g.rtp", ""},
          {"g.json", deep},
          {"h.rtp", ""},
          {"h.json", std::string(R"({"stream_list":[]})") + "x"}},
         {},
         R"({"clip_list":{}})"},
        {"a name that needs escaping as a key",
         {{"q\"uo\\te.rtp", ""}, {"q\"uo\\te.json", kAudio}},
         {},
         R"({"clip_list":{"q\"uo\\te":)" + withStorage(kAudio, "FLASH") + "}}"},
    };
    int index = 0;
    for (const Case& c : cases) {
        useFolders("case" + std::to_string(index++));
        for (const auto& [name, content] : c.flash)
            writeAt(flash(), name, content);
        for (const auto& [name, content] : c.sdCard)
            writeAt(sdCard(), name, content);
        for (const std::string path : {"/clip_list.cgi", "/local/kestrova/clip_list.cgi?x=1"}) {
            const CurlReply reply = api.get(path);
            ASSERT_EQ(reply.exitStatus, 0) << c.what << reply.error;
            EXPECT_EQ(reply.httpStatus, 200) << c.what;
            EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.what;
            EXPECT_EQ(reply.body, okReply(c.data)) << c.what;
        }
    }
}

// Descriptions rewritten in place (truncated, then written in pieces) while
// the list is asked for: each reply lists the clip whole or leaves it out.
TEST_F(ClipRoutes, ClipListReadsDescriptionsThatAreBeingWritten) {
    useFolders("busy");
    writeAt(flash(), "w.rtp", "");
    writeAt(flash(), "w.json", kAudio);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            std::ofstream stream(flash() + "w.json", std::ios::binary | std::ios::trunc);
            for (const char c : kAudio) {
                stream.put(c);
                stream.flush();
            }
        }
    });
    const std::string listed = okReply(R"({"clip_list":{"w":)" + withStorage(kAudio, "FLASH") + "}}");
    const std::string empty = okReply(R"({"clip_list":{}})");
    for (int i = 0; i < 40; ++i) {
        const CurlReply reply = api.get("/clip_list.cgi");
        ASSERT_EQ(reply.exitStatus, 0) << reply.error;
        EXPECT_TRUE(reply.body == listed || reply.body == empty) << reply.body;
    }
    stop = true;
    writer.join();
}

TEST_F(ClipRoutes, RemovalDeletesTheClipAndTellsTheWebClients) {
    std::shared_ptr<WsServer> events;
    const int eventsPort = startOnFreeTcpPort([&](int port) {
        events = std::make_shared<WsServer>();
        return events->start(port);
    });
    ASSERT_NE(eventsPort, 0);
    HttpServer::Services services;
    services.events = events;
    const RunningApi withEvents(services);
    ASSERT_TRUE(withEvents.started());

    useFolders("remove");
    const std::vector<std::string> suffixes = {".jpg", ".json", "_tr.json", "_server_info.json", ".rtp", "_tr.rtp"};
    for (const std::string& suffix : suffixes) {
        writeAt(flash(), "a b" + suffix, "x");
        writeAt(sdCard(), "a b" + suffix, "x");
    }
    // Names beyond letters and digits that a user may store.
    for (const std::string name : {"intro.v2", "Caf\xc3\xa9"}) {
        for (const std::string& suffix : suffixes)
            writeAt(flash(), name + suffix, "x");
    }
    writeAt(flash(), "other.rtp", "x");
    writeAt(dir.path() + "/remove/package/localdata/", "outside.json", "x");

    WsTestClient client;
    ASSERT_TRUE(
        client.start("ws://127.0.0.1:" + std::to_string(eventsPort) + "/", "events",
                     {R"(send={"authorization":")" + events->generateToken().value() + R"("})", "until=last", "close"}));
    ASSERT_TRUE(client.waitFor("RECV", "authorization")) << client.output();

    // From the flash storage only.
    EXPECT_EQ(withEvents.get("/clip_remove.cgi?clip_name=a%20b&storage=FLASH").body, okReply("{}"));
    EXPECT_EQ(withEvents.get("/clip_remove.cgi?clip_name=intro.v2&storage=FLASH").body, okReply("{}"));
    EXPECT_EQ(withEvents.get("/clip_remove.cgi?clip_name=Caf%C3%A9&storage=FLASH").body, okReply("{}"));
    EXPECT_EQ(filesIn(flash()), std::set<std::string>{"other.rtp"});
    EXPECT_EQ(filesIn(sdCard()).size(), suffixes.size());

    // Unusable names are refused and delete nothing.
    for (const std::string& query :
         std::vector<std::string>{"", "?storage=FLASH", "?clip_name=", "?clip_name=.", "?clip_name=..",
                                  "?clip_name=..%2Foutside&storage=FLASH", "?clip_name=a%2Fb", "?clip_name=a%25b",
                                  "?clip_name=Caf%E9", "?clip_name=a%0Ab", "?clip_name=" + std::string(256, 'x')}) {
        EXPECT_EQ(withEvents.get("/clip_remove.cgi" + query).body, errorReply("Http API: missing parameter clip_name"))
            << query;
    }
    EXPECT_EQ(filesIn(dir.path() + "/remove/package/localdata").count("outside.json"), 1u);

    // Without a storage: the SD card's folder, whether or not a card is there.
    EXPECT_EQ(withEvents.get("/clip_remove.cgi?clip_name=a%20b").body, okReply("{}"));
    EXPECT_TRUE(filesIn(sdCard()).empty());
    // Nothing to delete is no error.
    EXPECT_EQ(withEvents.get("/clip_remove.cgi?clip_name=last&storage=FLASH").body, okReply("{}"));

    ASSERT_TRUE(client.waitDone()) << client.output();
    const std::vector<std::string> expected = {
        R"({"type":"authorization","state":"OK"})", R"({"type":"ClipRemove","clip_name":"a b"})",
        R"({"type":"ClipRemove","clip_name":"intro.v2"})", "{\"type\":\"ClipRemove\",\"clip_name\":\"Caf\xc3\xa9\"}",
        R"({"type":"ClipRemove","clip_name":"a b"})", R"({"type":"ClipRemove","clip_name":"last"})"};
    EXPECT_EQ(client.received(), expected) << client.output();
}

TEST_F(ClipRoutes, PreviewSendsTheRegularPictureFileOnly) {
    useFolders("preview");
    std::string picture;
    for (int i = 0; i < 70000; ++i)
        picture += static_cast<char>(i * 7 % 256);
    writeAt(flash(), "p.jpg", picture);
    writeAt(sdCard(), "p.jpg", "sd card picture");
    writeAt(flash(), "empty.jpg", "");
    writeAt(flash(), "intro.v2.jpg", "v2 picture");
    writeAt(flash(), "Caf\xc3\xa9.jpg", "cafe picture");
    writeAt(dir.path() + "/preview/", "secret.jpg", "secret");
    ASSERT_EQ(::symlink((dir.path() + "/preview/secret.jpg").c_str(), (flash() + "link.jpg").c_str()), 0);
    ASSERT_EQ(::mkdir((flash() + "folder.jpg").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((flash() + "pipe.jpg").c_str(), 0644), 0);

    struct Case {
        std::string query;
        std::string body; // the picture, or the error reply
        bool picture;
    };
    const std::vector<Case> cases = {
        {"?clip_name=p&storage=FLASH", picture, true},
        {"?clip_name=p", "sd card picture", true},
        {"?clip_name=p&storage=SD_DISK", "sd card picture", true},
        {"?clip_name=empty&storage=FLASH", "", true},
        {"?clip_name=intro.v2&storage=FLASH", "v2 picture", true},
        {"?clip_name=Caf%C3%A9&storage=FLASH", "cafe picture", true},
        {"?clip_name=%25s&storage=FLASH", errorReply("HttpServer: clip_name not specified"), false},
        {"?clip_name=missing&storage=FLASH", errorReply("HttpServer: image not found"), false},
        {"?clip_name=link&storage=FLASH", errorReply("HttpServer: image not found"), false},
        {"?clip_name=folder&storage=FLASH", errorReply("HttpServer: image not found"), false},
        {"?clip_name=pipe&storage=FLASH", errorReply("HttpServer: image not found"), false},
        {"?clip_name=empty", errorReply("HttpServer: image not found"), false},
        {"", errorReply("HttpServer: clip_name not specified"), false},
        {"?clip_name=&storage=FLASH", errorReply("HttpServer: clip_name not specified"), false},
        {"?clip_name=..&storage=FLASH", errorReply("HttpServer: clip_name not specified"), false},
        {"?clip_name=..%2F..%2Fsecret&storage=FLASH", errorReply("HttpServer: clip_name not specified"), false},
        // The argument ends at the NUL: the picture of a clip "p.jpg", which is none.
        {"?clip_name=p.jpg%00&storage=FLASH", errorReply("HttpServer: image not found"), false},
    };
    for (const Case& c : cases) {
        const CurlReply reply = api.get("/clip_preview.cgi" + c.query);
        ASSERT_EQ(reply.exitStatus, 0) << c.query << reply.error;
        EXPECT_EQ(reply.httpStatus, 200) << c.query;
        EXPECT_EQ(reply.header("Content-Type"), c.picture ? "image/*" : "application/json") << c.query;
        if (c.picture) {
            EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.body.size())) << c.query;
        }
        EXPECT_TRUE(reply.body == c.body) << c.query << ": " << reply.body.size() << " bytes";
    }
}

TEST_F(ClipRoutes, StorageListWithoutSdCard) {
    useFolders("storage");
    const CurlReply reply = api.get("/get_storage.cgi");
    ASSERT_EQ(reply.exitStatus, 0) << reply.error;
    // The flash folder was made; the figures are those of its file system,
    // which other processes may be writing to: the size is fixed, the space
    // available only close.
    const StorageFigures flashFigures = figuresOf(flash());
    EXPECT_TRUE(isFolder(flash()));
    const std::string prefix = okReply(R"([{"storage":"FLASH","writable":true,"size":)" +
                                       std::to_string(flashFigures.size) + R"(,"available":)");
    ASSERT_EQ(reply.body.rfind(prefix.substr(0, prefix.size() - 1), 0), 0u) << reply.body;
    const size_t availableAt = prefix.size() - 1;
    const int64_t available = std::stoll(reply.body.substr(availableAt));
    EXPECT_EQ(available % (1 << 20), 0);
    EXPECT_LT(std::llabs(available - flashFigures.available), int64_t(512) << 20);
    const std::string sd = R"(},{"storage":"SD_DISK","writable":false,"size":0,"available":0}]})";
    EXPECT_EQ(reply.body.substr(reply.body.size() - sd.size()), sd) << reply.body;
    EXPECT_FALSE(isFolder(SdCardFolder::root()));

    // A package folder without "localdata": the flash storage is missing too.
    PackageFolder::setRoot(dir.file("nowhere"));
    EXPECT_EQ(api.get("/get_storage.cgi").body,
              okReply(R"([{"storage":"FLASH","writable":false,"size":0,"available":0},)"
                      R"({"storage":"SD_DISK","writable":false,"size":0,"available":0}])"));
}

// Both storages on a tmpfs of their own in a mount namespace of the test's
// own, with the web API served there: the SD card is found and its folder
// made, and the figures are statvfs's, also after a file took space.
TEST_F(ClipStorage, StorageListOnMountedFileSystems) {
    const std::string localData = dir.file("package/localdata");
    const std::string mountPoint = dir.file("SD_DISK");
    const auto result = runWithPrivateMounts([&]() -> std::string {
        if (::mount("tmpfs", localData.c_str(), "tmpfs", 0, "size=8m") != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=24m") != 0)
            return std::string("mount failed: ") + std::strerror(errno);
        RunningApi api;
        if (!api.started())
            return "the web API did not start";
        std::string failures;
        auto expect = [&](const std::string& what) {
            const std::string reply = api.get("/get_storage.cgi").body;
            const std::string expected =
                okReply("[" + storageRecord("FLASH", true, figuresOf(localData + "/clips")) + "," +
                        storageRecord("SD_DISK", true, figuresOf(mountPoint + "/kestrova/clips")) + "]");
            if (reply != expected)
                failures += what + ": " + reply + " expected " + expected + "\n";
        };
        expect("empty");
        if (!isFolder(mountPoint + "/kestrova/clips"))
            failures += "SD card folder not made\n";
        writeAt(mountPoint + "/kestrova/clips/", "big.rtp", std::string(5 << 20, 'x'));
        writeAt(localData + "/clips/", "big.rtp", std::string(3 << 20, 'x'));
        expect("after writing");
        if (figuresOf(mountPoint).size != 24 << 20)
            failures += "unexpected tmpfs size\n";
        // Clips of a mounted card are listed as such.
        writeAt(mountPoint + "/kestrova/clips/", "big.json", kAudio);
        const std::string list = api.get("/clip_list.cgi").body;
        if (list != okReply(R"({"clip_list":{"big":)" + withStorage(kAudio, "SD_DISK") + "}}"))
            failures += "list: " + list + "\n";
        return failures;
    });
    if (!result)
        GTEST_SKIP() << "this machine gives no private mount namespace (needs root and the capability)";
    EXPECT_EQ(*result, "");
}

} // namespace
