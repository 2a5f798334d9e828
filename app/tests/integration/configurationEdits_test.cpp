// The operator's edits against the real program: kestrova with its media
// server and RTSP test cameras. A set without a body loses nothing, not even
// across a restart; a playlist that plays keeps moving its PTZ camera while
// the playlists are saved, the queue is cleared and switches come and go.
#include "runtime/http.h"

#include "testSupport/countOf.h"
#include "testSupport/outputWorkerFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <map>
#include <filesystem>
#include <unistd.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace outputWorker;

// The program's parameters for these tests: the cameras' format, and a log
// that shows every request it sends.
void prepare(const KestrovaSetup& setup) {
    ASSERT_NO_FATAL_FAILURE(useTestSettings(setup));
    std::string parameters = readTextFile(setup.paramFile());
    const std::size_t level = parameters.find("kestrova.LogLevel=");
    ASSERT_NE(level, std::string::npos);
    parameters.replace(level, parameters.find('\n', level) - level, "kestrova.LogLevel=trace");
    writeTextFile(setup.paramFile(), parameters);
}

// The real program on a camera stand-in folder of its own with the
// fixture's test cameras; the fixture's readers look at its media server.
class ConfigurationEdits : public OutputWorkerFixture {
protected:
    static void SetUpTestSuite() { Http::init(); }
    static void TearDownTestSuite() { Http::cleanup(); }

    void SetUp() override {
        OutputWorkerFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(prepare(setup));
        msSettings.apiPort = setup.apiPort();
        msSettings.rtspPort = setup.rtspPort();
        client = std::make_unique<MsCommunicator>("output0", msSettings);
    }

    void TearDown() override {
        if (setup.kestrovaPid() > 0)
            setup.stopKestrova(SIGTERM);
        if (HasFailure()) {
            const std::string log = setup.log();
            std::printf("kestrova log (end):\n%s\n", log.substr(log.size() > 20000 ? log.size() - 20000 : 0).c_str());
        }
        OutputWorkerFixture::TearDown();
    }

    std::string localFile(const std::string& name) const { return setup.packageRoot() + "/localdata/" + name; }

    std::string web(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(setup.webPort()) + path;
    }
    std::string get(const std::string& path) const { return Http::get(web(path), "", 30)->body; }
    std::string post(const std::string& path, const std::string& body) const {
        return Http::post(web(path), body, "application/json", "", 30)->body;
    }

    // The program's output: its streams and the switcher.
    bool built(const std::vector<std::string>& expectedStreams) {
        return switchers() == std::vector<std::string>{"output0"} && streams() == expectedStreams;
    }
    bool startProgram(const std::vector<std::string>& expectedStreams) {
        return setup.startKestrova() && setup.waitForServer() != 0 &&
               until([&] { return built(expectedStreams); }, 90s);
    }

    KestrovaSetup setup;
};

const std::string kOk = R"({"status": 200, "message": "OK", "data": {}})";

