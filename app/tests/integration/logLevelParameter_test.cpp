// A "LogLevel" change made with the parameter tool restarts the media server
// with the new level.
#include "testSupport/kestrovaSetup.h"
#include "testSupport/stdoutCapture.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

bool configEndsWithLevel(const KestrovaSetup& setup, const std::string& level) {
    const std::string config = readTextFile(setup.configFile());
    const std::string end = "\"log_level\":\"" + level + "\"}";
    return config.size() > end.size() && config.compare(config.size() - end.size(), end.size(), end) == 0;
}

TEST(LogLevelParameter, ChangeRestartsServerWithNewLevel) {
    KestrovaSetup setup;
    ASSERT_TRUE(setup.startKestrova());
    pid_t server = setup.waitForServer();
    ASSERT_NE(server, 0) << setup.log();
    ASSERT_TRUE(configEndsWithLevel(setup, "debug"));

    struct Change {
        std::string value;
        bool restarts;
        std::string level; // in the configuration file afterwards
    };
    const std::vector<Change> changes = {
        {"trace", true, "trace"}, {"  trace  ", false, "trace"}, // only white space added: not a change
        {"info", true, "info"},   {"verbose", false, "info"},    // not a level name: stays info, the server stays
        {"error", true, "error"},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE("LogLevel \"" + change.value + "\"");
        const size_t processed = occurrences(setup.log(), "Process changed params");
        ASSERT_EQ(setup.parhandclientSet("kestrova.LogLevel", change.value), 0);
        ASSERT_TRUE(waitFor([&] { return occurrences(setup.log(), "Process changed params") > processed; }, 60s))
            << setup.log();
        if (change.restarts) {
            pid_t next = setup.waitForServer(server);
            ASSERT_NE(next, 0) << setup.log();
            server = next;
        } else {
            // The next watchdog run (5 s) would restart a stopped server.
            EXPECT_FALSE(waitFor([&] { return setup.runningServer() != server; }, 12s)) << setup.log();
        }
        EXPECT_TRUE(configEndsWithLevel(setup, change.level)) << readTextFile(setup.configFile());
    }
    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
    EXPECT_TRUE(setup.serverProcesses().empty());
}

} // namespace
