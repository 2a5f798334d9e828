#include "testSupport/curlClient.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/processRuns.h"
#include "testSupport/sanitizedBuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The programs kestrova runs (the discovery tool, the programs of the web
// API) and whatever they start in their process group end with kestrova,
// however kestrova ends, though their own time limits are far off.

namespace {

using namespace std::chrono_literals;

// A program that starts a process of its own, says both pids in `pidFile`
// and waits far longer than any test.
std::string lingeringProgram(const std::string& pidFile) {
    return "#!/bin/sh\nsleep 300 &\necho \"$$ $!\" > '" + pidFile + ".new' && mv '" + pidFile + ".new' '" + pidFile +
           "'\nwait\n";
}

void writeProgram(const std::string& path, const std::string& text) {
    writeTextFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

// The words that start kestrova with `programs` first on its PATH (the
// stand-ins of what it runs from PATH, such as dbus-send), after `before`.
std::vector<std::string> withProgramsOnPath(const std::string& programs, std::vector<std::string> before = {}) {
    before.push_back("/usr/bin/env");
    before.push_back("PATH=" + programs + ":" + std::getenv("PATH"));
    return before;
}

// A program that starts `leftover` in the background (its standard output
// is the program's), says both pids in `pidFile`, waits for `goFile`, prints
// a reply as dbus-send would, and exits.
std::string leavingProgram(const std::string& pidFile, const std::string& goFile, const std::string& leftover) {
    return "#!/bin/sh\n" + leftover + " &\necho \"$$ $!\" > '" + pidFile + ".new' && mv '" + pidFile + ".new' '" +
           pidFile + "'\nwhile [ ! -e '" + goFile +
           "' ]; do sleep 0.02; done\necho '   variant       int32 25000'\nexit 0\n";
}

// Shell lines that say the shell's pid in `pidFile`, wait for `goFile` and
// then run `program` with the shell's arguments.
std::string holdThenRun(const std::string& pidFile, const std::string& goFile, const std::string& program) {
    return "echo $$ >> '" + pidFile + "'\nwhile [ ! -e '" + goFile + "' ]; do sleep 0.05; done\nexec '" + program +
           "' \"$@\"\n";
}

std::string heldProgram(const std::string& pidFile, const std::string& goFile, const std::string& program) {
    return "#!/bin/sh\n" + holdThenRun(pidFile, goFile, program);
}

// FFmpeg, with a push to an RTSP server held.
std::string heldPushProgram(const std::string& pidFile, const std::string& goFile, const std::string& ffmpeg) {
    return "#!/bin/sh\ncase \"$*\" in *rtsp://*) ;; *) exec '" + ffmpeg + "' \"$@\" ;; esac\n" +
           holdThenRun(pidFile, goFile, ffmpeg);
}

std::vector<pid_t> numbersIn(const std::string& text) {
    std::vector<pid_t> numbers;
    std::istringstream words(text);
    for (pid_t number; words >> number;)
        numbers.push_back(number);
    return numbers;
}

// Every process now, with its parent.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || !end || *end != '\0')
            continue;
        const std::string stat = readTextFile(std::string("/proc/") + entry->d_name + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size())
            continue;
        found[static_cast<pid_t>(pid)] = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    }
    ::closedir(proc);
    return found;
}

// `root`'s descendants that run now.
std::vector<pid_t> descendants(pid_t root) {
    const std::map<pid_t, pid_t> parentOf = parents();
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : parentOf) {
        for (pid_t above = parent; above > 1; above = parentOf.count(above) ? parentOf.at(above) : 0)
            if (above == root) {
                if (processRuns(pid))
                    found.push_back(pid);
                break;
            }
    }
    return found;
}

// The lines of `field`: in /proc/PID/status, its value in kB; -1 when absent.
long statusKb(pid_t pid, const std::string& field) {
    const std::string status = readTextFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("\n" + field + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 2);
}