// A set without a body, as a POST or as a GET, is refused on each of the
// three files the output reads: the file keeps its bytes. A kestrova started
// again afterwards builds the output from them: the camera's stream, the
// switcher, the playlists.
TEST_F(ConfigurationEdits, SetsWithoutABodyLeaveTheFilesAndARestartBuildsFromThem) {
    addCamera();
    const std::string streamsJson = streamsText({{"cam1", portOf(0), "av", ""}});
    const std::string playlistsJson = playlistsText({{"playlist0", {"cam1"}}});
    const std::string trackersJson =
        R"({"t": {"camera_view_number": 1,"width": 320,"height": 180,"fps": 10,"motion_history_frames": 25,)"
        R"("include_zone": [],"camera_list": []}})";
    struct File {
        std::string route, name, text;
    };
    const std::vector<File> files = {{"/streams.cgi", "streams.txt", streamsJson},
                                     {"/playlists.cgi", "playlists.txt", playlistsJson},
                                     {"/trackers.cgi", "trackers.txt", trackersJson}};
    for (const File& file : files)
        writeTextFile(localFile(file.name), file.text);

    ASSERT_TRUE(startProgram({"cam1"})) << setup.log();
    for (const File& file : files) {
        const std::string refused =
            R"({"status": 400, "message": "HttpServer: Bad Request - )" +
            file.route.substr(1, file.route.find('.') - 1) +
            R"( configuration: the request has no body; send the whole file, {} for an empty one"})";
        EXPECT_EQ(post(file.route + "?action=set", ""), refused) << file.route;
        EXPECT_EQ(get(file.route + "?action=set"), refused) << file.route;
        EXPECT_EQ(readTextFile(localFile(file.name)), file.text) << file.route;
    }
    // The running output is untouched: a switch still finds its playlist.
    EXPECT_EQ(get("/playlist_switch.cgi?playlist_name=playlist0"), kOk);

    ASSERT_EQ(setup.stopKestrova(SIGTERM), 0);
    ASSERT_TRUE(until([&] { return setup.serverProcesses().empty(); }, 30s));
    ASSERT_TRUE(startProgram({"cam1"})) << setup.log();
    for (const File& file : files)
        EXPECT_EQ(get(file.route + "?action=get"), R"({"status": 200, "message": "OK", "data": )" + file.text + "}");
    EXPECT_EQ(get("/playlist_switch.cgi?playlist_name=playlist0"), kOk);
}

// Sets that a crash or a power cut stopped left new files and second names
// (full copies) beside the output's files: kestrova removes them when it
// reads the files at start, and leaves every other name alone.
TEST_F(ConfigurationEdits, LeftoversOfStoppedSetsGoAtStart) {
    addCamera();
    writeTextFile(localFile("streams.txt"), streamsText({{"cam1", portOf(0), "av", ""}}));
    writeTextFile(localFile("playlists.txt"), playlistsText({{"playlist0", {"cam1"}}}));
    writeTextFile(localFile("trackers.txt"), "{}");
    const std::vector<std::string> leftovers = {"streams.txt.old_Q1w2E3r4", "streams.txt.tmp_Zz9yXw12",
                                                "playlists.txt.old_00aa11bb", "trackers.txt.tmp_812_0"};
    const std::vector<std::string> others = {"streams.txt.old", "notes.txt.old_Q1w2E3r4", "playlists.txt.bak"};
    for (const std::string& name : leftovers)
        writeTextFile(localFile(name), "{}");
    for (const std::string& name : others)
        writeTextFile(localFile(name), "keep");
    const auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(setup.packageRoot() + "/localdata"))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    };
    std::vector<std::string> expected = names();
    for (const std::string& name : leftovers)
        expected.erase(std::find(expected.begin(), expected.end(), name));

    ASSERT_TRUE(startProgram({"cam1"})) << setup.log();
    EXPECT_EQ(names(), expected);
    for (const std::string& name : others)
        EXPECT_EQ(readTextFile(localFile(name)), "keep") << name;
}

