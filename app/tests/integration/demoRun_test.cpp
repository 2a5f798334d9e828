// The demo as a new user meets it: scripts/run.sh (on free ports and a
// temporary folder, the programs of this build), then the README's block of
// demo commands in order, as far as they need no window; Ctrl-C (SIGINT to
// the script's whole process group, as a terminal sends it) ends everything
// the script started, quietly, while a player watches the output.
#include "testSupport/childProcess.h"
#include "testSupport/freePort.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/sanitizedBuild.h"
#include "testSupport/stdoutCapture.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string sourceRoot() {
    return std::filesystem::canonical(std::string(KESTROVA_MS_TEST_TOOLS_DIR) + "/../../..").string();
}

std::string replaceAllOf(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// The lines of the README's demo block.
std::vector<std::string> readmeCommands() {
    const std::string readme = readWholeFile(sourceRoot() + "/README.md");
    std::vector<std::string> lines;
    size_t pos = readme.find("<!-- demo commands");
    if (pos == std::string::npos)
        return lines;
    pos = readme.find("```sh\n", pos);
    const size_t end = readme.find("```\n", pos + 6);
    if (pos == std::string::npos || end == std::string::npos)
        return lines;
    pos += 6;
    while (pos < end) {
        const size_t next = readme.find('\n', pos);
        lines.push_back(readme.substr(pos, next - pos));
        pos = next + 1;
    }
    return lines;
}

// The processes alive now, with their command lines.
std::vector<std::pair<pid_t, std::string>> processes() {
    std::vector<std::pair<pid_t, std::string>> found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        std::string line = readWholeFile(std::string("/proc/") + entry->d_name + "/cmdline");
        for (char& c : line)
            if (c == '\0')
                c = ' ';
        if (!line.empty())
            found.emplace_back(static_cast<pid_t>(std::stol(entry->d_name)), line);
    }
    ::closedir(proc);
    return found;
}

// Command lines of the processes alive now.
std::vector<std::string> processCommandLines() {
    std::vector<std::string> lines;
    for (const auto& [pid, line] : processes())
        lines.push_back(line);
    return lines;
}

