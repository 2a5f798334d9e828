#include "output/networkScanner.h"

#include "packageFolder.h"
#include "runtime/logger.h"
#include "runtime/utilsSystem.h"
#include "testSupport/processRuns.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/stdoutCapture.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <sys/stat.h>

namespace {

using Devices = std::vector<NetworkScanner::DeviceInfo>;

std::string describe(const Devices& devices) {
    std::string text;
    for (const auto& device : devices)
        text += device.name + "|" + device.ip + "|" + device.port + "\n";
    return text;
}

// A package root of the test's own whose discovery tool prints the text of
// the file "output" beside it (a script per test where that is not enough),
// counts its runs and records its arguments. The root's name holds blanks
// and shell characters, which must reach the tool as they are.
class NetworkScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::make_unique<TempDir>("kestrova scan $(touch injected);'x");
        package = root->path() + "/pack age;|&/";
        std::filesystem::create_directories(package + "tools");
        PackageFolder::setRoot(package);
        setTool("#!/bin/sh\n"
                "here=$(dirname \"$0\")\n"
                "echo run >> \"$here/runs\"\n"
                "printf '%s\\n' \"$@\" > \"$here/arguments\"\n"
                "cat \"$here/output\" 2>/dev/null\n");
        setOutput("");
        Logger::setLevel(Logger::Debug);
    }

    void TearDown() override {
        scanner.reset();
        PackageFolder::setRoot("");
        Logger::setLevel(Logger::Info);
    }

    std::string toolPath() const { return package + "tools/mDNSClient"; }

    // Replaced, not rewritten: the scanner's thread may still be running the
    // old tool, and a file being executed cannot be opened for writing.
    void setTool(const std::string& script) {
        const std::string next = toolPath() + ".next";
        writeFile(next, script);
        ::chmod(next.c_str(), 0755);
        ASSERT_EQ(::rename(next.c_str(), toolPath().c_str()), 0) << std::strerror(errno);
    }
    void setOutput(const std::string& text) { writeFile(package + "tools/output", text); }
    int runs() const {
        const std::string text = readWholeFile(package + "tools/runs");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    static void writeFile(const std::string& path, const std::string& text) {
        FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr) << path;
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }

    // A scanner once its thread has made the first scan.
    void makeScanner(const NetworkScanner::ToolLimits& limits = {}) {
        scanner = std::make_unique<NetworkScanner>([this] { return now.load(); }, limits);
        ASSERT_TRUE(scanner->waitUntilScanned(std::chrono::seconds(150)));
    }
    void update() { NetworkScanner::update(scanner.get()); }

    std::unique_ptr<TempDir> root;
    std::string package;
    std::atomic<time_t> now{1000000};
    std::unique_ptr<NetworkScanner> scanner;
};

} // namespace

TEST_F(NetworkScannerTest, RunsToolWithItsArgumentsWithoutShell) {
    setOutput("Cam;10.1.1.5;80\n");
    makeScanner();
    EXPECT_EQ(runs(), 1) << "the constructor scans once";
    EXPECT_EQ(readWholeFile(package + "tools/arguments"), "-t\n2\n-p\n-s\n_axis-video._tcp.local\n");
    EXPECT_FALSE(std::filesystem::exists("injected"));
    EXPECT_FALSE(std::filesystem::exists(root->path() + "/injected"));
    EXPECT_EQ(describe(scanner->getDeviceList()), "Cam|10.1.1.5|80\n");
}