// A file of the output that holds no JSON when kestrova starts (a power cut
// on the flash leaves one empty or cut short), or JSON the output refuses:
// the log names it, its get answers an error that is valid JSON and names it
// (never the refused text, which does not run), the file keeps its bytes,
// and the rest of the output comes up from the other files: without streams
// the switcher, without playlists the camera's stream. An operator's set
// then replaces it and the output takes it.
TEST_F(ConfigurationEdits, AFileWithoutJsonAtStartIsReportedAndTheRestComesUp) {
    addCamera();
    const std::string streamsJson = streamsText({{"cam1", portOf(0), "av", ""}});
    const std::string playlistsJson = playlistsText({{"playlist0", {"cam1"}}});
    const std::string trackersJson = "{}";
    struct Bad {
        std::string file, text, route, label, problem;
        // What the log says, when not the problem the get answers.
        std::string logged;
    };
    struct Case {
        std::vector<Bad> bad;
        std::vector<std::string> streams; // on the media server once up
    };
    const Bad emptyStreams{"streams.txt", "", "/streams.cgi", "streams", "streams.txt is empty"};
    const Bad blankStreams{"streams.txt", " ", "/streams.cgi", "streams", "streams.txt is empty"};
    const Bad emptyPlaylists{"playlists.txt", "", "/playlists.cgi", "playlists", "playlists.txt is empty"};
    const Bad blankPlaylists{"playlists.txt", " \n", "/playlists.cgi", "playlists", "playlists.txt is empty"};
    const Bad cutTrackers{"trackers.txt", R"({"t": {"camera_view_number": 1,)", "/trackers.cgi", "trackers",
                          "trackers.txt holds no JSON"};
    // A file the output's reader refuses: the log gives the reader's reason,
    // the get names the file with it.
    const auto refused = [](const std::string& file, const std::string& text, const std::string& label,
                            const std::string& reason) {
        return Bad{file, text, "/" + label + ".cgi", label, file + " is refused: " + reason, reason};
    };
    const std::string streamsRefused = R"({"cam1": {"ip": 5}})";
    const std::string trackersRefused = R"({"t": 5})";
    const std::string playlistsRefused = R"({"p": 5})";
    const Bad refusedStreams =
        refused("streams.txt", streamsRefused, "streams", OutputConfiguration::readStreams(streamsRefused).error());
    const Bad refusedTrackers = refused("trackers.txt", trackersRefused, "trackers",
                                        OutputConfiguration::readTrackers(trackersRefused).error());
    const Bad refusedPlaylists = refused("playlists.txt", playlistsRefused, "playlists",
                                         OutputConfiguration::readPlaylists(playlistsRefused, "output0").error());
    const std::vector<Case> cases = {
        {{refusedStreams, refusedTrackers}, {}},
        {{refusedPlaylists}, {"cam1"}},
        {{emptyStreams, cutTrackers}, {}},
        {{blankStreams}, {}},
        {{emptyPlaylists}, {"cam1"}},
        {{blankPlaylists}, {"cam1"}},
    };
    // Each case starts and stops the program in a package of its own, all
    // side by side. The threads only wait, ask and write files: every
    // process is started here.
    struct Package {
        KestrovaSetup setup;
        std::unique_ptr<MsCommunicator> client;
    };
    std::vector<std::unique_ptr<Package>> packages;
    for (const Case& c : cases) {
        auto package = std::make_unique<Package>();
        ASSERT_NO_FATAL_FAILURE(prepare(package->setup));
        MediaServerSettings settings;
        settings.apiPort = package->setup.apiPort();
        settings.rtspPort = package->setup.rtspPort();
        package->client = std::make_unique<MsCommunicator>("output0", settings);
        const std::string localdata = package->setup.packageRoot() + "/localdata/";
        writeTextFile(localdata + "streams.txt", streamsJson);
        writeTextFile(localdata + "playlists.txt", playlistsJson);
        writeTextFile(localdata + "trackers.txt", trackersJson);
        for (const Bad& bad : c.bad)
            writeTextFile(localdata + bad.file, bad.text);
        ASSERT_TRUE(package->setup.startKestrova());
        packages.push_back(std::move(package));
    }
    const auto run = [&](const Case& c, Package& package) {
        SCOPED_TRACE(c.bad.front().file + " \"" + c.bad.front().text + "\"");
        KestrovaSetup& setup = package.setup;
        const std::string localdata = setup.packageRoot() + "/localdata/";
        const std::string web = "http://127.0.0.1:" + std::to_string(setup.webPort());
        const auto get = [&](const std::string& path) { return Http::get(web + path, "", 30)->body; };
        const auto post = [&](const std::string& path, const std::string& body) {
            return Http::post(web + path, body, "application/json", "", 30)->body;
        };
        const auto built = [&](const std::vector<std::string>& expectedStreams) {
            const Result<std::string> switcherList = package.client->getSwitcherList();
            const Result<std::string> streamList = package.client->getStreamList();
            return switcherList && streamList &&
                   MsReplies::switcherNames(*switcherList).valueOr({}) == std::vector<std::string>{"output0"} &&
                   sorted(MsReplies::streamNames(*streamList).valueOr({"(no answer)"})) == expectedStreams;
        };
        ASSERT_TRUE(setup.waitForServer() != 0 && waitFor([&] { return built(c.streams); }, 90s)) << setup.log();
        for (const Bad& bad : c.bad) {
            const std::string logged = bad.logged.empty() ? bad.problem : bad.logged;
            ASSERT_FALSE(logged.empty());
            EXPECT_NE(setup.log().find("[ Error   ] Invalid " + bad.label + ": " + logged), std::string::npos)
                << setup.log();
            EXPECT_EQ(get(bad.route + "?action=get"),
                      R"({"status": 500, "message": "HttpServer: Internal Server Error - )" + bad.problem +
                          "; set the " + bad.label + R"( to replace it"})");
            EXPECT_EQ(readTextFile(localdata + bad.file), bad.text);
        }
        // The good files answer as they are.
        for (const auto& [route, file, text] :
             {std::tuple<std::string, std::string, std::string>{"/streams.cgi", "streams.txt", streamsJson},
              {"/playlists.cgi", "playlists.txt", playlistsJson},
              {"/trackers.cgi", "trackers.txt", trackersJson}}) {
            bool bad = false;
            for (const Bad& b : c.bad)
                bad = bad || b.file == file;
            if (!bad) {
                EXPECT_EQ(get(route + "?action=get"), R"({"status": 200, "message": "OK", "data": )" + text + "}");
            }
        }
        // The operator's set replaces the file, and the output takes it.
        const Bad& first = c.bad.front();
        const std::string good = first.file == "streams.txt" ? streamsJson : playlistsJson;
        EXPECT_EQ(post(first.route + "?action=set", good), kOk);
        EXPECT_EQ(get(first.route + "?action=get"), R"({"status": 200, "message": "OK", "data": )" + good + "}");
        EXPECT_TRUE(waitFor([&] { return built({"cam1"}); }, 60s));
        EXPECT_EQ(get("/playlist_switch.cgi?playlist_name=playlist0"), kOk);

        ASSERT_EQ(setup.stopKestrova(SIGTERM), 0);
        ASSERT_TRUE(waitFor([&] { return setup.serverProcesses().empty(); }, 30s));
    };
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < cases.size(); ++i)
        runs.emplace_back([&, i] { run(cases[i], *packages[i]); });
    for (std::thread& thread : runs)
        thread.join();
}