// The descriptors a process holds.
std::set<std::string> descriptorsOf(pid_t pid) {
    std::set<std::string> found;
    if (DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(folder))
            if (entry->d_name[0] != '.')
                found.insert(entry->d_name);
        ::closedir(folder);
    }
    return found;
}

// A PID namespace of the test's own, whose first process (pid 1 there)
// waits and keeps it, whatever becomes of what else runs in it; it ends,
// with all in it, with this object.
class OtherPidNamespace {
public:
    OtherPidNamespace() {
        starter = spawnProgram({"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "/bin/sleep", "600"});
        waitFor(
            [&] {
                for (const auto& [pid, parent] : parents())
                    if (parent == starter && processRuns(pid))
                        first = pid;
                return first > 0 || ::waitpid(starter, nullptr, WNOHANG) == starter;
            },
            std::chrono::seconds(20));
        if (first > 0)
            name = namespaceOf(first);
    }
    ~OtherPidNamespace() { killAndReap(starter); }
    OtherPidNamespace(const OtherPidNamespace&) = delete;
    OtherPidNamespace& operator=(const OtherPidNamespace&) = delete;

    bool made() const { return !name.empty(); }
    // The words that run a program in the namespace, as a child of the
    // process they start (which ends as it ends). /proc stays this one's.
    std::vector<std::string> wrapper() const {
        return {"/usr/bin/nsenter", "--pid=/proc/" + std::to_string(first) + "/ns/pid"};
    }
    // The number here of the process that is `inside` there; 0 when none.
    pid_t here(pid_t inside) const {
        DIR* proc = ::opendir("/proc");
        if (!proc)
            return 0;
        pid_t found = 0;
        while (const dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || !end || *end != '\0' || namespaceOf(static_cast<pid_t>(pid)) != name)
                continue;
            const std::string status = readTextFile(std::string("/proc/") + entry->d_name + "/status");
            const std::size_t at = status.find("\nNSpid:");
            if (at == std::string::npos)
                continue;
            const std::vector<pid_t> numbers = numbersIn(status.substr(at + 8, status.find('\n', at + 1) - at - 8));
            if (numbers.size() >= 2 && numbers.back() == inside)
                found = static_cast<pid_t>(pid);
        }
        ::closedir(proc);
        return found;
    }

private:
    static std::string namespaceOf(pid_t pid) {
        std::error_code error;
        const auto link = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", error);
        return error ? std::string() : link.string();
    }

    pid_t starter = -1;
    pid_t first = 0;
    std::string name;
};

std::string joinedPids(const std::vector<pid_t>& pids) {
    std::string text;
    for (pid_t pid : pids)
        text += std::to_string(pid) + " (" + processProgram(pid) + ") ";
    return text;
}

} // namespace

