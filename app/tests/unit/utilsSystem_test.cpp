#include "runtime/utilsFile.h"
#include "runtime/utilsSystem.h"
#include "testSupport/kestrovaSetup.h"

#include "testSupport/childProcess.h"
#include "testSupport/privateMounts.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <sstream>
#include <sys/mount.h>

namespace {

std::string meminfoFixture(const std::string& name) {
    return std::string(KESTROVA_APP_TEST_DATA_DIR) + "/meminfo/" + name;
}

} // namespace

TEST(UtilsSystem, AvailableMemoryFromMeminfoFiles) {
    struct Case {
        std::string file;
        int32_t expected;
    };
    const Case cases[] = {
        {"camera256.txt", 30},  // 50 MiB free, buffers, cache, reclaimable; reserve 20
        {"camera512.txt", 170}, // 200 MiB after shared memory; reserve 30 above 410623 kB
        {"camera128.txt", 18},  // reserve 12 below 154624 kB
        {"limits.txt", 10},     // exactly 410623 kB keeps the middle reserve
        {"nearlyFull.txt", 0},  // less than the reserve
        {"badValue.txt", 0},    {"noUnit.txt", 30}, {"crlf.txt", 30}, {"empty.txt", 0}, {"missing.txt", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::getAvailableMemoryMb(meminfoFixture(c.file)), c.expected) << c.file;
}

// statvfs figures on a tmpfs of known size that only this test sees.
TEST(UtilsSystem, StorageFiguresOnATmpfs) {
    TempDir dir;
    const std::string mountPoint = dir.path();
    const auto result = runWithPrivateMounts([&]() -> std::string {
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=16m") != 0)
            return "mount failed";
        std::ostringstream out;
        out << Utils::getTotalSpaceBytes(mountPoint) << " " << Utils::getAvailableSpaceMb(mountPoint) << " ";
        Utils::writeFile(mountPoint + "/five", std::string(5 * 1024 * 1024, 'x'));
        out << Utils::getAvailableSpaceMb(mountPoint + "/") << " "
            << Utils::getSystemInfo(mountPoint, meminfoFixture("camera512.txt")).availableInternalMb;
        return out.str();
    });
    if (!result)
        GTEST_SKIP() << "no private mount namespace on this machine";
    EXPECT_EQ(*result, std::to_string(16 * 1024 * 1024) + " 16 11 11");

    EXPECT_EQ(Utils::getAvailableSpaceMb(dir.file("missing")), -1);
    EXPECT_EQ(Utils::getTotalSpaceBytes(dir.file("missing")), -1);
    // The figures stat(1) reports for the temporary folder.
    const ProcessResult stat = runProcess({"/usr/bin/stat", "-f", "-c", "%S %b", dir.path()});
    std::istringstream fields(stat.standardOutput);
    int64_t fragment = 0, blocks = 0;
    fields >> fragment >> blocks;
    EXPECT_EQ(Utils::getTotalSpaceBytes(dir.path()), fragment * blocks);
}

TEST(UtilsSystem, SystemInfo) {
    TempDir dir;
    const Utils::SystemInfo info = Utils::getSystemInfo(dir.path(), meminfoFixture("camera256.txt"));
    EXPECT_NE(info.uptime.find("load average"), std::string::npos) << info.uptime;
    EXPECT_NE(info.uptime.back(), '\n');
    EXPECT_EQ(info.availableRamMb, 30);
    EXPECT_GE(info.availableInternalMb, 0);
}

TEST(UtilsSystem, ExecProgramPassesArgumentsUnchanged) {
    struct Case {
        std::vector<std::string> argv;
        std::string output;
        int status;
    };
    const Case cases[] = {
        {{"printf", "%s|", "a b", "it's", "$(id)", "; exit 9", ""}, "a b|it's|$(id)|; exit 9||", 0},
        {{"sh", "-c", "exit 4"}, "", 4},
        {{"sh", "-c", "kill -KILL $$"}, "", 128 + 9},
        {{"sh", "-c", "ulimit -c 0; kill -SEGV $$"}, "", 128 + 11},
        {{"cat"}, "", 0}, // standard input is empty, not the test's
        {{"/no/such/program"}, "", -1},
        {{}, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv[0]);
        const ExecResult result = execProgram(c.argv);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.status, c.status);
    }
}