// A streams set whose file cannot be written: the flash ("localdata", here
// a small file system of the program's own, in a mount namespace of its
// own) has no room left for it. Each such set answers 500 and the file keeps
// its bytes; the output never takes the refused text, so the media server
// gets no stream removal and a player of the output sees no pause.
TEST_F(ConfigurationEdits, AStreamsSetThatCannotBeWrittenLeavesTheOutputOnAir) {
    if (runProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}) != 0)
        GTEST_SKIP() << "no private mount namespace here (needs root)";
    addCamera();
    const std::string streamsJson = streamsText({{"cam1", portOf(0), "av", ""}});
    const std::string playlistsJson = playlistsText({{"playlist0", {"cam1"}}});
    // The files go in with the mount; the test reaches them through the
    // program's root.
    const std::string seed = setup.folder() + "/localdata.seed";
    std::filesystem::create_directories(seed);
    writeTextFile(seed + "/streams.txt", streamsJson);
    writeTextFile(seed + "/playlists.txt", playlistsJson);
    ASSERT_TRUE(setup.startKestrova({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                     "mount -t tmpfs -o size=4m tmpfs \"$0\" && cp \"$1\"/* \"$0\"/ && shift && "
                                     "exec \"$@\"",
                                     setup.packageRoot() + "/localdata", seed}));
    ASSERT_NE(setup.waitForServer(), 0) << setup.log();
    ASSERT_TRUE(until([&] { return built({"cam1"}); }, 90s)) << setup.log();
    const std::string localdata = "/proc/" + std::to_string(setup.kestrovaPid()) + "/root" + localFile("");
    ASSERT_EQ(readTextFile(localdata + "streams.txt"), streamsJson);
    ASSERT_EQ(readTextFile(localFile("streams.txt")), "") << "the mount is not the program's own";

    ArrivalPlayer player("rtsp://127.0.0.1:" + std::to_string(setup.rtspPort()) + "/BLUE_HERON");
    ASSERT_TRUE(player.started);
    ASSERT_TRUE(until([&] {
        const ArrivalPlayer::Watch warming = player.watch(100ms);
        return warming.frames.count(0) && warming.frames.count(1);
    }));
    // All but 2 MiB taken: the new file, larger, fails part way, as on a
    // flash that fills up while it is written.
    {
        const int fd = ::open((localdata + "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string chunk(64 * 1024, 'x');
        while (::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) {
        }
        ::close(fd);
        ASSERT_EQ(::truncate((localdata + "filler").c_str(), static_cast<off_t>(2 * 1024 * 1024)), 0);
    }
    const ArrivalPlayer::Watch before = player.watch(3s);

    // The sets go from a thread of their own, so that the player is read
    // all along, while they are answered too.
    const std::string changed =
        streamsText({{"cam1", portOf(0), "av", "camera=2"}}) + std::string(3 * 1024 * 1024, ' ');
    const unsigned removals = countOf(setup.log(), "/api/stream/remove");
    auto sets = std::async(std::launch::async, [&] {
        std::vector<std::string> answers;
        for (int attempt = 0; attempt < 3; ++attempt)
            answers.push_back(post("/streams.cgi?action=set", changed));
        return answers;
    });
    // Two passes after the sets, the program has sent no removal.
    std::optional<unsigned> listsAfterSets;
    std::map<int, ArrivalPlayer::Clock::duration> longest;
    const auto passed = [&] {
        if (!listsAfterSets && sets.wait_for(0s) == std::future_status::ready)
            listsAfterSets = countOf(setup.log(), "/api/stream/list");
        return listsAfterSets && countOf(setup.log(), "/api/stream/list") >= *listsAfterSets + 2;
    };
    for (const auto watching = ArrivalPlayer::Clock::now();
         !passed() && ArrivalPlayer::Clock::now() - watching < 90s;) {
        const ArrivalPlayer::Watch watch = player.watch(250ms);
        for (const int stream : {0, 1})
            longest[stream] =
                std::max(longest[stream], watch.longestGap.count(stream) ? watch.longestGap.at(stream) : 250ms);
    }
    for (const std::string& answer : sets.get())
        EXPECT_EQ(answer,
                  R"({"status": 500, "message": "HttpServer: Internal Server Error - cannot write streams.txt"})");
    EXPECT_EQ(readTextFile(localdata + "streams.txt"), streamsJson);
    EXPECT_EQ(get("/streams.cgi?action=get"), R"({"status": 200, "message": "OK", "data": )" + streamsJson + "}");
    ASSERT_TRUE(passed()) << setup.log();
    EXPECT_EQ(countOf(setup.log(), "/api/stream/remove"), removals) << setup.log();
    EXPECT_EQ(streams(), std::vector<std::string>{"cam1"});
    const auto milliseconds = [](ArrivalPlayer::Clock::duration duration) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
    };
    for (const int stream : {0, 1}) {
        SCOPED_TRACE(stream == 0 ? "video" : "audio");
        std::printf("%s: longest gap %lld ms before, %lld ms after the refused sets\n", stream == 0 ? "video" : "audio",
                    milliseconds(before.longestGap.at(stream)), milliseconds(longest[stream]));
        EXPECT_LE(milliseconds(longest[stream]), 1500)
            << "before: " << milliseconds(before.longestGap.at(stream)) << " ms";
    }
    EXPECT_EQ(player.stop(), "");
}