TEST_F(NetworkScannerTest, ToolLinesBecomeDevices) {
    struct Case {
        const char* what;
        std::string output;
        std::string devices;
        const char* parsed = nullptr; // the scan's own list, where it differs
    };
    const Case cases[] = {
        {"plain lines, listed in name order", "b-cam;10.0.0.2;8080\na-cam;10.0.0.1;80\n",
         "a-cam|10.0.0.1|80\nb-cam|10.0.0.2|8080\n", "b-cam|10.0.0.2|8080\na-cam|10.0.0.1|80\n"},
        {"link-local address", "Cam;169.254.10.1;80\n", ""},
        {"IPv6 addresses", "Cam;fe80::1;80\nCam2;fd00::6;80\nCam3;::ffff:10.0.0.1;80\n", ""},
        {"169.254. only as a prefix", "Cam;10.169.254.1;80\n", "Cam|10.169.254.1|80\n"},
        {"fields beyond the third", "Cam;10.1.1.5;80;extra\n", "Cam|10.1.1.5|80\n"},
        {"empty port", "Cam;10.1.1.5;\n", "Cam|10.1.1.5|\n"},
        {"short lines skipped", "Cam;10.1.1.5\n\n;\nCam\n", ""},
        {"fields kept as printed", "Cam A; 10.1.1.5;80 \n", "Cam A| 10.1.1.5|80 \n"},
        {"same name twice: later line wins", "Cam;10.1.1.5;80\nCam;10.1.1.6;81\n", "Cam|10.1.1.6|81\n",
         "Cam|10.1.1.5|80\nCam|10.1.1.6|81\n"},
        {"last line without newline", "A;10.0.0.1;80\nB;10.0.0.2;81", "A|10.0.0.1|80\nB|10.0.0.2|81\n"},
        {"nothing printed", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setOutput(c.output);
        scanner.reset();
        makeScanner();
        // Nothing usable leaves the map empty, so the list scans once more.
        EXPECT_EQ(describe(scanner->getDeviceList()), c.devices);
        EXPECT_EQ(describe(NetworkScanner::parseToolOutput(c.output)), c.parsed ? c.parsed : c.devices);
    }
}

TEST_F(NetworkScannerTest, LookupMatchesPartOfNameAnyCaseLatestSeenFirst) {
    setOutput("lobby-cam-2;192.168.0.21;80\nLobby-Cam;192.168.0.20;80\n");
    makeScanner();
    // Seen in the same second: the first in byte order wins.
    EXPECT_EQ(scanner->getIp("LOBBY"), "192.168.0.20");
    EXPECT_EQ(scanner->getIp("cam-2"), "192.168.0.21");
    EXPECT_EQ(scanner->getIp("Lobby-Cam._axis-video._tcp.local"), "");
    EXPECT_EQ(scanner->getIp("door"), "");
    EXPECT_EQ(scanner->getIp(""), "") << "an empty name matches nothing";

    ++now;
    setOutput("lobby-cam-2;192.168.0.21;80\n");
    update();
    EXPECT_EQ(scanner->getIp("LOBBY"), "192.168.0.21");
    ++now;
    setOutput("Lobby-Cam;192.168.0.30;80\n");
    update();
    EXPECT_EQ(scanner->getIp("lobby"), "192.168.0.30") << "a new address replaces the old one";
    EXPECT_EQ(describe(scanner->getDeviceList()), "Lobby-Cam|192.168.0.30|80\nlobby-cam-2|192.168.0.21|80\n");
}

TEST_F(NetworkScannerTest, RecordExpiresAfterMoreThan300Seconds) {
    setOutput("Cam;10.1.1.5;80\nOther;10.1.1.6;80\n");
    makeScanner();
    const time_t seen = now;
    setOutput("Other;10.1.1.6;80\n");
    {
        StdoutCapture capture;
        now = seen + 300;
        update();
        EXPECT_EQ(scanner->getIp("cam"), "10.1.1.5");
        EXPECT_EQ(capture.text().find("device list record expired"), std::string::npos);
    }
    {
        StdoutCapture capture;
        now = seen + 301;
        update();
        EXPECT_EQ(scanner->getIp("cam"), "");
        EXPECT_EQ(describe(scanner->getDeviceList()), "Other|10.1.1.6|80\n");
        const std::string log = capture.text();
        EXPECT_NE(log.find("NetworkScanner - device list update"), std::string::npos) << log;
        EXPECT_NE(log.find("NetworkScanner - device list record expired: Cam\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("expired: Other"), std::string::npos) << log;
    }
}

// A request for the list never runs the tool: an empty list answers at
// once and asks the scanning thread for a scan, whose cameras the next
// request gets.
TEST_F(NetworkScannerTest, EmptyListAsksTheThreadForAScan) {
    makeScanner();
    EXPECT_EQ(runs(), 1);
    setTool("#!/bin/sh\nhere=$(dirname \"$0\")\necho run >> \"$here/runs\"\nsleep 1000\n");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(scanner->getDeviceList().empty());
    EXPECT_TRUE(scanner->getDeviceList().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << "the request ran the tool";
    EXPECT_TRUE(waitFor([&] { return runs() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(scanner->getIp("cam"), "");
    // The hanging scan ends with the scanner, without its full time limit.
    const auto stopping = std::chrono::steady_clock::now();
    scanner.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));

    setTool("#!/bin/sh\nhere=$(dirname \"$0\")\necho run >> \"$here/runs\"\ncat \"$here/output\"\n");
    setOutput("");
    makeScanner();
    EXPECT_TRUE(scanner->getDeviceList().empty());
    setOutput("Cam;10.1.1.5;80\n");
    EXPECT_TRUE(waitFor([&] { return scanner->getIp("cam") == "10.1.1.5"; }, std::chrono::seconds(60)));
    const int scanned = runs();
    EXPECT_EQ(describe(scanner->getDeviceList()), "Cam|10.1.1.5|80\n");
    EXPECT_EQ(runs(), scanned) << "a known list asks for no scan";
}

TEST_F(NetworkScannerTest, ToolThatCannotRunGivesEmptyScan) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string logged; // "" when the run itself is no error
    };
    const Case cases[] = {
        {"missing tool", [&] { std::filesystem::remove(toolPath()); }, "Exec popen error: No such file or directory"},
        {"not executable", [&] { ::chmod(toolPath().c_str(), 0644); }, "Exec popen error: Permission denied"},
        {"fails without output", [&] { setTool("#!/bin/sh\necho broken >&2\nexit 3\n"); }, ""},
        {"prints garbage", [&] { setTool("#!/bin/sh\nprintf 'no fields here\\n\\001\\002;\\n'\n"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setTool("#!/bin/sh\necho 'Cam;10.1.1.5;80'\n");
        scanner.reset();
        makeScanner();
        c.prepare();
        now += 301;
        StdoutCapture capture;
        update();
        EXPECT_TRUE(scanner->getDeviceList().empty()) << "the old record expires all the same";
        const std::string log = capture.text();
        if (c.logged.empty())
            EXPECT_EQ(log.find("Exec "), std::string::npos) << log;
        else
            EXPECT_NE(log.find("[ Error   ] " + c.logged), std::string::npos) << log;
    }
}

TEST_F(NetworkScannerTest, FailingToolOutputStillCounts) {
    setTool("#!/bin/sh\necho 'Cam;10.1.1.5;80'\nexit 1\n");
    makeScanner();
    EXPECT_EQ(scanner->getIp("cam"), "10.1.1.5");
}

// A tool that never ends, or that prints without end, is stopped with what
// it started; complete lines printed before are kept. One that ends is done
// at once: what it left ends with it, also when that holds its output.
TEST_F(NetworkScannerTest, ToolRunIsBounded) {
    struct Case {
        const char* what;
        std::string script;
        NetworkScanner::ToolLimits limits;
        std::string logged;
    };
    // Time enough for a slow machine to start the script and print its line.
    const NetworkScanner::ToolLimits shortTime{std::chrono::milliseconds(4000), 65536};
    const NetworkScanner::ToolLimits smallOutput{std::chrono::milliseconds(120000), 65536};
    const Case cases[] = {
        {"never ends",
         "echo 'A;10.0.0.1;80'\nprintf 'B;10.0.0.2'\nsleep 1000 &\necho $! > \"$here/child\"\nwait\n",
         shortTime, "did not end within 4000 ms and was stopped"},
        // Its end is the scan's: the child ends with it.
        {"ends, leaving a child that holds the output",
         "echo 'A;10.0.0.1;80'\n(sleep 1000) &\necho $! > \"$here/child\"\n",
         smallOutput, ""},
        {"prints without end",
         "sleep 1000 &\necho $! > \"$here/child\"\nyes 'A;10.0.0.1;80'\n",
         smallOutput, "printed more than 65536 bytes and was stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setTool("#!/bin/sh\nhere=$(dirname \"$0\")\n" + c.script);
        std::filesystem::remove(package + "tools/child");
        StdoutCapture capture;
        scanner.reset();
        const auto start = std::chrono::steady_clock::now();
        makeScanner(c.limits);
        EXPECT_EQ(describe(scanner->getDeviceList()), "A|10.0.0.1|80\n");
        const std::string log = capture.text();
        if (c.logged.empty()) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, c.limits.timeout / 2);
            EXPECT_EQ(log.find("[ Error   ] Exec "), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("[ Error   ] Exec "), std::string::npos) << log;
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        // The tool's own child was stopped with it.
        const std::string child = readWholeFile(package + "tools/child");
        ASSERT_FALSE(child.empty());
        const pid_t pid = std::stoi(child);
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = ::kill(pid, 0) != 0 && errno == ESRCH;
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(gone) << "pid " << pid;
    }
}

// The scans run on the scanner's thread: no GLib source is left on the main
// context, so a hanging tool cannot hold up the main loop.
TEST_F(NetworkScannerTest, ScansOffTheMainLoop) {
    makeScanner();
    EXPECT_EQ(g_main_context_find_source_by_user_data(nullptr, scanner.get()), nullptr);
    EXPECT_EQ(runs(), 1);
}

TEST_F(NetworkScannerTest, LookupsWhileUpdating) {
    setOutput("Lobby-Cam;192.168.0.20;80\nDoor;192.168.0.22;80\n");
    makeScanner();
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                const std::string ip = scanner->getIp("lobby");
                if (ip != "192.168.0.20" && ip != "192.168.0.21")
                    ++wrong;
                if (scanner->getDeviceList().size() != 2)
                    ++wrong;
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        setOutput(i % 2 ? "Lobby-Cam;192.168.0.20;80\nDoor;192.168.0.22;80\n"
                        : "Lobby-Cam;192.168.0.21;80\nDoor;192.168.0.22;80\n");
        now += 100;
        update();
    }
    done = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(wrong, 0);
}

namespace {

// Makes every opendir() of this process and of all it starts fail with
// EACCES (a seccomp filter on openat with O_DIRECTORY), as a kernel or a
// profile may refuse it, while /proc is there and shows this process.
bool refuseFolders() {
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        // The low half of the flags (little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(uint64_t)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_DIRECTORY, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

// Where /proc cannot be read (a tmpfs lies over it, as in a container
// without one; or it is there but its folder cannot be opened), what the
// tool leaves in its group, holding its output, ends as the tool ends: the
// scan is done at once, not at its time limit, and nothing of it is left to
// a scanning process that may be SIGKILLed right after the tool's end.
TEST_F(NetworkScannerTest, WhereProcCannotBeReadWhatTheToolLeavesEndsWithIt) {
    struct Case {
        const char* what;
        bool noProc; // else /proc is there, but no folder opens
        bool killed; // the scanning process is SIGKILLed as the tool ends
    };
    const Case cases[] = {{"no /proc, the scan goes on", true, false},
                          {"no /proc, the scanning process is SIGKILLed", true, true},
                          {"no folder opens, the scanning process is SIGKILLed", false, true}};
    // The watcher is found beside this program while /proc shows it.
    ASSERT_EQ(execProgram({"true"}).status, 0);
    setTool("#!/bin/sh\nhere=$(dirname \"$0\")\necho 'A;10.0.0.1;80'\nsleep 127 &\n"
            "echo \"$$ $!\" > \"$here/pids.new\" && mv \"$here/pids.new\" \"$here/pids\"\n"
            "while [ ! -e \"$here/go\" ]; do sleep 0.02; done\n");
    const std::string pidFile = package + "tools/pids";
    const std::string goFile = package + "tools/go";
    const std::string foundFile = package + "tools/found";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(pidFile);
        std::filesystem::remove(goFile);
        std::filesystem::remove(foundFile);
        const auto start = std::chrono::steady_clock::now();
        const pid_t scanning = ::fork();
        if (scanning == 0) {
            if (c.noProc ? ::unshare(CLONE_NEWNS) != 0 ||
                               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                               ::mount("tmpfs", "/proc", "tmpfs", 0, "size=1m") != 0
                         : !refuseFolders())
                ::_exit(77);
            writeFile(foundFile, describe(NetworkScanner::scanNetwork()));
            ::_exit(0);
        }
        ASSERT_GT(scanning, 0);
        std::vector<pid_t> pids;
        const bool started = waitFor(
            [&] {
                pids.clear();
                std::istringstream words(readWholeFile(pidFile));
                for (pid_t pid; words >> pid;)
                    pids.push_back(pid);
                return pids.size() == 2 || ::waitpid(scanning, nullptr, WNOHANG) == scanning;
            },
            std::chrono::seconds(60));
        int status = 0;
        if (pids.size() != 2 && ::waitpid(scanning, &status, 0) == scanning && WIFEXITED(status) &&
            WEXITSTATUS(status) == 77)
            GTEST_SKIP() << (c.noProc ? "no private mount namespace on this machine" : "no seccomp filter here");
        ASSERT_TRUE(started && pids.size() == 2) << readWholeFile(pidFile);
        const pid_t tool = pids[0];
        const pid_t left = pids[1];
        // Both run before the tool is let go.
        EXPECT_TRUE(waitFor([&] { return processRuns(tool) && processRuns(left); }, std::chrono::seconds(10)));
        writeFile(goFile, "");
        EXPECT_TRUE(waitFor([&] { return processGone(tool); }, std::chrono::seconds(10)));
        if (c.killed)
            ::kill(scanning, SIGKILL);
        const auto toolEnded = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitFor([&] { return processGone(left); }, std::chrono::seconds(2))) << "still running: " << left;
        ::kill(left, SIGKILL);
        const bool returned = waitFor([&] { return ::waitpid(scanning, &status, WNOHANG) == scanning; },
                                      c.killed ? std::chrono::seconds(10) : std::chrono::seconds(60));
        EXPECT_TRUE(returned);
        if (!returned) {
            ::kill(scanning, SIGKILL);
            ::waitpid(scanning, &status, 0);
        }
        if (!c.killed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(readWholeFile(foundFile), "A|10.0.0.1|80\n");
            // Well within its 20 s time limit.
            EXPECT_LT(std::chrono::steady_clock::now() - toolEnded, std::chrono::seconds(5));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    }
}