namespace {

// Whether `pid` runs (a zombie does not).
bool processRuns(pid_t pid) {
    const std::string stat = Utils::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(") ");
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

} // namespace

// A program runs in a group of its own that ends when this process ends;
// what it leaves running when it ends goes with it, with or without bounds,
// in its group or not, whether it holds the program's output or not: the
// caller has the output and status as the program ends.
TEST(UtilsSystem, WhatAProgramLeavesEndsWithIt) {
    struct Case {
        const char* name;
        std::string command;
    };
    const Case cases[] = {
        {"in its group", "sleep 300 >/dev/null 2>&1 & echo $!"},
        {"in its group, holding the output", "sleep 127 & echo $!"},
        {"in a session of its own, holding the output", "setsid sleep 127 & echo $!"},
    };
    for (const Case& c : cases)
        for (const bool bounded : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bounded ? ", bounded" : ", unbounded"));
            ExecBounds bounds;
            if (bounded)
                bounds.timeLimit = std::chrono::seconds(60);
            const auto start = std::chrono::steady_clock::now();
            const ExecResult result = execProgram({"sh", "-c", c.command}, bounds);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
            EXPECT_EQ(result.status, 0);
            EXPECT_FALSE(result.ended);
            const pid_t left = static_cast<pid_t>(std::atoi(result.output.c_str()));
            ASSERT_GT(left, 0) << result.output;
            EXPECT_TRUE(waitFor([&] { return !processRuns(left); }, std::chrono::seconds(2)));
            if (processRuns(left))
                ::kill(left, SIGKILL);
        }
}

// A bounded program that passes its time limit, or is cancelled, ends with
// everything it started; one within its bounds runs as before.
TEST(UtilsSystem, BoundedProgramsEndWithTheirProcessGroup) {
    struct Case {
        std::string name;
        ExecBounds bounds;
        bool ended;
    };
    ExecBounds limited;
    limited.timeLimit = std::chrono::milliseconds(500);
    ExecBounds cancelled;
    // Asked at least every 100 ms: set after a few questions.
    cancelled.cancelled = [asked = std::make_shared<int>(0)] { return ++*asked > 8; };
    const Case cases[] = {{"time limit", limited, true}, {"cancelled", cancelled, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shell and two children of its own, which keep the output
        // open, one in a session of its own (which, left, would hold it
        // well past the time limit).
        const auto start = std::chrono::steady_clock::now();
        const ExecResult result =
            execProgram({"/bin/sh", "-c", "echo $$; sleep 600 & echo $!; setsid sleep 60 & echo $!; wait"}, c.bounds);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(result.ended, c.ended);
        EXPECT_EQ(result.status, 128 + SIGKILL);
        std::istringstream pids(result.output);
        int count = 0;
        for (pid_t pid; pids >> pid; ++count)
            EXPECT_TRUE(waitFor([&] { return !processRuns(pid); }, std::chrono::seconds(2))) << pid;
        EXPECT_EQ(count, 3) << result.output;
    }
    ExecBounds generous;
    generous.timeLimit = std::chrono::seconds(60);
    generous.cancelled = [] { return false; };
    const ExecResult quick = execProgram({"/bin/sh", "-c", "echo done; exit 3"}, generous);
    EXPECT_FALSE(quick.ended);
    EXPECT_EQ(quick.status, 3);
    EXPECT_EQ(quick.output, "done\n");
}

// Where close_range fails (older kernels, container profiles), as the tests
// above in this program run under a seccomp filter that makes it fail (whole,
// not a shard of ctest's): a start returns as the program runs, time limits
// hold, and what a program leaves ends with it.
TEST(UtilsSystem, ProgramsEndAndTimeLimitsHoldWhereCloseRangeFails) {
    for (const std::string error : {"ENOSYS", "EPERM"}) {
        SCOPED_TRACE(error);
        const ProcessResult run = runProcess({KESTROVA_CLOSE_RANGE_REFUSED, error, "/usr/bin/env", "-u",
                                              "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", "-u", "GTEST_OUTPUT",
                                              std::filesystem::read_symlink("/proc/self/exe").string(),
                                              "--gtest_filter=UtilsSystem.WhatAProgramLeavesEndsWithIt:"
                                              "UtilsSystem.BoundedProgramsEndWithTheirProcessGroup"},
                                             std::chrono::seconds(90));
        EXPECT_TRUE(run.finished && run.exitedNormally && run.exitStatus == 0)
            << run.standardOutput << run.standardError;
        EXPECT_NE(run.standardOutput.find("[  PASSED  ] 2 tests."), std::string::npos) << run.standardOutput;
    }
}
