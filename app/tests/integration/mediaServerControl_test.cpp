// kestrova run on a camera stand-in folder of the test's own, controlling the
// real media server.
#include "testSupport/kestrovaSetup.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <regex>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The configuration file as the media server must receive it, with this
// folder's ports in place of the camera's 1554 and 7777.
std::string expectedConfig(const KestrovaSetup& setup, const std::string& level,
                           const std::string& notificationUrl = "127.0.0.1:52492/ms_notification.cgi") {
    return "{\"RTSP_address\": \"0.0.0.0\",\"RTSP_port\": " + std::to_string(setup.rtspPort()) +
           ",\"API_address\": \"127.0.0.1\",\"API_port\": " + std::to_string(setup.apiPort()) +
           ",\"API_username\": \"kvr\",\"API_pass\": \"kelo\",\"notification_url\": \"" + notificationUrl +
           "\",\"recordings_prefix\": \"\",\"aliases\": true,"
           "\"stream_switching\": true,\"io_read_async\": false,\"log_file_path\": \"syslog\",\"log_level\":\"" +
           level + "\"}";
}

bool alive(pid_t pid) {
    return !processProgram(pid).empty();
}

TEST(MediaServerControl, StopsEarlierServerWritesConfigAndRestartsKilledServer) {
    KestrovaSetup setup;
    KestrovaSetup otherPackage;

    // A server of this package left from an earlier run, and one of another
    // package (same program file, other path) that must be left alone.
    writeTextFile(setup.folder() + "/earlier.json", expectedConfig(setup, "info"));
    pid_t earlier =
        spawnProgram({setup.serverProgram(), setup.folder() + "/earlier.pid", setup.folder() + "/earlier.json"});
    writeTextFile(otherPackage.configFile(), expectedConfig(otherPackage, "info"));
    pid_t foreignServer =
        spawnProgram({otherPackage.serverProgram(), otherPackage.pidFile(), otherPackage.configFile()});
    ASSERT_TRUE(waitFor([&] { return readTextFile(setup.folder() + "/earlier.pid") == std::to_string(earlier); }, 60s));
    ASSERT_TRUE(waitFor([&] { return otherPackage.runningServer() == foreignServer; }, 60s));
    writeTextFile(setup.pidFile(), std::to_string(earlier));

    // A link planted at the configuration path must be replaced, not followed.
    const std::string victim = setup.folder() + "/victim.txt";
    writeTextFile(victim, "untouched");
    ASSERT_EQ(::symlink(victim.c_str(), setup.configFile().c_str()), 0);

    ASSERT_TRUE(setup.startKestrova());
    pid_t server = setup.waitForServer(earlier);
    ASSERT_NE(server, 0) << setup.log();
    EXPECT_FALSE(alive(earlier));
    EXPECT_EQ(setup.serverProcesses(), std::vector<pid_t>{server});
    // The notification URL carries this run's credentials for kestrova's
    // notification server: 16 and 32 random letters and digits.
    const std::string config = readTextFile(setup.configFile());
    const std::regex notificationUrl(R"re("notification_url": "([0-9A-Za-z]{16}:[0-9A-Za-z]{32})@127\.0\.0\.1:)re" +
                                     std::to_string(setup.notificationPort()) + R"re(/ms_notification\.cgi")re");
    std::smatch credentials;
    ASSERT_TRUE(std::regex_search(config, credentials, notificationUrl)) << config;
    EXPECT_EQ(config, expectedConfig(setup, "debug",
                                     credentials[1].str() + "@127.0.0.1:" + std::to_string(setup.notificationPort()) +
                                         "/ms_notification.cgi"));
    struct stat info {};
    ASSERT_EQ(::lstat(setup.configFile().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(readTextFile(victim), "untouched");
    EXPECT_TRUE(waitFor([&] { return setup.apiStatus() == "200"; }, 60s)) << setup.apiStatus();

    // The watchdog (every 5 s) brings a killed server back.
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    pid_t restarted = setup.waitForServer(server);
    ASSERT_NE(restarted, 0) << setup.log();
    EXPECT_TRUE(waitFor([&] { return setup.apiStatus() == "200"; }, 60s));

    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
    EXPECT_TRUE(setup.serverProcesses().empty());
    EXPECT_TRUE(alive(foreignServer));
    EXPECT_EQ(otherPackage.runningServer(), foreignServer);
    killAndReap(foreignServer);
    killAndReap(earlier);
}

// A second kestrova on the same folders, with web ports of its own, ends at
// once and leaves the first one's media server alone.
TEST(MediaServerControl, ASecondInstanceOnTheRuntimeFolderEndsAndLeavesTheFirstAlone) {
    KestrovaSetup setup;
    KestrovaSetup otherPorts;
    ASSERT_TRUE(setup.startKestrova());
    const pid_t server = setup.waitForServer();
    ASSERT_NE(server, 0) << setup.log();
    ASSERT_TRUE(waitFor([&] { return setup.apiStatus() == "200"; }, 60s)) << setup.apiStatus();

    std::vector<std::string> arguments = setup.kestrovaArguments();
    const std::pair<const char*, int> ports[] = {{"--events-port", otherPorts.eventsPort()},
                                                 {"--notification-port", otherPorts.notificationPort()},
                                                 {"--web-port", otherPorts.webPort()}};
    for (const auto& [option, port] : ports) {
        auto found = std::find(arguments.begin(), arguments.end(), option);
        ASSERT_NE(found, arguments.end());
        *(found + 1) = std::to_string(port);
    }
    std::string output;
    EXPECT_EQ(runProgram(arguments, &output), 1);
    EXPECT_NE(output.find("kestrova: another kestrova is running on the runtime folder " + setup.runtimeDir()),
              std::string::npos)
        << output;
    EXPECT_TRUE(alive(server));
    EXPECT_EQ(setup.runningServer(), server);
    EXPECT_EQ(setup.serverProcesses(), std::vector<pid_t>{server});
    EXPECT_EQ(setup.apiStatus(), "200");

    // Once the first has ended, the folder is free again.
    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
    ASSERT_TRUE(setup.startKestrova());
    EXPECT_NE(setup.waitForServer(), 0) << setup.log();
    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
}

// Whatever the pid file holds, only a running server of this package counts,
// and nothing but this package's server is ever signalled.
TEST(MediaServerControl, StaleOrForeignPidNeverProtectsDeadServer) {
    KestrovaSetup setup;
    pid_t foreign = spawnProgram({"/bin/sleep", "600"});
    ASSERT_TRUE(waitFor([&] { return processProgram(foreign) == "/bin/sleep"; }, 30s));
    pid_t finished = spawnProgram({"/bin/true"});
    killAndReap(finished);

    // At start-up a foreign pid makes the stop send its signals, to this
    // package's servers only.
    writeTextFile(setup.pidFile(), std::to_string(foreign));
    ASSERT_TRUE(setup.startKestrova());
    pid_t server = setup.waitForServer();
    ASSERT_NE(server, 0) << setup.log();
    EXPECT_TRUE(alive(foreign));

    const std::vector<std::string> staleContents = {
        std::to_string(foreign), std::to_string(finished), "12ab", "", "-1", std::to_string(::getpid()) + "\n"};
    for (const std::string& content : staleContents) {
        SCOPED_TRACE("pid file: \"" + content + "\"");
        ASSERT_EQ(::kill(server, SIGKILL), 0);
        ASSERT_TRUE(waitFor([&] { return !alive(server); }, 30s));
        writeTextFile(setup.pidFile(), content);
        pid_t next = setup.waitForServer(server);
        ASSERT_NE(next, 0) << setup.log();
        EXPECT_EQ(setup.serverProcesses(), std::vector<pid_t>{next});
        EXPECT_TRUE(alive(foreign));
        server = next;
    }

    // A server whose pid file was lost is replaced, not run twice.
    ::unlink(setup.pidFile().c_str());
    pid_t replacement = setup.waitForServer(server);
    ASSERT_NE(replacement, 0) << setup.log();
    EXPECT_TRUE(waitFor([&] { return setup.serverProcesses() == std::vector<pid_t>{replacement}; }, 30s));

    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
    EXPECT_TRUE(setup.serverProcesses().empty());
    EXPECT_TRUE(alive(foreign));
    killAndReap(foreign);
}

// A server removes its pid file first when it exits in order, and writes it
// only once started: without the file but running, it is left alone for a
// while (a stopped process stands for one slow to finish on a loaded machine),
// and no second server is started against its ports.
TEST(MediaServerControl, AServerWithoutItsPidFileIsLeftAloneWhileItStartsOrStops) {
    KestrovaSetup setup;
    ASSERT_TRUE(setup.startKestrova());
    const pid_t server = setup.waitForServer();
    ASSERT_NE(server, 0) << setup.log();
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    ASSERT_EQ(::unlink(setup.pidFile().c_str()), 0);

    const std::string leftAlone = "Media server runs without its pid file: left alone while it starts or stops";
    ASSERT_TRUE(waitFor([&] { return setup.log().find(leftAlone) != std::string::npos; }, 60s)) << setup.log();
    EXPECT_TRUE(alive(server));
    EXPECT_EQ(setup.serverProcesses(), std::vector<pid_t>{server});
    EXPECT_EQ(setup.log().find("stopping it"), std::string::npos) << setup.log();

    // Once it is gone, the next run starts a new one.
    killAndReap(server);
    const pid_t next = setup.waitForServer(server);
    ASSERT_NE(next, 0) << setup.log();
    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
    EXPECT_TRUE(setup.serverProcesses().empty());
}

TEST(MediaServerControl, SigintEndsWithStatusZeroAndNoServerLeft) {
    KestrovaSetup setup;
    ASSERT_TRUE(setup.startKestrova());
    ASSERT_NE(setup.waitForServer(), 0) << setup.log();
    EXPECT_EQ(setup.stopKestrova(SIGINT), 0) << setup.log();
    EXPECT_TRUE(setup.serverProcesses().empty());
    EXPECT_NE(setup.log().find("Caught termination signal!"), std::string::npos);
}

// The output's check of the media server while the server it just started
// does not listen yet fails as expected, below a warning; once the server has
// answered, a failing check (here a server stopped with SIGSTOP, whose
// requests time out) is a warning.
TEST(MediaServerControl, OnlyAServerThatAnsweredWarnsWhenItFails) {
    KestrovaSetup setup;
    // With streams the output checks the server at once, then every second
    // until it answers.
    writeTextFile(setup.packageRoot() + "/localdata/streams.txt", "{}");
    ASSERT_TRUE(setup.startKestrova());
    const pid_t server = setup.waitForServer();
    ASSERT_NE(server, 0) << setup.log();
    // The pass that follows a check the server answered asks for its streams.
    ASSERT_TRUE(waitFor(
        [&] { return setup.log().find("HttpApi - new request: /api/stream/list") != std::string::npos; }, 60s))
        << setup.log();
    EXPECT_EQ(setup.log().find("[ Warning ] Curl error"), std::string::npos) << setup.log();

    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    EXPECT_TRUE(waitFor([&] { return setup.log().find("[ Warning ] Curl error: 28") != std::string::npos; }, 60s))
        << setup.log();
    ::kill(server, SIGCONT);
    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
}

// Start-up that cannot have its parameters (or its options) ends with 1
// before any media server is started.
TEST(MediaServerControl, StartUpFailuresEndBeforeAnyServer) {
    struct Case {
        std::string name;
        std::function<void(KestrovaSetup&, std::vector<std::string>&)> prepare;
        std::vector<std::string> expectedLines;
    };
    const std::vector<Case> cases = {
        {"undeclared parameter",
         [](KestrovaSetup& setup, std::vector<std::string>&) {
             std::string parameters = readTextFile(setup.paramFile());
             const std::string line = "kestrova.SecondaryAudio=\n";
             ASSERT_NE(parameters.find(line), std::string::npos);
             writeTextFile(setup.paramFile(), parameters.erase(parameters.find(line), line.size()));
         },
         {"Unable to get parameter \"SecondaryAudio\":", "Invalid parameter: SecondaryAudio"}},
        {"no parameter file",
         [](KestrovaSetup& setup, std::vector<std::string>&) { ::unlink(setup.paramFile().c_str()); },
         {"Unable to get camera parameter group: ", "Invalid parameter: Version"}},
        {"unknown option",
         [](KestrovaSetup&, std::vector<std::string>& arguments) { arguments.push_back("--no-such-option"); },
         {"unknown option --no-such-option"}},
        {"invalid port",
         [](KestrovaSetup&, std::vector<std::string>& arguments) {
             arguments.insert(arguments.end(), {"--ms-api-port", "70000"});
         },
         {"invalid value for --ms-api-port"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KestrovaSetup setup;
        std::vector<std::string> arguments = setup.kestrovaArguments();
        c.prepare(setup, arguments);
        std::string output;
        EXPECT_EQ(runProgram(arguments, &output), 1);
        for (const std::string& line : c.expectedLines)
            EXPECT_NE(output.find(line), std::string::npos) << output;
        EXPECT_TRUE(setup.serverProcesses().empty());
        EXPECT_NE(::access(setup.configFile().c_str(), F_OK), 0);
    }
}

} // namespace