// The lines of a console that tell of a crash: the shell's report of a job
// that a signal ended ("run.sh: line N: 1234 Segmentation fault ...",
// "Killed", "Hangup", ...), the script's own ("... ended by signal SEGV"), a
// core dump, a Python traceback or fatal error. A clean stop prints none.
std::vector<std::string> crashLines(const std::string& console) {
    static const std::regex crash(
        R"re(Segmentation fault|Aborted|core dumped|Traceback \(most recent call last\)|Bus error|Illegal instruction|Floating point exception|[0-9]+ (Killed|Hangup|Terminated|Quit)|Fatal Python error|ended by signal)re");
    std::vector<std::string> found;
    size_t pos = 0;
    while (pos < console.size()) {
        size_t end = console.find('\n', pos);
        if (end == std::string::npos)
            end = console.size();
        const std::string line = console.substr(pos, end - pos);
        if (std::regex_search(line, crash))
            found.push_back(line);
        pos = end + 1;
    }
    return found;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The README's default ports, each replaced by a free one: a user's demo
// may be running.
struct DemoPorts {
    DemoPorts() {
        std::set<int> taken;
        for (const std::string standard : {"1554", "7777", "52490", "52491", "52492", "8554", "8555", "8556"}) {
            int port = 0;
            do
                port = findFreeTcpPort();
            while (!taken.insert(port).second);
            all.emplace_back(standard, std::to_string(port));
        }
    }
    std::string of(const std::string& standard) const {
        for (const auto& [from, to] : all)
            if (from == standard)
                return to;
        return standard;
    }
    std::vector<std::pair<std::string, std::string>> all;
};

// scripts/run.sh with this build's programs on the ports and folder given,
// its console in `log`, in a process group of its own (the process's pid),
// as a terminal's foreground job.
bool startDemo(ChildProcess& run, const DemoPorts& ports, const std::string& demo, const std::string& log) {
    const std::string build = std::filesystem::path(KESTROVA_APP_BINARY).parent_path().parent_path().string();
    return run.start({"/usr/bin/setsid", "/usr/bin/env", "KESTROVA_PREBUILT=" + build, "KESTROVA_DEMO_DIR=" + demo,
                      "KESTROVA_MS_RTSP_PORT=" + ports.of("1554"), "KESTROVA_MS_API_PORT=" + ports.of("7777"),
                      "KESTROVA_WEB_PORT=" + ports.of("52490"), "KESTROVA_EVENTS_PORT=" + ports.of("52491"),
                      "KESTROVA_NOTIFICATION_PORT=" + ports.of("52492"),
                      "KESTROVA_DEMO_CAMERA_PORTS=" + ports.of("8554") + " " + ports.of("8555"), "/bin/sh", "-c",
                      "exec /bin/bash \"$0\" >\"$1\" 2>&1", sourceRoot() + "/scripts/run.sh", log});
}

// The demo's kestrova: this build's program run on the demo's folder.
pid_t kestrovaOf(const std::string& demo) {
    for (const auto& [pid, line] : processes())
        if (line.rfind(std::string(KESTROVA_APP_BINARY) + " ", 0) == 0 && line.find(demo + "/") != std::string::npos)
            return pid;
    return 0;
}

// Processes of a demo: whatever names its folder or its cameras' ports.
std::vector<std::pair<pid_t, std::string>> demoProcessIds(const std::string& demo, const DemoPorts& ports) {
    std::vector<std::pair<pid_t, std::string>> found;
    for (const auto& [pid, line] : processes())
        if (line.find(demo) != std::string::npos ||
            line.find("--port " + ports.of("8554") + " ") != std::string::npos ||
            line.find("--port " + ports.of("8555") + " ") != std::string::npos)
            found.emplace_back(pid, line);
    return found;
}

std::vector<std::string> demoProcesses(const std::string& demo, const DemoPorts& ports) {
    std::vector<std::string> lines;
    for (const auto& [pid, line] : demoProcessIds(demo, ports))
        lines.push_back(line);
    return lines;
}

// Ends what a failed check left of a demo, so that it outlives no test.
struct DemoCleanUp {
    const std::string& demo;
    const DemoPorts& ports;
    ~DemoCleanUp() {
        for (const auto& [pid, line] : demoProcessIds(demo, ports))
            ::kill(pid, SIGKILL);
    }
};

// Up when the output's alias is on the media server (a player asking before
// that would be refused, with a warning of the server's), then playing.
bool waitUntilPlaying(const DemoPorts& ports) {
    const std::string aliases = "http://127.0.0.1:" + ports.of("7777") + "/api/alias/list";
    if (!waitFor(
            [&] {
                return runProcess({"/usr/bin/curl", "-s", "-m", "10", "-u", "kvr:kelo", aliases}, 30s)
                           .standardOutput.find("BLUE_HERON") != std::string::npos;
            },
            120s))
        return false;
    const std::string output = "rtsp://127.0.0.1:" + ports.of("1554") + "/BLUE_HERON";
    return waitFor(
        [&] {
            return runProcess({"/usr/bin/ffprobe", "-v", "error", "-timeout", "10000000", "-rtsp_transport", "tcp",
                               "-show_entries", "stream=codec_name", "-of", "csv=p=0", output},
                              30s)
                       .standardOutput.find("h264") != std::string::npos;
        },
        120s);
}

TEST(DemoRun, ReadmeCommandsWorkOnTheDemoAndCtrlCStopsEverything) {
    TempDir dir{"kestrova_demo"};
    const std::string root = sourceRoot();
    const DemoPorts ports;
    auto port = [&](const std::string& standard) { return ports.of(standard); };

    const std::string demo = dir.file("demo");
    const std::string log = dir.file("run.log");
    const DemoCleanUp cleanUp{demo, ports};
    ChildProcess run;
    ASSERT_TRUE(startDemo(run, ports, demo, log));

    // Up when the output's alias is on the media server (a player asking
    // before that would be refused, with a warning of the server's).
    const std::string aliases = "http://127.0.0.1:" + port("7777") + "/api/alias/list";
    std::string listed;
    EXPECT_TRUE(waitFor(
        [&] {
            listed = runProcess({"/usr/bin/curl", "-s", "-m", "10", "-u", "kvr:kelo", aliases}, 30s).standardOutput;
            return listed.find("BLUE_HERON") != std::string::npos;
        },
        120s))
        << listed << readWholeFile(log);

    const std::string output = "rtsp://127.0.0.1:" + port("1554") + "/BLUE_HERON";
    std::string probed;
    EXPECT_TRUE(waitFor(
        [&] {
            probed = runProcess({"/usr/bin/ffprobe", "-v", "error", "-timeout", "10000000", "-rtsp_transport", "tcp",
                                 "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", output},
                                30s)
                         .standardOutput;
            return probed.find("h264,640,360") != std::string::npos && probed.find("aac") != std::string::npos;
        },
        120s))
        << probed << readWholeFile(log);

    // The console of a demo that plays: info lines of both programs, and no
    // warning, not even of the media server checked before it listened.
    const std::string started = readWholeFile(log);
    for (const std::string tag : {"[ Warning", "[ Error", "[ Debug", "[ Trace", "[ WARN", "[ ERROR", "[ DEBUG",
                                  "[ TRACE"})
        EXPECT_EQ(started.find(tag), std::string::npos) << tag << " in:\n" << started;
    EXPECT_NE(started.find("[ INFO  ] Server successfully started"), std::string::npos) << started;

    // ffprobe as a new user runs it, without options: it offers UDP first and
    // retries over TCP after the refusal, which is no warning either.
    const ProcessResult plain = runProcess({"/usr/bin/ffprobe", output}, 60s);
    EXPECT_TRUE(plain.finished && plain.exitedNormally && plain.exitStatus == 0) << plain.standardError;
    EXPECT_NE(plain.standardError.find("Video: h264"), std::string::npos) << plain.standardError;
    const std::string probedPlainly = readWholeFile(log);
    for (const std::string tag : {"[ Warning", "[ Error", "[ WARN", "[ ERROR"})
        EXPECT_EQ(probedPlainly.find(tag), std::string::npos) << tag << " in:\n" << probedPlainly;

    // A player decodes the output across every switch the commands make.
    ChildProcess player;
    ASSERT_TRUE(player.start({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", output,
                              "-map", "0:v", "-f", "framecrc", "-y", dir.file("frames.crc")}));

    // The commands run in order in one shell, from a folder that shows the
    // repository's tools where the README expects them.
    std::filesystem::create_directories(dir.file("work"));
    std::filesystem::create_directory_symlink(root + "/app", dir.file("work/app"));
    std::filesystem::create_directory_symlink(root + "/MediaServer", dir.file("work/MediaServer"));
    const std::vector<std::string> commands = readmeCommands();
    ASSERT_FALSE(commands.empty()) << "no demo block in the README";
    std::string script = "set -ex\n";
    size_t requests = 0;
    for (std::string line : commands) {
        for (const auto& [from, to] : ports.all) {
            line = replaceAllOf(line, "127.0.0.1:" + from + "/", "127.0.0.1:" + to + "/");
            line = replaceAllOf(line, "\"port\": " + from + ",", "\"port\": " + to + ",");
            line = replaceAllOf(line, "--port " + from + " ", "--port " + to + " ");
        }
        if (line.rfind("ffplay ", 0) == 0) {
            // A window: what it would show is probed instead.
            line = replaceAllOf(line, "ffplay ", "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 ");
        } else if (line.find("wsTestClient.py") != std::string::npos) {
            // Runs on while the rest goes on; the commands wait for its start.
            line += " > events.log 2>&1 &\necho $! > events.pid\n"
                    "for i in $(seq 300); do grep -q '^RECV' events.log && break; sleep 0.1; done";
        } else if (!line.empty() && line.back() == '&') {
            line += "\necho $! > camera3.pid";
        } else if (line.rfind("curl ", 0) == 0) {
            ++requests;
            line += "\necho";
        }
        script += line + "\n";
    }
    const std::string scriptFile = dir.writeFile("work/commands.sh", script);
    const ProcessResult ran =
        runProcess({"/bin/sh", "-c", "cd \"$0\" && exec /bin/sh \"$1\"", dir.file("work"), scriptFile}, 180s);
    EXPECT_TRUE(ran.finished && ran.exitedNormally && ran.exitStatus == 0)
        << ran.standardOutput << ran.standardError << readWholeFile(log);
    EXPECT_EQ(occurrences(ran.standardOutput, "\"status\": 200"), requests) << ran.standardOutput;
    EXPECT_NE(ran.standardOutput.find("h264"), std::string::npos) << ran.standardOutput;

    // The events: the switches, the camera with Digest credentials pulled
    // through the HTTP tunnel, the uploaded clip.
    const std::string events = dir.file("work/events.log");
    for (const std::string& expected :
         {std::string(R"({"type":"StreamAvailable","stream_name":"cam3","state":true})"),
          std::string(R"({"type":"ClipUpload","clip_name":"tune"})")})
        EXPECT_TRUE(waitFor([&] { return readWholeFile(events).find(expected) != std::string::npos; }, 90s))
            << expected << "\n"
            << readWholeFile(events) << readWholeFile(log);

    player.sendSignal(SIGINT);
    EXPECT_TRUE(player.waitForExit(30s));
    EXPECT_EQ(player.standardError(), "");
    EXPECT_GT(occurrences(readWholeFile(dir.file("frames.crc")), "\n0,"), 50u);

    for (const std::string name : {"events.pid", "camera3.pid"}) {
        const std::string pid = readWholeFile(dir.file("work/" + name));
        if (!pid.empty())
            ::kill(std::stoi(pid), SIGTERM);
    }

    // A player watches the output when Ctrl-C comes.
    ChildProcess watching;
    const std::string watched = dir.file("watched.crc");
    ASSERT_TRUE(watching.start({"/usr/bin/ffmpeg", "-nostdin", "-v", "quiet", "-rtsp_transport", "tcp", "-i", output,
                                "-f", "framecrc", "-flush_packets", "1", "-y", watched}));
    EXPECT_TRUE(waitFor(
        [&] { return occurrences(readWholeFile(watched), "\n0,") + occurrences(readWholeFile(watched), "\n1,") > 10; }, 60s))
        << readWholeFile(log);

    // Ctrl-C: the script ends, and with it everything it started. A clean
    // stop says so and nothing else: no warning of either program (none
    // calls a program that has already stopped) and none of FFmpeg's own
    // lines, which go through the media server's log at its levels.
    const std::size_t beforeStop = readWholeFile(log).size();
    ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
    EXPECT_TRUE(run.waitForExit(60s)) << readWholeFile(log);
    watching.sendSignal(SIGKILL);
    const std::string stopping = readWholeFile(log).substr(beforeStop);
    EXPECT_NE(stopping.find("Caught termination signal"), std::string::npos) << stopping;
    for (const std::string needle : {"[ Warning", "[ Error", "[ WARN", "[ ERROR", " @ 0x", "Qavg", "Curl error"})
        EXPECT_EQ(stopping.find(needle), std::string::npos) << needle << " in:\n" << stopping;
    auto leftovers = [&] { return demoProcesses(demo, ports); };
    EXPECT_TRUE(waitFor([&] { return leftovers().empty(); }, 30s))
        << (leftovers().empty() ? "" : leftovers().front()) << readWholeFile(log);
    // Nothing crashed on the way, the demo's cameras included.
    EXPECT_EQ(joined(crashLines(readWholeFile(log))), "") << readWholeFile(log);
}

// The demo ended otherwise than by Ctrl-C while the output plays and a
// player watches it. A closed terminal (SIGHUP to the script's whole process
// group) stops everything in order: nothing of the demo runs 5 s later, and
// the console ends with the stop's own lines. kestrova killed (SIGKILL, which
// nothing can handle) takes its media server with it within 2 s; the script
// then ends the cameras.
TEST(DemoStops, AHangUpOrAKilledKestrovaLeavesNothingRunning) {
    struct Case {
        const char* name;
        bool hangUp; // else kestrova is killed
    };
    // The stops take a fraction of a second; the sanitizers' exit checks longer.
    const auto serverGone = kSanitizedBuild ? 20s : 2s;
    const auto demoGone = kSanitizedBuild ? 30s : 5s;
    for (const Case& c : {Case{"hang-up", true}, Case{"kestrova killed", false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir{"kestrova_demo"};
        const DemoPorts ports;
        const std::string demo = dir.file("demo");
        const std::string log = dir.file("run.log");
        const DemoCleanUp cleanUp{demo, ports};
        ChildProcess run;
        ASSERT_TRUE(startDemo(run, ports, demo, log));
        ASSERT_TRUE(waitUntilPlaying(ports)) << readWholeFile(log);
        ChildProcess watching;
        const std::string watched = dir.file("watched.crc");
        ASSERT_TRUE(watching.start({"/usr/bin/ffmpeg", "-nostdin", "-v", "quiet", "-rtsp_transport", "tcp", "-i",
                                    "rtsp://127.0.0.1:" + ports.of("1554") + "/BLUE_HERON", "-f", "framecrc",
                                    "-flush_packets", "1", "-y", watched}));
        ASSERT_TRUE(waitFor([&] { return occurrences(readWholeFile(watched), "\n0,") > 10; }, 60s)) << readWholeFile(log);

        const std::string server = demo + "/package/tools/kestrova_ms";
        auto serverRuns = [&] {
            for (const std::string& line : processCommandLines())
                if (line.rfind(server + " ", 0) == 0)
                    return true;
            return false;
        };
        ASSERT_TRUE(serverRuns());
        const std::size_t beforeStop = readWholeFile(log).size();
        if (c.hangUp) {
            ASSERT_EQ(::kill(-run.pid(), SIGHUP), 0);
        } else {
            const pid_t kestrova = kestrovaOf(demo);
            ASSERT_GT(kestrova, 0) << "no kestrova of the demo runs";
            ASSERT_EQ(::kill(kestrova, SIGKILL), 0);
            EXPECT_TRUE(waitFor([&] { return !serverRuns(); }, serverGone)) << readWholeFile(log);
        }
        EXPECT_TRUE(waitFor([&] { return demoProcesses(demo, ports).empty(); }, demoGone))
            << joined(demoProcesses(demo, ports)) << readWholeFile(log);
        EXPECT_TRUE(run.waitForExit(30s));
        watching.sendSignal(SIGKILL);

        const std::string console = readWholeFile(log);
        const std::string stopping = console.substr(beforeStop);
        std::vector<std::string> crashes = crashLines(console);
        if (!c.hangUp) {
            // The reports of the kestrova this test killed (the shell's, the
            // script's) are no crash.
            std::erase_if(crashes, [](const std::string& line) {
                return (line.find(" Killed ") != std::string::npos &&
                        line.find("/app/kestrova\"") != std::string::npos) ||
                       line.find(": kestrova (pid ") != std::string::npos;
            });
            EXPECT_NE(stopping.find("The process that started this server has ended: stopping"), std::string::npos)
                << stopping;
        }
        EXPECT_EQ(joined(crashes), "") << console;
        for (const std::string needle : {"[ Warning", "[ Error", "[ WARN", "[ ERROR", "Curl error"})
            EXPECT_EQ(stopping.find(needle), std::string::npos) << needle << " in:\n" << stopping;
        // The media server ends in order; after a hang-up its last line is
        // the console's last.
        const size_t exitLine = stopping.rfind("[ INFO  ] Server exit");
        ASSERT_NE(exitLine, std::string::npos) << stopping;
        if (c.hangUp) {
            EXPECT_EQ(stopping.find('\n', exitLine), stopping.size() - 1) << stopping;
        }
    }
}

} // namespace

// The demo's stop signals a pid it recorded only while the pid still names
// the child it started (its start time): a camera that ended early may have
// its number taken by another process by then, which is left alone and not
// said to run on; a child that ends on SIGTERM ends, and one that ignores
// it is killed at its limit and said to be. The stranger notes every
// signal it can catch, and gets none.
TEST(DemoChildren, TheStopSignalsOnlyTheChildrenItStarted) {
    TempDir demo;
    const std::string signals = demo.file("stranger.signals");
    demo.writeFile("stranger.py", R"(import signal, sys, time
def note(number, frame):
    try:
        name = signal.Signals(number).name
    except ValueError:
        name = str(number)
    with open(sys.argv[1], "a") as out:
        out.write(name + "\n")
for number in signal.valid_signals():
    if number not in (signal.SIGKILL, signal.SIGSTOP, signal.SIGCHLD):
        try:
            signal.signal(number, note)
        except (OSError, ValueError):
            pass
open(sys.argv[2], "w").close()
while True:
    time.sleep(60)
)");
    const std::string script = R"(
set -u
cd "$1"
DEMO=$2
. scripts/demoChildren.sh
sleep 60 & add_child $! "demo camera 1" 1
(trap '' TERM; exec sleep 61) & add_child $! "demo camera 2" 1
sleep 0.2 & gone=$!; add_child $gone "demo camera 3" 1
wait $gone
# Another process, not this shell's, that notes any signal it gets, takes its number.
stranger=$(sh -c 'exec python3 "$0" "$1" "$2" >/dev/null 2>&1 </dev/null &
echo $!' "$DEMO/stranger.py" "$DEMO/stranger.signals" "$DEMO/stranger.ready")
for _ in $(seq 200); do [ -e "$DEMO/stranger.ready" ] && break; sleep 0.05; done
children[-1]=$stranger
child_names[$stranger]=${child_names[$gone]}
child_starts[$stranger]=${child_starts[$gone]}
child_limits[$stranger]=1
echo "pids ${children[*]}"
stop_all
)";
    const ProcessResult run = runProcess({"/bin/bash", "-c", script, "demoChildren", sourceRoot(), demo.path()}, 30s);
    ASSERT_TRUE(run.finished) << run.standardOutput << run.standardError;
    std::istringstream words(
        run.standardOutput.substr(std::min(run.standardOutput.find("pids "), run.standardOutput.size())));
    std::string word;
    pid_t first = 0, second = 0, stranger = 0;
    words >> word >> first >> second >> stranger;
    ASSERT_GT(stranger, 0) << run.standardOutput << run.standardError;
    const auto runs = [](pid_t pid) {
        const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(") ");
        return close != std::string::npos && stat[close + 2] != 'Z';
    };
    EXPECT_TRUE(runs(stranger));
    EXPECT_FALSE(runs(first));
    EXPECT_FALSE(runs(second));
    EXPECT_EQ(run.standardError.find("pid " + std::to_string(stranger)), std::string::npos) << run.standardError;
    EXPECT_NE(run.standardError.find("demo camera 2 (pid " + std::to_string(second) +
                                     ") still runs 1 s after SIGTERM: killed"),
              std::string::npos)
        << run.standardError;
    EXPECT_EQ(run.standardError.find("still runs"), run.standardError.rfind("still runs")) << run.standardError;
    // A signal of the test's own marks the end: any the stop sent was noted
    // before it.
    ASSERT_EQ(::kill(stranger, SIGUSR1), 0);
    EXPECT_TRUE(waitFor([&] { return readWholeFile(signals).find("SIGUSR1\n") != std::string::npos; }, 10s));
    EXPECT_EQ(readWholeFile(signals), "SIGUSR1\n");
    ::kill(stranger, SIGKILL);
}