// A PTZ camera: the test camera behind a web front that answers and counts
// the PTZ requests on the camera's port.
class PtzCamera {
public:
    explicit PtzCamera(const TestCamera& camera) {
        started = front.start({"/usr/bin/python3", std::string(KESTROVA_APP_TEST_TOOLS_DIR) + "/ptzCameraFront.py",
                               "--target-port", std::to_string(camera.port())}) &&
                  front.waitForOutput("PORT ") && front.waitForOutput("\n");
        if (started)
            port = std::stoi(front.standardOutput().substr(5));
    }
    // The PTZ requests so far, as their queries.
    std::vector<std::string> requests() {
        front.waitForOutput("(reads what came meanwhile)", 20ms);
        std::vector<std::string> queries;
        const std::string& out = front.standardOutput();
        for (std::size_t at = out.find("PTZ "); at != std::string::npos; at = out.find("PTZ ", at + 1))
            queries.push_back(out.substr(at + 4, out.find('\n', at) - at - 4));
        return queries;
    }
    bool started = false;
    int port = 0;

private:
    ChildProcess front;
};

// A camera that is down: its port refuses every connection (bound, never
// listening).
class DownCamera {
public:
    DownCamera() {
        socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~DownCamera() {
        if (socket >= 0)
            ::close(socket);
    }
    DownCamera(const DownCamera&) = delete;
    DownCamera& operator=(const DownCamera&) = delete;
    int port = 0;

private:
    int socket = -1;
};

// A looping playlist whose two items carry PTZ presets moves its camera at
// each item, and goes on doing so after the playlists file is saved again
// and the queue cleared, after a switch to a playlist whose only camera is
// down (the media server reports the switch, starts none of its items and
// plays the tour on) and a queue clear, after a switch that is refused, and
// after a switch that reaches the media server only once a new file and a
// second switch have come.
TEST_F(ConfigurationEdits, PresetsKeepMovingTheCameraOfAPlayingPlaylist) {
    addCamera();
    addCamera();
    PtzCamera ptz(*cameras[1]);
    ASSERT_TRUE(ptz.started);
    DownCamera down;
    ASSERT_NE(down.port, 0);
    const std::string streamsJson =
        streamsText({{"cam1", portOf(0), "av", ""}, {"down", down.port, "av", ""}, {"ptz", ptz.port, "av", ""}});
    // Quarter-second items: each check sees its presets within about a
    // second.
    const std::string item = R"({"video": {"stream_name": "ptz"},"audio": {"stream_name": "ptz"},"timeout": 250000,)";
    const std::string playlistsJson =
        R"({"playlist0": {"loop": true,"stream_list": [{"video": {"stream_name": "cam1"},"timeout": 1000000}]},)"
        R"("dark": {"stream_list": [{"video": {"stream_name": "down"},"audio": {"stream_name": "down"}}]},)"
        R"("tour": {"loop": true,"stream_list": [)" +
        item + R"("ptz_preset_pos_no": 1},)" + item + R"("ptz_preset_pos_name": "gate"}]}})";
    writeTextFile(localFile("streams.txt"), streamsJson);
    writeTextFile(localFile("playlists.txt"), playlistsJson);
    // The media server drops the stream of the camera that is down at each
    // refused connection; the program adds it again at each pass.
    const auto built = [&] {
        const std::vector<std::string> names = streams();
        return switchers() == std::vector<std::string>{"output0"} &&
               std::count(names.begin(), names.end(), "cam1") == 1 &&
               std::count(names.begin(), names.end(), "ptz") == 1;
    };
    ASSERT_TRUE(setup.startKestrova() && setup.waitForServer() != 0 && until(built, 90s)) << setup.log();

    // Both presets, one after the other, at least twice over from `from`.
    const auto tours = [&](std::size_t from) {
        const std::vector<std::string> requests = ptz.requests();
        std::size_t count = 0;
        for (std::size_t i = from; i < requests.size(); ++i)
            count += requests[i] == "gotoserverpresetno=1" || requests[i] == "gotoserverpresetname=gate";
        return count;
    };
    const auto keepMoving = [&](const std::string& after) {
        const std::size_t from = ptz.requests().size();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(until([&] { return tours(from) >= 4; }, 60s))
            << after << ": " << tours(from) << " presets since, of " << ptz.requests().size();
        std::printf("after %s: 4 presets in %lld ms\n", after.c_str(),
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count()));
    };

