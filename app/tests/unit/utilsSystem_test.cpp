#include "runtime/groupedChild.h"
#include "runtime/groupedChildWatcher.h"
#include "runtime/logger.h"
#include "runtime/utilsFile.h"
#include "runtime/utilsSystem.h"
#include "testSupport/kestrovaSetup.h"

#include "testSupport/childProcess.h"
#include "testSupport/pidStandIn.h"
#include "testSupport/privateMounts.h"
#include "testSupport/processRuns.h"
#include "testSupport/stdoutCapture.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
            EXPECT_TRUE(waitFor([&] { return processGone(left); }, std::chrono::seconds(2)));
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
            EXPECT_TRUE(waitFor([&] { return processGone(pid); }, std::chrono::seconds(2))) << pid;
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
        const ProcessResult run = runProcess({KESTROVA_CALL_REFUSED, "close_range", error, "/usr/bin/env", "-u",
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

// With SIGCHLD ignored (an ignored signal is kept across exec from whoever
// started this process) the system reaps every child unseen and every wait
// fails: no program's end is learnt, so none counts as a success.
TEST(UtilsSystem, AFailedWaitIsNoSuccess) {
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
    ExecBounds limited;
    limited.timeLimit = std::chrono::seconds(60);
    const std::pair<std::vector<std::string>, ExecBounds> runs[] = {
        {{"sh", "-c", "exit 3"}, {}}, {{"sh", "-c", "echo out; exit 3"}, limited}, {{"true"}, {}}, {{"true"}, limited}};
    std::vector<int> statuses;
    for (const auto& [argv, bounds] : runs)
        statuses.push_back(execProgram(argv, bounds).status);
    ::sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(statuses, std::vector<int>(4, -1));
}

namespace {

// Runs `run` on a thread of its own; when it has not returned within
// `limit`, ends what `pidFile` names so that it does (false then): SIGTERM,
// as SIGKILL may do nothing under ProgramsEndWhereSigkillHasNoEffect.
// `meanwhile` runs on the calling thread as `run` starts.
bool returnsWithin(const std::function<void()>& run, std::chrono::seconds limit, const std::string& pidFile,
                   const std::function<void()>& meanwhile = {}) {
    const auto start = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, run);
    if (meanwhile)
        meanwhile();
    if (done.wait_until(start + limit) == std::future_status::ready)
        return true;
    std::istringstream pids(Utils::readFile(pidFile));
    for (pid_t pid; pids >> pid;)
        ::kill(pid, SIGTERM);
    done.wait();
    return false;
}

// The CPU time a process has used, in clock ticks; -1 when it is gone.
long cpuTicks(pid_t pid) {
    const std::string stat = Utils::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(") ");
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long total = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index)
        if (index == 14 || index == 15)
            total += std::atol(field.c_str());
    return total;
}

// Whether SIGKILL ends a process here: a child that waits is sent one.
bool sigkillEnds() {
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;)
            ::pause();
    }
    if (child < 0)
        return true;
    ::kill(child, SIGKILL);
    const bool ended = waitFor([&] { return ::waitpid(child, nullptr, WNOHANG) == child; }, std::chrono::seconds(2));
    if (!ended) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
    }
    return ended;
}

std::vector<pid_t> pidsIn(const std::string& text) {
    std::vector<pid_t> pids;
    std::istringstream words(text);
    for (pid_t pid; words >> pid;)
        pids.push_back(pid);
    return pids;
}

} // namespace

namespace {

// The state letter of /proc/PID/stat; 0 when it cannot be read.
char processState(pid_t pid) {
    const std::string text = Utils::readFile("/proc/" + std::to_string(pid) + "/stat");
    GroupedChildWatcher::ProcStat stat;
    return GroupedChildWatcher::parseProcStat(text.c_str(), stat) ? stat.state : 0;
}

// Whether a stand-in can take a number here (it needs CAP_SYS_ADMIN).
bool standInsAllowed(std::string& why) {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    if (child < 0) {
        why = "fork failed";
        return false;
    }
    ::waitpid(child, nullptr, 0);
    PidStandIn standIn(child);
    why = standIn.failure();
    return standIn.running();
}

} // namespace

