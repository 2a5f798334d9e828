#include "testSupport/curlClient.h"
#include "testSupport/kestrovaSetup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// The programs kestrova runs (the discovery tool, the programs of the web
// API) and whatever they start in their process group end with kestrova,
// however kestrova ends, though their own time limits are far off.

namespace {

using namespace std::chrono_literals;

// Running, not a zombie that waits for its reaper.
bool running(pid_t pid) {
    const std::string stat = readTextFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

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
        // dbus-send is found on PATH; no core file of the crash.
        ASSERT_TRUE(setup.startKestrova(
            {"/bin/sh", "-c",
             "ulimit -c 0 && PATH='" + programs + "':\"$PATH\" && export PATH && exec \"$0\" \"$@\""}));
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
            EXPECT_TRUE(running(program));
            EXPECT_TRUE(running(started2));
            EXPECT_EQ(::getpgid(started2), group);
            EXPECT_NE(group, ::getpgid(setup.kestrovaPid()));
        }

        EXPECT_EQ(setup.stopKestrova(c.signalNumber), -1) << setup.log();
        if (request.joinable())
            request.join();
        ASSERT_TRUE(ready) << pidText << "\n" << setup.log();
        EXPECT_TRUE(waitFor([&] { return !running(program) && !running(started2) && !running(group); }, 2s))
            << "still running: " << program << " " << started2 << " (group " << group << ")";
        if (group > 0 && group != ::getpgrp())
            ::kill(-group, SIGKILL);
    }
}