    ASSERT_EQ(get("/playlist_switch.cgi?playlist_name=tour"), kOk);
    keepMoving("the switch");

    ASSERT_EQ(post("/playlists.cgi?action=set", playlistsJson), kOk);
    ASSERT_EQ(get("/playlist_queue_clear.cgi"), kOk);
    keepMoving("a save and a queue clear");

    // The program logs each notification as it handles it: the dark
    // playlist's item error follows its switch report.
    const std::size_t mark = setup.log().size();
    const auto darkFailed = [&] {
        const std::string log = setup.log();
        for (std::size_t at = log.find("StreamSwitchVideoError", mark); at != std::string::npos;
             at = log.find("StreamSwitchVideoError", at + 1)) {
            const std::size_t end = log.find('\n', at);
            if (log.substr(at, end == std::string::npos ? end : end - at).find("\"dark_") != std::string::npos)
                return true;
        }
        return false;
    };
    ASSERT_EQ(post("/playlists.cgi?action=set", playlistsJson), kOk);
    ASSERT_EQ(get("/playlist_switch.cgi?playlist_name=dark"), kOk);
    ASSERT_TRUE(until(darkFailed, 30s));
    ASSERT_EQ(get("/playlist_queue_clear.cgi"), kOk);
    keepMoving("a switch that never started and a queue clear");