// A program that has ended by itself is never ended after, whatever its
// bounds say then: not once its watcher has been waited for while a copy of
// its output is still read (its number is free then, and a stand-in takes
// it at once), nor once its watcher has ended before it is waited for. The
// run reads as the program's own: its output, its status, not ended; and
// nothing is sent to its number.
TEST(UtilsSystem, AProgramThatHasEndedIsNotEndedAfter) {
    std::string why;
    if (!standInsAllowed(why))
        GTEST_SKIP() << "no process can take a given number here: " << why;
    struct Case {
        const char* name;
        bool outputHeld;  // a copy of its output outlives it (the test's)
        bool byTimeLimit; // else cancelled
    };
    const Case cases[] = {
        {"cancelled once its watcher was waited for", true, false},
        {"past its time limit once its watcher was waited for", true, true},
        {"cancelled once its watcher ended, before it was waited for", false, false},
    };
    using Clock = std::chrono::steady_clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string pidFile = dir.file("pids");
        const std::string goFile = dir.file("go");
        const auto limit = std::chrono::milliseconds(3000);
        pid_t watcher = 0;
        int held = -1;
        bool letGo = false;
        std::unique_ptr<PidStandIn> standIn;
        auto standInAt = Clock::time_point::max();
        ExecBounds bounds;
        if (c.byTimeLimit)
            bounds.timeLimit = limit;
        const auto start = Clock::now();
        // Asked a few times a second while the time limit has not passed.
        bounds.cancelled = [&] {
            if (watcher == 0) {
                const std::vector<pid_t> pids = pidsIn(Utils::readFile(pidFile));
                if (pids.size() != 2)
                    return false;
                watcher = pids[0];
                if (c.outputHeld)
                    held = ::open(("/proc/" + std::to_string(pids[1]) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC);
            }
            if (!letGo) {
                // Let go 400 ms before the limit, so that its watcher is
                // waited for before the limit and the limit passes within
                // the half second its output is read on after that.
                if (c.byTimeLimit && Clock::now() < start + limit - std::chrono::milliseconds(400))
                    return false;
                Utils::writeFile(goFile, "");
                letGo = true;
                EXPECT_TRUE(waitFor([&] { return processState(watcher) == 'Z'; }, std::chrono::seconds(20)));
                return !c.outputHeld;
            }
            if (!standIn && c.outputHeld) {
                // Waited for (it was this process's child): its number is free.
                if (::kill(watcher, 0) == 0)
                    return false;
                standIn = std::make_unique<PidStandIn>(watcher);
                standInAt = Clock::now();
                if (c.byTimeLimit) {
                    std::this_thread::sleep_until(start + limit + std::chrono::milliseconds(20));
                    return false;
                }
            }
            return !c.byTimeLimit;
        };
        const ExecResult result =
            execProgram({"sh", "-c", "echo $PPID $$ > \"$1\"; echo out; while [ ! -e \"$2\" ]; do sleep 0.02; done",
                         "sh", pidFile, goFile},
                        bounds);
        if (held >= 0)
            ::close(held);
        EXPECT_EQ(result.output, "out\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_FALSE(result.ended);
        ASSERT_GT(watcher, 0);
        if (c.outputHeld) {
            EXPECT_GE(held, 0);
            ASSERT_TRUE(standIn) << "its watcher was not waited for while its output was read";
            ASSERT_TRUE(standIn->running()) << standIn->failure();
            // Before the limit, so that the limit found it there.
            if (c.byTimeLimit) {
                EXPECT_LT(standInAt, start + limit);
            }
            EXPECT_EQ(standIn->signalsGot(), "") << "the number " << watcher << " was signalled";
        }
    }
}

// A leftover whose first thread has ended (pthread_exit) shows as a zombie
// while another thread runs on with the program's output: it is found and
// ends as the program ends, in its group or in a session of its own, with
// or without bounds, and the caller has the output and status at once.
TEST(UtilsSystem, ALeftoverWhoseFirstThreadEndedEndsWithTheProgram) {
    for (const bool ownSession : {false, true})
        for (const bool bounded : {false, true}) {
            SCOPED_TRACE(std::string(ownSession ? "in a session of its own" : "in its group") +
                         (bounded ? ", bounded" : ", unbounded"));
            TempDir dir;
            const std::string pidFile = dir.file("left.pid");
            const std::string goFile = dir.file("go");
            ExecBounds bounds;
            if (bounded)
                bounds.timeLimit = std::chrono::seconds(20);
            ExecResult result;
            std::vector<pid_t> left;
            const auto start = std::chrono::steady_clock::now();
            const bool returned = returnsWithin(
                [&] {
                    result = execProgram({"sh", "-c",
                                          std::string(ownSession ? "setsid " : "") +
                                              "\"$0\" >/dev/null & echo $! > \"$1\"; \"$0\" & echo $! >> \"$1\"; "
                                              "while [ ! -e \"$2\" ]; do sleep 0.02; done; echo done",
                                          KESTROVA_FIRST_THREAD_ENDS, pidFile, goFile},
                                         bounds);
                },
                std::chrono::seconds(15), pidFile,
                [&] {
                    // Both leftovers are seen running before the program ends.
                    EXPECT_TRUE(waitFor(
                        [&] {
                            left = pidsIn(Utils::readFile(pidFile));
                            return left.size() == 2 && processRuns(left[0]) && processRuns(left[1]);
                        },
                        std::chrono::seconds(10)))
                        << Utils::readFile(pidFile);
                    Utils::writeFile(goFile, "");
                });
            EXPECT_TRUE(returned);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
            EXPECT_EQ(result.status, 0);
            EXPECT_FALSE(result.ended);
            EXPECT_NE(result.output.find("done\n"), std::string::npos) << result.output;
            ASSERT_EQ(left.size(), 2u);
            for (pid_t pid : left) {
                EXPECT_TRUE(waitFor([&] { return processGone(pid); }, std::chrono::seconds(2))) << pid;
                ::kill(pid, SIGKILL);
            }
        }
}

// Where /proc is not of this process's PID namespace (a fresh one of another
// namespace, or none at all), no scan is trusted: the watcher ends its
// program and its group by their ids, the caller ends what is left in the
// group as the watcher ends, time limits hold, and the log says once that
// only the group ends. A leftover outside the group cannot be found: its
// output is read a short time, then left.
TEST(UtilsSystem, ProgramsEndWithTheirGroupWhereProcIsNotOfTheirNamespace) {
    for (const bool otherNamespace : {false, true}) {
        SCOPED_TRACE(otherNamespace ? "a /proc of another PID namespace" : "no /proc");
        TempDir dir;
        const std::string logFile = dir.file("log");
        const auto result = runWithPrivateMounts([&]() -> std::string {
            // Ends a run that waits without end (before the fix it did).
            ::alarm(60);
            Logger::setLogFile(logFile);
            // The watcher is found beside this program while /proc shows it.
            if (execProgram({"true"}).status != 0)
                return "no watcher";
            int hold[2];
            if (::pipe(hold) != 0)
                return "no pipe";
            pid_t holder = -1;
            if (otherNamespace) {
                // A process that starts pid 1 of a new namespace, which
                // mounts that namespace's /proc over this one's and stays
                // till `hold` closes.
                int ready[2];
                if (::pipe(ready) != 0)
                    return "no pipe";
                holder = ::fork();
                if (holder == 0) {
                    ::close(hold[1]);
                    ::close(ready[0]);
                    if (::unshare(CLONE_NEWPID) != 0)
                        ::_exit(1);
                    const pid_t first = ::fork();
                    if (first == 0) {
                        if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                            ::_exit(1);
                        (void)!::write(ready[1], "+", 1);
                        char byte;
                        (void)!::read(hold[0], &byte, 1);
                        ::_exit(0);
                    }
                    int status = 0;
                    ::waitpid(first, &status, 0);
                    ::_exit(0);
                }
                ::close(ready[1]);
                char byte = 0;
                if (::read(ready[0], &byte, 1) != 1)
                    return "no /proc of a new namespace";
                ::close(ready[0]);
            } else if (::mount("tmpfs", "/proc", "tmpfs", 0, "size=1m") != 0) {
                return "mount failed";
            }
            ::close(hold[0]);
            std::ostringstream out;
            const auto timed = [&](const std::vector<std::string>& argv, const ExecBounds& bounds) {
                const auto start = std::chrono::steady_clock::now();
                const ExecResult run = execProgram(argv, bounds);
                out << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                           .count()
                    << " " << run.status << " " << run.ended << " [ " << run.output << "] ";
            };
            // A child in its group that holds the output, one that does
            // not, and one in a session of its own that holds it.
            timed({"sh", "-c", "sleep 127 & echo $!; sleep 126 >/dev/null & echo $!; setsid sleep 125 & echo $!"}, {});
            ExecBounds limited;
            limited.timeLimit = std::chrono::milliseconds(500);
            timed({"sh", "-c", "sleep 124 & echo $!; sleep 123 >/dev/null & echo $!; echo $$; wait"}, limited);
            ::close(hold[1]);
            if (holder > 0)
                ::waitpid(holder, nullptr, 0);
            return out.str();
        });
        if (!result)
            GTEST_SKIP() << "no private mount namespace on this machine";
        std::istringstream fields(*result);
        long elapsed = 0;
        int status = 0;
        int ended = 0;
        std::string open;
        std::vector<pid_t> first;
        fields >> elapsed >> status >> ended >> open;
        for (std::string word; fields >> word && word != "]";)
            first.push_back(std::atoi(word.c_str()));
        // Read for a short time past the watcher's end, for the leftover
        // outside the group.
        EXPECT_LT(elapsed, 5000) << *result;
        EXPECT_EQ(status, 0) << *result;
        EXPECT_EQ(ended, 0) << *result;
        ASSERT_EQ(first.size(), 3u) << *result;
        std::vector<pid_t> second;
        fields >> elapsed >> status >> ended >> open;
        for (std::string word; fields >> word && word != "]";)
            second.push_back(std::atoi(word.c_str()));
        EXPECT_LT(elapsed, 5000) << *result;
        EXPECT_EQ(status, 128 + SIGKILL) << *result;
        EXPECT_EQ(ended, 1) << *result;
        ASSERT_EQ(second.size(), 3u) << *result;
        std::vector<pid_t> group = {first[0], first[1]};
        group.insert(group.end(), second.begin(), second.end());
        for (pid_t pid : group)
            EXPECT_TRUE(waitFor([&] { return processGone(pid); }, std::chrono::seconds(2))) << pid;
        // Past the reach of all but a scan.
        ::kill(first[2], SIGKILL);
        for (pid_t pid : group)
            ::kill(pid, SIGKILL);
        const std::string log = Utils::readFile(logFile);
        EXPECT_EQ(occurrences(log, "/proc does not show this process"), 1u) << log;
    }
}

// A leftover that takes SIGKILL and lives on (uninterruptible sleep; every
// process does under ProgramsEndWhereSigkillHasNoEffect, which runs this
// test so): a caller that ends its program waits at most its time limit and
// the watcher's end limit, and logs what is left; the scanner's stop (end,
// then reap) waits at most the end limit; the watcher, which signals it
// again, does not spin; once the leftover is gone, nothing is left.
TEST(UtilsSystem, ALeftoverThatLivesOnHoldsNoCallerLong) {
    const bool sigkillWorks = sigkillEnds();
    TempDir dir;
    const std::string logFile = dir.file("log");
    Logger::setLogFile(logFile);
    const std::string pidFile = dir.file("left.pid");
    const auto limit = std::chrono::milliseconds(300);
    struct Run {
        const char* name;
        std::function<void()> run;
    };
    std::vector<pid_t> watchers;
    const Run runs[] = {
        {"a program past its time limit",
         [&] {
             ExecBounds bounds;
             bounds.timeLimit = limit;
             const ExecResult result =
                 execProgram({"sh", "-c", "sleep 600 >/dev/null & echo $! > \"$0\"; exec sleep 600", pidFile}, bounds);
             EXPECT_TRUE(result.ended);
         }},
        {"the scanner's stop", [&] {
             int error = 0;
             const pid_t pid =
                 GroupedChild::spawn({"sh", "-c", "sleep 600 & echo $! > \"$0\"; exec sleep 600", pidFile}, -1, error);
             ASSERT_GT(pid, 0) << error;
             watchers.push_back(pid);
             ASSERT_TRUE(waitFor([&] { return !Utils::readFile(pidFile).empty(); }, std::chrono::seconds(20)));
             GroupedChild::end(pid);
             GroupedChild::reap(pid, GroupedChild::kEndLimit);
         }}};
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        Utils::writeFile(pidFile, "");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(returnsWithin(r.run, std::chrono::seconds(30), pidFile));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, limit + GroupedChild::kEndLimit + std::chrono::seconds(3));
        const std::vector<pid_t> left = pidsIn(Utils::readFile(pidFile));
        ASSERT_EQ(left.size(), 1u);
        const pid_t group = ::getpgid(left[0]);
        // Where SIGKILL works nothing is left; where it does nothing, the
        // leftover lives on, and so does its watcher (which the test that
        // runs this one so counts, by this line).
        const bool livesOn = group > 0 && processRuns(group);
        EXPECT_EQ(livesOn, !sigkillWorks) << "group " << group;
        if (!sigkillWorks) {
            std::cout << "The leftover lives on: " << r.name << std::endl;
            EXPECT_NE(Utils::readFile(logFile).find(std::to_string(left[0]) + " (sleep"), std::string::npos)
                << Utils::readFile(logFile);
            const long before = cpuTicks(group);
            const auto from = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            const long used = cpuTicks(group) - before;
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
            // Under 5 % of a core.
            EXPECT_LT(static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK)), 0.05 * seconds);
        }
        // Gone (SIGTERM: SIGKILL may do nothing here), the watcher ends
        // with the rest.
        if (group > 0)
            ::kill(-group, SIGTERM);
        EXPECT_TRUE(waitFor([&] { return (group <= 0 || processGone(group)) && processGone(left[0]); },
                            std::chrono::seconds(2)));
        if (group > 0)
            watchers.push_back(group);
    }
    // A later start reaps the watchers left: no zombie stays.
    EXPECT_EQ(execProgram({"true"}).status, 0);
    for (pid_t watcher : watchers)
        EXPECT_TRUE(waitFor([&] { return ::kill(watcher, 0) != 0 || cpuTicks(watcher) < 0; }, std::chrono::seconds(2)))
            << watcher;
    Logger::setLogFile("");
}

// The test above where every SIGKILL "sent" does nothing, as to a process in
// uninterruptible sleep.
TEST(UtilsSystem, ProgramsEndWhereSigkillHasNoEffect) {
    const ProcessResult run =
        runProcess({KESTROVA_CALL_REFUSED, "kill-SIGKILL", "0", "/usr/bin/env", "-u", "GTEST_TOTAL_SHARDS", "-u",
                    "GTEST_SHARD_INDEX", "-u", "GTEST_OUTPUT", std::filesystem::read_symlink("/proc/self/exe").string(),
                    "--gtest_filter=UtilsSystem.ALeftoverThatLivesOnHoldsNoCallerLong"},
                   std::chrono::seconds(90));
    EXPECT_TRUE(run.finished && run.exitedNormally && run.exitStatus == 0) << run.standardOutput << run.standardError;
    EXPECT_NE(run.standardOutput.find("[  PASSED  ] 1 test."), std::string::npos) << run.standardOutput;
    // Both runs left what lives on, and were checked for it.
    EXPECT_EQ(occurrences(run.standardOutput, "The leftover lives on: "), 2u) << run.standardOutput;
}