TEST(KestrovaChildren, EndWithKestrovaHoweverKestrovaEnds) {
    struct Case {
        const char* name;
        bool discoveryTool; // else dbus-send, run for a web API request
        int signalNumber;
    };
    const Case cases[] = {{"discovery tool, SIGKILL", true, SIGKILL},
                          {"discovery tool, crash", true, SIGSEGV},
                          {"web API program, SIGKILL", false, SIGKILL},
                          {"web API program, crash", false, SIGSEGV}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KestrovaSetup setup;
        const std::string pidFile = setup.folder() + "/program.pids";
        const std::string programs = setup.folder() + "/programs";
        ASSERT_EQ(::mkdir(programs.c_str(), 0755), 0);
        if (c.discoveryTool) {
            writeProgram(setup.packageRoot() + "/tools/mDNSClient", lingeringProgram(pidFile));
        } else {
            writeProgram(programs + "/dbus-send", lingeringProgram(pidFile));
        }
        // No core file of the crash.
        ASSERT_TRUE(
            setup.startKestrova(withProgramsOnPath(programs, {"/bin/sh", "-c", "ulimit -c 0 && exec \"$0\" \"$@\""})));
        std::thread request;
        if (!c.discoveryTool) {
            const std::string api = "http://127.0.0.1:" + std::to_string(setup.webPort());
            ASSERT_TRUE(waitFor([&] { return curlRequest({api + "/api_check.cgi"}).httpStatus == 200; }, 60s))
                << setup.log();
            request = std::thread([api] { curlRequest({api + "/get_max_framerate.cgi?video_source=1"}); });
        }
        std::string pidText;
        const bool started = waitFor(
            [&] {
                pidText = readTextFile(pidFile);
                return !pidText.empty();
            },
            60s);
        pid_t program = 0;
        pid_t started2 = 0;
        std::istringstream(pidText) >> program >> started2;
        const pid_t group = started ? ::getpgid(program) : -1;
        const bool ready = started && program > 0 && started2 > 0 && group > 0;
        if (ready) {
            EXPECT_TRUE(processRuns(program));
            EXPECT_TRUE(processRuns(started2));
            EXPECT_EQ(::getpgid(started2), group);
            EXPECT_NE(group, ::getpgid(setup.kestrovaPid()));
        }

        EXPECT_EQ(setup.stopKestrova(c.signalNumber), -1) << setup.log();
        if (request.joinable())
            request.join();
        ASSERT_TRUE(ready) << pidText << "\n" << setup.log();
        EXPECT_TRUE(waitFor([&] { return processGone(program) && processGone(started2) && processGone(group); }, 2s))
            << "still running: " << program << " " << started2 << " (group " << group << ")";
        if (group > 0 && group != ::getpgrp())
            ::kill(-group, SIGKILL);
    }
}