    ASSERT_EQ(post("/playlists.cgi?action=set", playlistsJson), kOk);
    ASSERT_EQ(get("/playlist_switch.cgi?playlist_name=gone"),
              R"({"status": 500, "message": "Http API: Playlist gone not found"})");
    keepMoving("a refused switch");

    // A switch to the tour that the media server takes only after a new
    // file came and a second switch pruned the table: the server is stopped
    // while the first request is out.
    ASSERT_EQ(post("/playlists.cgi?action=set", playlistsJson), kOk);
    const pid_t server = setup.runningServer();
    ASSERT_NE(server, 0);
    const auto sentSwitches = [&] { return countOf(setup.log(), "/api/switcher/playlist_switch"); };
    const std::size_t switchesBefore = sentSwitches();
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{server};
    std::string firstAnswer;
    std::thread first([&] { firstAnswer = get("/playlist_switch.cgi?playlist_name=tour"); });
    const bool firstSent = until([&] { return sentSwitches() > switchesBefore; }, 4s);
    const std::string newFile = post("/playlists.cgi?action=set", playlistsJson);
    const std::string second = get("/playlist_switch.cgi?playlist_name=gone");
    ::kill(server, SIGCONT);
    first.join();
    ASSERT_TRUE(firstSent);
    EXPECT_EQ(newFile, kOk);
    EXPECT_EQ(second, R"({"status": 500, "message": "Http API: Playlist gone not found"})");
    EXPECT_EQ(firstAnswer, kOk);
    keepMoving("a switch that landed after a new file and a second switch");
}

} // namespace
