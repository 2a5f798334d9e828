/*
 * Checks the tests' own name server through the C library's resolver. Each lookup runs getent in a
 * child process whose resolv.conf names only that server, so the settings of the host play no
 * part. One server goes through a known name, an unknown name, late answers and silence in turn;
 * an answering mode holds until the next is set.
 */
#include "testSupport/childProcess.h"
#include "testSupport/tempDir.h"
#include "testSupport/testNameServer.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// The C library's resolver in a child that sees only `server`, through the
// wrapper the application's tests use too.
ProcessResult lookUp(const TestNameServer& server, const std::string& name, const std::string& options = "") {
    TempDir folder("name_server");
    const std::string resolvConf = writeResolvConf(folder.path(), server.nameserverEntry(), options);
    const std::vector<std::string> command = withResolvConf(resolvConf, {"/usr/bin/getent", "ahostsv4", name});
    // The default result has started unset, which the test takes as a reason to skip.
    if (command.empty())
        return {};
    // The limit lies well above the longest resolver time-out used, 5 s, so it ends only a child
    // that hangs.
    return runProcess(command, 20s);
}

} // namespace

TEST(TestNameServerTest, AnswersAtOnceLateOrNeverThroughAPrivateResolvConf) {
    TestNameServer server;
    // A nameserver line in resolv.conf has no place for a port, so the server must have the
    // standard one.
    if (!server.startOnPort53())
        GTEST_SKIP() << "port 53 on a loopback address cannot be bound here";
    server.setAddress("cam.example", "127.10.20.30");
    // Asked in mixed case but registered in lower case, as DNS names are compared without regard
    // to case.
    ProcessResult known = lookUp(server, "Cam.Example");
    if (!known.started)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(known.exitStatus, 0) << known.standardError;
    EXPECT_NE(known.standardOutput.find("127.10.20.30"), std::string::npos) << known.standardOutput;
    EXPECT_GE(server.questionsSeenFor("cam.example"), 1);

    ProcessResult unknown = lookUp(server, "other.example");
    EXPECT_TRUE(unknown.finished);
    EXPECT_NE(unknown.exitStatus, 0) << unknown.standardOutput;

    server.setAnswering(TestNameServer::Answering::AfterDelay, 1500ms);
    const auto lateStart = std::chrono::steady_clock::now();
    // The resolver's 5 s outlast the delay of 1500 ms, and a single attempt keeps a repeated
    // question out of the measurement.
    ProcessResult late = lookUp(server, "cam.example", "timeout:5 attempts:1");
    EXPECT_NE(late.standardOutput.find("127.10.20.30"), std::string::npos) << late.standardOutput;
    EXPECT_GE(std::chrono::steady_clock::now() - lateStart, 1500ms);

    server.setAnswering(TestNameServer::Answering::Never);
    const int before = server.questionsSeen();
    const auto silentStart = std::chrono::steady_clock::now();
    ProcessResult silent = lookUp(server, "cam.example", "timeout:1 attempts:1");
    EXPECT_TRUE(silent.finished);
    EXPECT_NE(silent.exitStatus, 0) << silent.standardOutput;
    EXPECT_GE(std::chrono::steady_clock::now() - silentStart, 1s);
    // The question did arrive, so the lookup failed through silence and not because the server was
    // out of reach.
    EXPECT_GT(server.questionsSeen(), before);
}
