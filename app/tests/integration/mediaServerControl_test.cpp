// kestrova run on a camera stand-in folder of the test's own, controlling the
// real media server.
#include "web/wsAdminServer.h"

#include "output/msCommunicator.h"
#include "platform/packageFolder.h"
#include "runtime/msProcess.h"

#include "testSupport/countOf.h"
#include "testSupport/curlClient.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/sanitizedBuild.h"
#include "testSupport/wsTestClient.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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

// The notification URL of a server the test starts itself: the set-up's own
// port (no kestrova listens there), never the default one.
std::string notificationUrlOf(const KestrovaSetup& setup) {
    return "127.0.0.1:" + std::to_string(setup.notificationPort()) + "/ms_notification.cgi";
}

// A listening socket on 127.0.0.1:port, as another program would hold it
// (SO_REUSEADDR: a server's closed connections may linger on the port); -1
// when it cannot be bound.
int listenOn(int port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return -1;
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

// User and system CPU time a process has used so far.
std::chrono::duration<double> cpuTimeOf(pid_t pid) {
    const std::string stat = readTextFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    // utime and stime are the 14th and 15th fields; the state is the 3rd.
    for (int index = 3; index <= 15 && fields >> field; ++index)
        if (index >= 14)
            ticks += std::stoull(field);
    return std::chrono::duration<double>(static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

TEST(MediaServerControl, StopsEarlierServerWritesConfigAndRestartsKilledServer) {
    KestrovaSetup setup;
    KestrovaSetup otherPackage;

    // A server of this package left from an earlier run, and one of another
    // package (same program file, other path) that must be left alone.
    writeTextFile(setup.folder() + "/earlier.json", expectedConfig(setup, "info", notificationUrlOf(setup)));
    pid_t earlier =
        spawnProgram({setup.serverProgram(), setup.folder() + "/earlier.pid", setup.folder() + "/earlier.json"});
    writeTextFile(otherPackage.configFile(), expectedConfig(otherPackage, "info", notificationUrlOf(otherPackage)));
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
// and nothing but this package's server is ever signalled. Each content, and
// a lost pid file, has a package of its own, all side by side: each waits
// for a watchdog run.
TEST(MediaServerControl, StaleOrForeignPidNeverProtectsDeadServer) {
    pid_t foreign = spawnProgram({"/bin/sleep", "600"});
    ASSERT_TRUE(waitFor([&] { return processProgram(foreign) == "/bin/sleep"; }, 30s));
    pid_t finished = spawnProgram({"/bin/true"});
    killAndReap(finished);

    const std::vector<std::string> staleContents = {
        std::to_string(foreign), std::to_string(finished), "12ab", "", "-1", std::to_string(::getpid()) + "\n"};
    // The last package loses its pid file.
    const size_t packages = staleContents.size() + 1;
    std::vector<std::unique_ptr<KestrovaSetup>> setups;
    for (size_t i = 0; i < packages; ++i) {
        setups.push_back(std::make_unique<KestrovaSetup>());
        // At start-up a foreign pid makes the stop send its signals, to this
        // package's servers only.
        writeTextFile(setups.back()->pidFile(), std::to_string(foreign));
        ASSERT_TRUE(setups.back()->startKestrova());
    }
    // The threads only wait, signal and write files: every process was
    // started above.
    std::vector<std::thread> runs;
    for (size_t i = 0; i < packages; ++i) {
        runs.emplace_back([&, i] {
            KestrovaSetup& setup = *setups[i];
            pid_t server = setup.waitForServer();
            ASSERT_NE(server, 0) << setup.log();
            EXPECT_TRUE(alive(foreign));
            if (i < staleContents.size()) {
                SCOPED_TRACE("pid file: \"" + staleContents[i] + "\"");
                ASSERT_EQ(::kill(server, SIGKILL), 0);
                ASSERT_TRUE(waitFor([&] { return !alive(server); }, 30s));
                writeTextFile(setup.pidFile(), staleContents[i]);
                pid_t next = setup.waitForServer(server);
                ASSERT_NE(next, 0) << setup.log();
                EXPECT_EQ(setup.serverProcesses(), std::vector<pid_t>{next});
            } else {
                // A server whose pid file was lost is replaced, not run twice.
                SCOPED_TRACE("pid file lost");
                ::unlink(setup.pidFile().c_str());
                pid_t replacement = setup.waitForServer(server);
                ASSERT_NE(replacement, 0) << setup.log();
                EXPECT_TRUE(
                    waitFor([&] { return setup.serverProcesses() == std::vector<pid_t>{replacement}; }, 30s));
            }
            EXPECT_TRUE(alive(foreign));
            EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
            EXPECT_TRUE(setup.serverProcesses().empty());
        });
    }
    for (std::thread& run : runs)
        run.join();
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

// However kestrova ends, its media server ends with it: a hang-up (a closed
// terminal) is a termination, and what kestrova cannot handle (SIGQUIT, a
// crash, SIGKILL) ends the server through its watch of kestrova, in order
// (its pid file removed).
TEST(MediaServerControl, TheServerEndsWithKestrovaHoweverKestrovaEnds) {
    struct Case {
        const char* name;
        int signalNumber;
        bool handled; // kestrova ends in order, with status 0
    };
    const Case cases[] = {
        {"hang-up", SIGHUP, true}, {"SIGKILL", SIGKILL, false}, {"SIGQUIT", SIGQUIT, false}, {"crash", SIGSEGV, false}};
    // The server's orderly exit takes a few milliseconds; the sanitizers'
    // exit checks take longer.
    const auto serverGone = kSanitizedBuild ? 20s : 2s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KestrovaSetup setup;
        // No core file of the crash cases.
        ASSERT_TRUE(setup.startKestrova({"/bin/sh", "-c", "ulimit -c 0 && exec \"$0\" \"$@\""}));
        const pid_t server = setup.waitForServer();
        ASSERT_NE(server, 0) << setup.log();
        ASSERT_TRUE(waitFor([&] { return setup.apiStatus() == "200"; }, 60s)) << setup.log();

        const int status = setup.stopKestrova(c.signalNumber);
        if (c.handled) {
            EXPECT_EQ(status, 0) << setup.log();
            EXPECT_NE(setup.log().find("Caught termination signal!"), std::string::npos) << setup.log();
        } else {
            EXPECT_EQ(status, -1) << setup.log();
        }
        EXPECT_TRUE(waitFor([&] { return setup.serverProcesses().empty(); }, serverGone)) << setup.log();
        EXPECT_FALSE(alive(server));
        if (!c.handled) {
            EXPECT_NE(setup.log().find("The process that started this server has ended: stopping"), std::string::npos)
                << setup.log();
        }
        EXPECT_TRUE(waitFor([&] { return ::access(setup.pidFile().c_str(), F_OK) != 0; }, 10s)) << setup.log();
    }
}

// Started with hang-ups ignored (nohup, a supervisor), kestrova keeps them
// ignored: a hang-up leaves it running and serving; a termination still ends
// it in order. Started normally, a hang-up ends it (the case above).
TEST(MediaServerControl, AHangUpIgnoredAtStartStaysIgnored) {
    KestrovaSetup setup;
    ASSERT_TRUE(setup.startKestrova({"/bin/sh", "-c", "trap '' HUP && exec \"$0\" \"$@\""}));
    ASSERT_NE(setup.waitForServer(), 0) << setup.log();
    const std::string api = "http://127.0.0.1:" + std::to_string(setup.webPort()) + "/api_check.cgi";
    ASSERT_TRUE(waitFor([&] { return curlRequest({api}).httpStatus == 200; }, 60s)) << setup.log();

    // An ignored signal is dropped when sent; one caught would be handled
    // on the main loop, which ends the run.
    const auto hangUpMask = [&](const std::string& field) {
        std::istringstream status(readTextFile("/proc/" + std::to_string(setup.kestrovaPid()) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(field + ":", 0) == 0)
                return (std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (SIGHUP - 1)) & 1;
        }
        return 2ull;
    };
    EXPECT_EQ(hangUpMask("SigIgn"), 1u);
    EXPECT_EQ(hangUpMask("SigCgt"), 0u);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(::kill(setup.kestrovaPid(), SIGHUP), 0);
    EXPECT_EQ(curlRequest({api}).httpStatus, 200) << setup.log();
    EXPECT_TRUE(alive(setup.kestrovaPid()));
    EXPECT_NE(setup.runningServer(), 0);
    EXPECT_EQ(setup.log().find("Caught termination signal!"), std::string::npos) << setup.log();

    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
    EXPECT_TRUE(setup.serverProcesses().empty());
}

// A media server that an earlier run from another folder left running on
// this set-up's ports, with the same API credentials: kestrova says once
// which port is held and by what, sends that server no request (the output
// would otherwise drive it), starts no server of its own against the ports,
// and starts one once the ports are free.
TEST(MediaServerControl, AServerLeftOnThePortsByAnotherRunIsNeverDriven) {
    KestrovaSetup setup;
    KestrovaSetup earlierRun;
    const std::string earlierLog = earlierRun.folder() + "/server.log";
    writeTextFile(earlierRun.configFile(), expectedConfig(setup, "debug", notificationUrlOf(earlierRun)));
    const pid_t earlier =
        spawnProgram({earlierRun.serverProgram(), earlierRun.pidFile(), earlierRun.configFile()}, earlierLog);
    ASSERT_TRUE(
        waitFor([&] { return readTextFile(earlierLog).find("Server successfully started") != std::string::npos; }, 60s))
        << readTextFile(earlierLog);

    // With streams, the output asks for the server every second until it answers.
    writeTextFile(setup.packageRoot() + "/localdata/streams.txt", "{}");
    ASSERT_TRUE(setup.startKestrova());
    const std::string held = "Media server port " + std::to_string(setup.rtspPort()) +
                             " is held by another process (pid " + std::to_string(earlier) + ", " +
                             earlierRun.serverProgram() + "): the media server starts when the port is free";
    ASSERT_TRUE(waitFor([&] { return setup.log().find(held) != std::string::npos; }, 60s)) << setup.log();
    // Over two more watchdog runs (every 5 s) and the output's checks: no
    // request reaches the earlier server, and nothing more is said.
    EXPECT_FALSE(
        waitFor([&] { return readTextFile(earlierLog).find("HttpApi - new request") != std::string::npos; }, 11s))
        << readTextFile(earlierLog);
    const std::string log = setup.log();
    EXPECT_EQ(countOf(log, "is held by another process"), 1u) << log;
    for (const std::string needle : {"bind socket error", "[ Warning", "Start media server"})
        EXPECT_EQ(log.find(needle), std::string::npos) << needle << " in:\n" << log;
    EXPECT_TRUE(setup.serverProcesses().empty());

    // Once the ports are free, kestrova's own server starts and is driven.
    killAndReap(earlier);
    const pid_t server = setup.waitForServer();
    ASSERT_NE(server, 0) << setup.log();
    EXPECT_TRUE(
        waitFor([&] { return setup.log().find("HttpApi - new request: /api/stream/list") != std::string::npos; }, 60s))
        << setup.log();
    EXPECT_EQ(countOf(setup.log(), "is held by another process"), 1u) << setup.log();
    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
    EXPECT_TRUE(setup.serverProcesses().empty());
}

// While its media server is down, kestrova waits: the server killed with
// a stream of the output on it, another process taking its API port before
// it is restarted, and the server's reports of the stopped stream coming
// meanwhile (as a server that stops its streams as it ends sends them)
// leave kestrova idle, not asking for the server without pause; once the
// port is free its own server starts and is driven again.
TEST(MediaServerControl, KestrovaWaitsIdleWhileItsServerIsDownWithAStreamStopReported) {
    KestrovaSetup setup;
    // A stream of the output: its stop makes the worker add it again.
    writeTextFile(setup.packageRoot() + "/localdata/streams.txt",
                  R"({"cam1": {"ip": "127.0.0.1","port": 1,"auth": "","query": "","channel": "av"}})");
    ASSERT_TRUE(setup.startKestrova());
    pid_t server = setup.waitForServer();
    ASSERT_NE(server, 0) << setup.log();
    const std::string listRequest = "HttpApi - new request: /api/stream/list";
    ASSERT_TRUE(waitFor([&] { return setup.log().find(listRequest) != std::string::npos; }, 60s)) << setup.log();
    std::smatch credentials;
    const std::string config = readTextFile(setup.configFile());
    ASSERT_TRUE(std::regex_search(config, credentials,
                                  std::regex(R"re("notification_url": "([0-9A-Za-z]+):([0-9A-Za-z]+)@)re")))
        << config;

    // Killed, and its port taken before kestrova starts a new server; one
    // that the watchdog (every 5 s) starts first goes the same way.
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return !alive(server); }, 30s));
    // The killed server's connections may keep the port from a new listener
    // a while.
    int listener = -1;
    ASSERT_TRUE(waitFor(
        [&] {
            if (const pid_t restarted = setup.runningServer(); restarted != 0) {
                ::kill(restarted, SIGKILL);
                return false;
            }
            listener = listenOn(setup.apiPort());
            return listener >= 0;
        },
        120s))
        << std::strerror(errno);
    const std::string held = "Media server port " + std::to_string(setup.apiPort()) + " is held by another process";
    ASSERT_TRUE(waitFor([&] { return setup.log().find(held) != std::string::npos; }, 60s)) << setup.log();
    // Every connection to the port from now on, taken and closed at once:
    // kestrova tries nothing there while another process holds it.
    std::atomic<bool> counting{true};
    std::atomic<int> connections{0};
    std::thread counter([&] {
        while (counting) {
            pollfd ready{listener, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            if (const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); connection >= 0) {
                ++connections;
                ::close(connection);
            }
        }
    });
    std::shared_ptr<void> stopCounting(nullptr, [&](void*) {
        counting = false;
        counter.join();
    });

    // The stream's stop reported now and then over more than one pass (5
    // s), so that some come while the worker knows the server is down.
    std::vector<std::string> steps;
    for (int i = 0; i < 30; ++i) {
        steps.push_back(R"(send={"type": "InStreamStop","time": 1765000000000000,"data": {"stream_name": "cam1"}})");
        steps.push_back("pause=0.2");
    }
    steps.push_back("close");
    WsTestClient reporter;
    ASSERT_TRUE(reporter.start(
        "ws://127.0.0.1:" + std::to_string(setup.notificationPort()) + "/ms_notification.cgi", "notifications", steps,
        {"Authorization:" + WsAdminServer::expectedAuthorization(credentials[1].str(), credentials[2].str())}));
    ASSERT_TRUE(reporter.waitDone(60s)) << reporter.output();
    ASSERT_TRUE(reporter.find("OPEN").has_value()) << reporter.output();

    // Over 10 s (the measurement itself): well under a tenth of a core.
    const pid_t kestrova = setup.kestrovaPid();
    const auto cpuBefore = cpuTimeOf(kestrova);
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const double share = (cpuTimeOf(kestrova) - cpuBefore) / (std::chrono::steady_clock::now() - from);
    std::printf("kestrova used %.1f %% of a core while its server was down, and made %d connections to its "
                "port\n",
                share * 100, connections.load());
    EXPECT_LT(share, 0.1);
    EXPECT_EQ(connections.load(), 0);
    EXPECT_TRUE(setup.serverProcesses().empty());
    stopCounting.reset();

    // Once the port is free, its own server starts and the output is built
    // on it again.
    ::close(listener);
    const std::size_t lists = countOf(setup.log(), listRequest);
    ASSERT_NE(setup.waitForServer(server), 0) << setup.log();
    EXPECT_TRUE(waitFor([&] { return countOf(setup.log(), listRequest) > lists; }, 60s)) << setup.log();
    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
    EXPECT_TRUE(setup.serverProcesses().empty());
}

// A server this process started and that died is reaped by the main loop,
// which may come late; meanwhile another process may take its API port. No
// request goes there: only a server that holds the port now is asked. The
// test runs no main loop, so the killed server stays unreaped throughout.
TEST(MediaServerControl, NoRequestGoesToThePortOfADeadServerNotYetReaped) {
    KestrovaSetup setup;
    PackageFolder::setRoot(setup.packageRoot());
    MediaServerSettings settings;
    settings.runtimeDir = setup.runtimeDir() + "/";
    settings.rtspPort = setup.rtspPort();
    settings.apiPort = setup.apiPort();
    settings.notificationPort = setup.notificationPort();
    std::shared_ptr<void> cleanUp(nullptr, [&](void*) {
        stopMediaServer(settings);
        PackageFolder::setRoot("");
    });
    ASSERT_TRUE(startMediaServer(settings));
    const pid_t server = setup.waitForServer();
    ASSERT_NE(server, 0);
    const MsCommunicator communicator("test", settings);
    ASSERT_TRUE(waitFor([&] { return static_cast<bool>(communicator.getStreamList()); }, 60s));

    ASSERT_EQ(::kill(server, SIGKILL), 0);
    int listener = -1;
    ASSERT_TRUE(waitFor([&] { return (listener = listenOn(setup.apiPort())) >= 0; }, 30s)) << std::strerror(errno);
    std::shared_ptr<void> closeListener(nullptr, [&](void*) { ::close(listener); });
    // Dead and not reaped: a zombie.
    const std::string stat = readTextFile("/proc/" + std::to_string(server) + "/stat");
    ASSERT_NE(stat.find(") Z "), std::string::npos) << stat;

    const Result<std::string> listed = communicator.getStreamList();
    EXPECT_FALSE(listed);
    EXPECT_EQ(listed.code(), MsCommunicator::kNotSent) << (listed ? *listed : listed.error());
    const int taken = ::accept(listener, nullptr, nullptr);
    const int acceptError = errno;
    if (taken >= 0)
        ::close(taken);
    EXPECT_LT(taken, 0);
    EXPECT_EQ(acceptError, EAGAIN);
}

// Any process may hold a port: here a plain listener on the API port alone.
// kestrova names that port and process, connects to nothing there, and
// starts its server once the port is free.
TEST(MediaServerControl, AnyListenerOnAServerPortIsNamedAndLeftAlone) {
    KestrovaSetup setup;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(setup.apiPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 16), 0);

    writeTextFile(setup.packageRoot() + "/localdata/streams.txt", "{}");
    ASSERT_TRUE(setup.startKestrova());
    const std::string held = "Media server port " + std::to_string(setup.apiPort()) +
                             " is held by another process (pid " + std::to_string(::getpid()) + ", ";
    ASSERT_TRUE(waitFor([&] { return setup.log().find(held) != std::string::npos; }, 60s)) << setup.log();
    EXPECT_TRUE(setup.serverProcesses().empty());
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);

    const pid_t server = setup.waitForServer();
    ASSERT_NE(server, 0) << setup.log();
    EXPECT_TRUE(waitFor([&] { return setup.apiStatus() == "200"; }, 60s));
    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
}

} // namespace
