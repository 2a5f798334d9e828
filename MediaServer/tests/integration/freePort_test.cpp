#include "testSupport/freePort.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Two test processes at once never get the same port: a port claimed by
// one is refused to the other while the first lives, and free again once it
// has ended. A port is not handed out twice to one process either.
TEST(FreePort, APortClaimedByOneTestProcessIsNotHandedToAnother) {
    const int port = findFreeTcpPort();
    ASSERT_NE(port, 0);
    EXPECT_FALSE(claimTcpPort(port)) << "handed out twice to one process";

    int toChild[2];
    int toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Claims a port of its own, says which and whether the parent's was
        // refused, then holds its claim until told to end.
        int other = 0;
        do
            other = findFreeTcpPort();
        while (other == port);
        const int answer[2] = {other, claimTcpPort(port) ? 1 : 0};
        char go = 0;
        const bool ok = ::write(toParent[1], answer, sizeof answer) == sizeof answer && ::read(toChild[0], &go, 1) == 1;
        ::_exit(ok ? 0 : 1);
    }
    int answer[2] = {0, 1};
    ASSERT_EQ(::read(toParent[0], answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
    EXPECT_EQ(answer[1], 0) << "the parent's port was handed to the child";
    EXPECT_FALSE(claimTcpPort(answer[0])) << "the child's port was handed to the parent";
    ASSERT_EQ(::write(toChild[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(claimTcpPort(answer[0])) << "the claim outlived its process";
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        ::close(fd);
}

// What a claim in a child process with KESTROVA_TEST_PORTS_DIR set to
// `folder` gives: "port N" and whether the port's file is in the folder, or
// "error: " and the exception's text. In a child, so that the variable and
// the folder's state stay out of this process's claims.
std::string claimInChild(const std::string& folder, int port) {
    int out[2];
    if (::pipe(out) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0)
        return "fork failed";
    if (child == 0) {
        ::close(out[0]);
        std::string answer;
        try {
            ::setenv("KESTROVA_TEST_PORTS_DIR", folder.c_str(), 1);
            const int claimed = port ? (claimTcpPort(port) ? port : -1) : findFreeTcpPort();
            answer = "port " + std::to_string(claimed) +
                     (std::filesystem::exists(folder + "/" + std::to_string(claimed)) ? " claimed" : " unclaimed");
        } catch (const std::exception& error) {
            answer = std::string("error: ") + error.what();
        }
        const bool ok = ::write(out[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        ::_exit(ok ? 0 : 1);
    }
    ::close(out[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

// A claim that cannot be made is never a silent pass: a port handed out
// unclaimed could be handed to another test process too. The error names
// the folder; a folder that works takes the claim.
TEST(FreePort, AClaimThatCannotBeMadeFailsLoudly) {
    TempDir dir("kestrova_ports");
    const std::string file = dir.writeFile("notAFolder", "");
    std::filesystem::create_directories(dir.file("blocked/5000"));

    struct Case {
        const char* what;
        std::string folder;
        int port; // 0: a free port is looked for
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the folder cannot be made", file + "/ports", 0,
         "error: test port claims: cannot create the folder " + file + "/ports"},
        {"a port's file cannot be opened", dir.file("blocked"), 5000,
         "error: test port claims: cannot open " + dir.file("blocked") + "/5000 in " + dir.file("blocked")},
        {"a usable folder", dir.file("usable"), 0, " claimed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = claimInChild(c.folder, c.port);
        if (c.expected.rfind("error: ", 0) == 0) {
            EXPECT_EQ(answer.rfind(c.expected, 0), 0u) << answer;
            EXPECT_NE(answer.find("KESTROVA_TEST_PORTS_DIR"), std::string::npos) << answer;
        } else {
            EXPECT_EQ(answer.rfind("port ", 0), 0u) << answer;
            EXPECT_NE(answer.find(c.expected), std::string::npos) << answer;
            EXPECT_EQ(answer.find("port 0 "), std::string::npos) << answer;
        }
    }
}

// Threads of one process looking for ports at the same time each get ports
// of their own (the generator and the claims are shared under one lock; a
// ThreadSanitizer build checks the sharing).
TEST(FreePort, ThreadsLookingAtOnceGetPortsOfTheirOwn) {
    constexpr int kThreads = 4;
    constexpr int kEach = 12; // all of them within the claims a process keeps
    std::mutex mutex;
    std::multiset<int> ports;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<int> mine;
            for (int i = 0; i < kEach; ++i)
                mine.push_back(findFreeTcpPort());
            std::lock_guard lock(mutex);
            ports.insert(mine.begin(), mine.end());
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(ports.count(0), 0u);
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), ports.size()) << "a port was handed out twice";
}

} // namespace