// A program that exits and leaves a process behind that holds its output
// (in its group, or in a session of its own, or one that /proc shows as a
// zombie as its first thread has ended): that process ends within 2 s of
// the program's end, the caller has the program's output and status at once
// (a web API request whose program has no time limit answers), and nothing
// is left once kestrova has been SIGKILLed. So also where the programs and
// their watchers run in a PID namespace that /proc is not of (/proc is not
// trusted there, what is left outside the group cannot be found), with
// kestrova SIGKILLed as soon as the program has ended.
TEST(KestrovaChildren, WhatAProgramLeavesEndsAsTheProgramEnds) {
    struct Case {
        const char* name;
        bool discoveryTool; // else dbus-send, run for a web API request
        const char* leftover;
        bool otherPidNamespace = false;
    };
    const Case cases[] = {
        {"discovery tool, a child in its group", true, "sleep 127"},
        {"discovery tool, a child in a session of its own", true, "setsid sleep 127"},
        {"discovery tool, a child whose first thread has ended", true, KESTROVA_FIRST_THREAD_ENDS},
        {"web API program, a child in its group", false, "sleep 127"},
        {"discovery tool, a child in its group, /proc not of their PID namespace", true, "sleep 127", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<OtherPidNamespace> other;
        if (c.otherPidNamespace) {
            other.emplace();
            if (!other->made())
                GTEST_SKIP() << "no PID namespace of the test's own here";
        }
        KestrovaSetup setup;
        const std::string pidFile = setup.folder() + "/program.pids";
        const std::string programs = setup.folder() + "/programs";
        ASSERT_EQ(::mkdir(programs.c_str(), 0755), 0);
        const std::string goFile = setup.folder() + "/go";
        writeProgram(c.discoveryTool ? setup.packageRoot() + "/tools/mDNSClient" : programs + "/dbus-send",
                     leavingProgram(pidFile, goFile, c.leftover));
        ASSERT_TRUE(
            setup.startKestrova(withProgramsOnPath(programs, other ? other->wrapper() : std::vector<std::string>{})));
        // kestrova itself: the child of what started it there.
        pid_t kestrova = setup.kestrovaPid();
        if (other) {
            kestrova = 0;
            ASSERT_TRUE(waitFor(
                [&] {
                    for (const auto& [pid, parent] : parents())
                        if (parent == setup.kestrovaPid() && processRuns(pid))
                            kestrova = pid;
                    return kestrova > 0;
                },
                20s));
        }
        std::thread request;
        CurlReply reply;
        auto answeredAt = std::chrono::steady_clock::time_point::max();
        if (!c.discoveryTool) {
            const std::string api = "http://127.0.0.1:" + std::to_string(setup.webPort());
            ASSERT_TRUE(waitFor([&] { return curlRequest({api + "/api_check.cgi"}).httpStatus == 200; }, 60s))
                << setup.log();
            request = std::thread([&, api] {
                reply = curlRequest({api + "/get_max_framerate.cgi?video_source=1"});
                answeredAt = std::chrono::steady_clock::now();
            });
        }
        std::vector<pid_t> pids;
        const bool started = waitFor(
            [&] {
                pids = numbersIn(readTextFile(pidFile));
                return pids.size() == 2;
            },
            60s);
        ASSERT_TRUE(started) << setup.log();
        // Numbers in this PID namespace (the program says them in its own).
        pid_t program = pids[0];
        pid_t left = pids[1];
        if (other) {
            program = other->here(pids[0]);
            left = other->here(pids[1]);
            // Not trusted there, as kestrova says.
            EXPECT_NE(setup.log().find("/proc does not show this process"), std::string::npos) << setup.log();
        }
        // Both run before the program is let go.
        EXPECT_TRUE(waitFor([&] { return processRuns(program) && processRuns(left); }, 60s)) << program << " " << left;
        writeTextFile(goFile, "");
        ASSERT_TRUE(waitFor([&] { return processGone(program); }, 60s)) << "the program does not end";
        const auto programEnded = std::chrono::steady_clock::now();
        if (other) {
            ::kill(kestrova, SIGKILL);
            EXPECT_EQ(setup.waitKestrovaExit(), -1) << setup.log();
        }
        EXPECT_TRUE(waitFor([&] { return processGone(left); }, 2s)) << "still running: " << left;
        if (request.joinable()) {
            request.join();
            EXPECT_EQ(reply.httpStatus, 200) << reply.error;
            EXPECT_NE(reply.body.find("\"data\": 25}"), std::string::npos) << reply.body;
            EXPECT_LT(answeredAt - programEnded, 10s);
        }

        if (!other) {
            EXPECT_EQ(setup.stopKestrova(SIGKILL), -1) << setup.log();
        }
        EXPECT_TRUE(waitFor([&] { return processGone(program) && processGone(left); }, 2s))
            << "still running: " << program << " " << left;
        if (processRuns(left))
            ::kill(left, SIGKILL);
    }
}

// Each program kestrova runs has a watcher of its own, a small program that
// is not kestrova and holds nothing of kestrova's but the watch; so also
// where close_range fails, and then too everything kestrova started ends
// with its SIGKILL. Here while a clip is pushed, a discovery scan runs and
// a web API request waits for its program (which has no time limit, unlike
// the scan: so something waits when kestrova is killed).
TEST(KestrovaChildren, WatchersAreSmallAndHoldOnlyTheWatch) {
    struct Case {
        const char* name;
        std::vector<std::string> wrapper;
    };
    const Case cases[] = {{"close_range works", {}},
                          {"close_range fails with ENOSYS", {KESTROVA_CALL_REFUSED, "close_range", "ENOSYS"}},
                          {"close_range fails with EPERM", {KESTROVA_CALL_REFUSED, "close_range", "EPERM"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KestrovaSetup setup;
        const std::string tools = setup.packageRoot() + "/tools/";
        const std::string goPush = setup.folder() + "/go.push";
        const std::string goScan = setup.folder() + "/go.scan";
        const std::string heldPids = setup.folder() + "/held.pids";
        const std::string programs = setup.folder() + "/programs";
        ASSERT_EQ(::mkdir(programs.c_str(), 0755), 0);
        // The discovery tool, the clip push and dbus-send wait until they
        // are let go.
        writeProgram(programs + "/dbus-send", heldProgram(heldPids, goScan, "/bin/true"));
        ASSERT_EQ(::rename((tools + "mDNSClient").c_str(), (tools + "mDNSClient.real").c_str()), 0);
        writeProgram(tools + "mDNSClient", heldProgram(heldPids, goScan, tools + "mDNSClient.real"));
        const std::string ffmpeg = std::filesystem::canonical(tools + "ffmpeg").string();
        ASSERT_EQ(::unlink((tools + "ffmpeg").c_str()), 0);
        writeProgram(tools + "ffmpeg", heldPushProgram(heldPids, goPush, ffmpeg));
        ASSERT_TRUE(setup.startKestrova(withProgramsOnPath(programs, c.wrapper)));
        const pid_t kestrova = setup.kestrovaPid();
        ASSERT_GT(setup.waitForServer(), 0) << setup.log();
        const std::string api = "http://127.0.0.1:" + std::to_string(setup.webPort());
        ASSERT_TRUE(waitFor([&] { return curlRequest({api + "/api_check.cgi"}).httpStatus == 200; }, 60s))
            << setup.log();
        std::thread request([api] { curlRequest({api + "/get_max_framerate.cgi?video_source=1"}); });

        // A three-second tone, uploaded as the README does.
        const std::string clip = setup.folder() + "/clip.mka";
        const std::string archive = setup.folder() + "/tune.tar";
        ASSERT_EQ(runProgram({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                              "sine=frequency=660:sample_rate=48000", "-t", "3", "-c:a", "aac", "-y", clip}),
                  0);
        ASSERT_EQ(runProgram({"/bin/tar", "-C", setup.folder(), "-cf", archive, "clip.mka"}), 0);
        CurlReply upload;
        std::thread uploading([&] {
            upload = curlRequest({"--max-time", "120", "-F", "clip_name=tune", "-F", "clip_type=audio", "-F",
                                  "file=@" + archive, api + "/clip_upload.cgi?storage=FLASH"});
        });
        const bool held = waitFor([&] { return numbersIn(readTextFile(heldPids)).size() >= 3; }, 60s);
        if (!held) {
            setup.stopKestrova(SIGKILL);
            request.join();
            uploading.join();
        }
        ASSERT_TRUE(held) << readTextFile(heldPids) << setup.log();

        // The watchers: kestrova's children that lead a group of their own,
        // but for the media server; one for the scan, the push and the
        // request each (and one for any other program that runs now).
        const std::vector<pid_t> servers = setup.serverProcesses();
        std::vector<pid_t> watchers;
        for (pid_t pid : descendants(kestrova))
            if (parents()[pid] == kestrova && ::getpgid(pid) == pid &&
                std::find(servers.begin(), servers.end(), pid) == servers.end())
                watchers.push_back(pid);
        EXPECT_GE(watchers.size(), 3u) << joinedPids(watchers);
        for (pid_t watcher : watchers) {
            SCOPED_TRACE("watcher " + std::to_string(watcher));
            const long rss = statusKb(watcher, "VmRSS");
            EXPECT_GT(rss, 0);
            EXPECT_LT(rss, 4 * 1024);
            // The program's standard input, output and the start's report
            // are closed once it runs.
            EXPECT_TRUE(waitFor([&] { return descriptorsOf(watcher) == std::set<std::string>{"3"}; }, 10s))
                << descriptorsOf(watcher).size() << " descriptors";
            if (!c.wrapper.empty()) {
                EXPECT_EQ(statusKb(watcher, "Seccomp"), 2);
            }
        }
        // `pidof kestrova` names kestrova alone among what this one started.
        std::string named;
        EXPECT_EQ(runProgram({"/usr/bin/pidof", "kestrova"}, &named), 0);
        std::vector<pid_t> ours;
        const std::vector<pid_t> below = descendants(kestrova);
        for (pid_t pid : numbersIn(named))
            if (pid == kestrova || std::find(below.begin(), below.end(), pid) != below.end())
                ours.push_back(pid);
        EXPECT_EQ(ours, std::vector<pid_t>{kestrova}) << named;

        // Let go, the clip is pushed.
        writeTextFile(goPush, "");
        uploading.join();
        EXPECT_EQ(upload.httpStatus, 200) << upload.body << upload.error << setup.log();

        // Everything it started ends with kestrova's SIGKILL: the media
        // server, the program that still waits and its watcher. The media
        // server's exit takes a fraction of a second; the sanitizers' leak
        // check at its exit adds about a second more on a loaded machine, and
        // it stays under the 10 s after which the server's watch of its
        // parent would end a hung exit.
        const auto allGone = kSanitizedBuild ? 8s : 2s;
        const std::vector<pid_t> started = descendants(kestrova);
        EXPECT_GE(started.size(), 3u) << joinedPids(started);
        EXPECT_EQ(setup.stopKestrova(SIGKILL), -1) << setup.log();
        request.join();
        EXPECT_TRUE(waitFor([&] { return std::none_of(started.begin(), started.end(), processRuns); }, allGone))
            << "still running: " << joinedPids(started);
    }
}

// kestrova started with SIGCHLD ignored (an ignored signal is kept across
// exec from whoever started it) still learns how each program it runs ends:
// a clip upload whose push (FFmpeg) fails fails, one whose push succeeds
// succeeds.
TEST(KestrovaChildren, StartedWithSigchldIgnoredItTellsAFailedProgramFromASucceededOne) {
    KestrovaSetup setup;
    const std::string tools = setup.packageRoot() + "/tools/";
    const std::string failPush = setup.folder() + "/fail.push";
    const std::string ffmpeg = std::filesystem::canonical(tools + "ffmpeg").string();
    ASSERT_EQ(::unlink((tools + "ffmpeg").c_str()), 0);
    writeProgram(tools + "ffmpeg", "#!/bin/sh\ncase \"$*\" in *rtsp://*) [ -e '" + failPush +
                                       "' ] && exit 1 ;; esac\nexec '" + ffmpeg + "' \"$@\"\n");
    writeTextFile(failPush, "");
    ASSERT_TRUE(setup.startKestrova({"/bin/bash", "-c", "trap '' CHLD; exec \"$0\" \"$@\""}));
    ASSERT_GT(setup.waitForServer(), 0) << setup.log();
    const std::string api = "http://127.0.0.1:" + std::to_string(setup.webPort());
    ASSERT_TRUE(waitFor([&] { return curlRequest({api + "/api_check.cgi"}).httpStatus == 200; }, 60s)) << setup.log();
    const std::string clip = setup.folder() + "/clip.mka";
    const std::string archive = setup.folder() + "/tune.tar";
    ASSERT_EQ(runProgram({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000",
                          "-t", "1", "-c:a", "aac", "-y", clip}),
              0);
    ASSERT_EQ(runProgram({"/bin/tar", "-C", setup.folder(), "-cf", archive, "clip.mka"}), 0);
    const auto upload = [&] {
        return curlRequest({"--max-time", "120", "-F", "clip_name=tune", "-F", "clip_type=audio", "-F",
                            "file=@" + archive, api + "/clip_upload.cgi?storage=FLASH"});
    };
    const CurlReply failed = upload();
    EXPECT_EQ(failed.body.find("\"status\": 200"), std::string::npos) << failed.body << failed.error;
    EXPECT_NE(setup.log().find("failed with status"), std::string::npos) << setup.log();
    ASSERT_EQ(::unlink(failPush.c_str()), 0);
    const CurlReply done = upload();
    EXPECT_NE(done.body.find("\"status\": 200"), std::string::npos) << done.body << done.error << setup.log();
    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
}
