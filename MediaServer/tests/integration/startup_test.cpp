// Runs the real kestrova_ms binary: command line, configuration errors, pid
// file, log format and the orderly shutdown on signals.
#include "testSupport/childProcess.h"
#include "testSupport/configTypeError.h"
#include "testSupport/freePort.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kBinary = KESTROVA_MS_BINARY;
const std::string kBanner = "Tarnvik Media Server - version 2.24.3";
const std::string kUsage = "Usage: mediaserver pid_file_path configuration_file_path";

// Splits at line feeds. A final line feed adds no empty entry, so "a\nb\n" gives two lines and
// empty text gives none, but an empty line in the middle is kept.
std::vector<std::string> outputLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// The message of a console line with time stamps: colour, stamp, tag, text, reset.
struct LogLine {
    std::string tag;
    std::string message;
};

// The whole line has to match, from the colour code to the closing reset, so stray text before or
// after a log line is refused. On a mismatch `parsed` is left as it was.
bool parseLogLine(const std::string& line, LogLine& parsed) {
    // Group 1 is the colour, which is checked against the five known codes but not against the
    // tag; groups 2 and 3 are the tag and the message. Being static, the expression is compiled
    // once for all lines.
    static const std::regex format("\x1b\\[(31|33|39|36|32)m\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                                   "(\\[ (?:ERROR|WARN |INFO |DEBUG|TRACE) \\]) (.*)\x1b\\[39m");
    std::smatch m;
    if (!std::regex_match(line, m, format))
        return false;
    parsed.tag = m[2];
    parsed.message = m[3];
    return true;
}

// Every line must be in the log format; returns "tag message" per line.
std::vector<std::string> logMessages(const std::string& output) {
    std::vector<std::string> messages;
    for (const auto& line : outputLines(output)) {
        // A fresh value for each line, so a line that does not parse adds a lone space instead of
        // the text of the line before it. The entry is still added, which keeps the indexes equal
        // to the line numbers of the output.
        LogLine parsed;
        EXPECT_TRUE(parseLogLine(line, parsed)) << "not a log line: " << line;
        messages.push_back(parsed.tag + " " + parsed.message);
    }
    return messages;
}

// `extra` is put straight before the closing brace, so it has to begin with a comma and hold
// complete members, for example ,"log_level":"trace".
std::string validConfig(int rtspPort, int apiPort, const std::string& extra = "") {
    return R"({"RTSP_address":"127.0.0.1","RTSP_port":)" + std::to_string(rtspPort) +
           R"(,"API_address":"127.0.0.1","API_port":)" + std::to_string(apiPort) +
           R"(,"notification_url":"","io_read_thread_count":2)" + extra + "}";
}

TEST(Startup, HelpPrintsUsage) {
    for (const char* flag : {"-h", "--help"}) {
        auto r = runProcess({kBinary, flag});
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(r.exitedNormally);
        EXPECT_EQ(r.exitStatus, 0) << flag;
        // The comparison covers the whole output, so one more or one less log line fails it as
        // well.
        EXPECT_EQ(logMessages(r.standardOutput),
                  (std::vector<std::string>{"[ INFO  ] " + kBanner, "[ INFO  ] " + kUsage}));
    }
}

TEST(Startup, InvalidArguments) {
    TempDir dir;
    // First no argument at all, then a pid path without a configuration path.
    for (const auto& args : std::vector<std::vector<std::string>>{{kBinary}, {kBinary, dir.file("ms.pid")}}) {
        auto r = runProcess(args);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(logMessages(r.standardOutput),
                  (std::vector<std::string>{"[ INFO  ] " + kBanner, "[ ERROR ] Invalid input arguments",
                                            "[ INFO  ] " + kUsage}));
    }
    // The second command line did name this pid path; refused arguments must not leave a file
    // there.
    EXPECT_FALSE(std::ifstream(dir.file("ms.pid")).good());
}

// One bad configuration and the log lines it must cause. `name` becomes part of the test name, so
// it has to be unique in the suite and made of letters and digits.
struct ConfigCase {
    const char* name;
    const char* text;                // nullptr: the file does not exist
    // Listed in the order in which the server logs them, since the test compares the sequence and
    // not a set.
    std::vector<std::string> errors; // before "Parse config file error"
};

class StartupConfig : public testing::TestWithParam<ConfigCase> {};

TEST_P(StartupConfig, RejectedWithEveryBadKey) {
    const auto& c = GetParam();
    TempDir dir;
    // A null text and an empty text are different cases: the first gives a path where no file is
    // created, the second an existing file of zero bytes.
    std::string configPath = c.text ? dir.writeFile("config.json", c.text) : dir.file("absent.json");
    std::string pidPath = dir.file("ms.pid");
    ChildProcess child;
    ASSERT_TRUE(child.start({kBinary, pidPath, configPath}));
    // Taken before the wait for the exit, because the pid file is compared with it after the
    // process has gone.
    pid_t pid = child.pid();
    ASSERT_TRUE(child.waitForExit());
    EXPECT_TRUE(child.exitedNormally());
    EXPECT_EQ(child.exitStatus(), 1);

    // Banner, one line for each expected error, then the closing error. With an empty error list,
    // as for a missing file or broken JSON, two lines remain.
    std::vector<std::string> expected{"[ INFO  ] " + kBanner};
    for (const auto& e : c.errors)
        expected.push_back("[ ERROR ] " + e);
    expected.push_back("[ ERROR ] Parse config file error");
    EXPECT_EQ(logMessages(child.standardOutput()), expected);
    // Start-up was given up after the pid file was written; it stays.
    EXPECT_EQ(readWholeFile(pidPath), std::to_string(pid));
}

// The type checks are strict: 8080.0 and 1e3 are refused as integers although their values are
// whole, 4294967296 is one more than 32 bits can hold, and 0 is not a boolean. In SeveralBadKeys
// five errors are expected from one run, with the absent RTSP_address first, so a bad key must not
// end the check of the others; "aliases":true adds no line of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupConfig,
    testing::Values(
        ConfigCase{"MissingFile", nullptr, {}}, ConfigCase{"EmptyFile", "", {}},
        ConfigCase{"InvalidJson", "{\"RTSP_address\": \"a\", ", {}}, ConfigCase{"ArrayRoot", "[]", {}},
        ConfigCase{"PortWithFraction",
                   R"({"RTSP_address":"a","RTSP_port":1554,"API_port":8080.0})",
                   {configTypeError("API_port", "integer")}},
        ConfigCase{"PortAsString",
                   R"({"RTSP_address":"a","RTSP_port":1554,"API_port":"8080"})",
                   {configTypeError("API_port", "integer")}},
        ConfigCase{"MissingPort",
                   R"({"RTSP_address":"a","log_level":"debug"})",
                   {"Config file error: missing mandatory parameter \"RTSP_port\"."}},
        ConfigCase{
            "OutOfRangeInteger", R"({"RTSP_address":"a","RTSP_port":4294967296})", {configTypeError("RTSP_port", "integer")}},
        ConfigCase{"NegativeThreadCount",
                   R"({"RTSP_address":"a","RTSP_port":1554,"io_read_thread_count":-1})",
                   {"Config file error: invalid value of \"io_read_thread_count\" parameter. It should be from 0 "
                    "to 2147483647."}},
        ConfigCase{"SeveralBadKeys",
                   R"({"RTSP_port":1e3,"API_username":5,"stream_switching":"yes","log_timestamps":0,"aliases":true})",
                   {"Config file error: missing mandatory parameter \"RTSP_address\".",
                    configTypeError("RTSP_port", "integer"), configTypeError("API_username", "string"),
                    configTypeError("stream_switching", "boolean"), configTypeError("log_timestamps", "boolean")}}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// A running server with a valid configuration in its own folder.
class RunningServer : public testing::Test {
protected:
    // `wrapper`: a command line that runs the program line given after it
    // in the same process.
    void start(const std::string& pidPath, std::vector<std::string> extraArgs = {},
               std::vector<std::string> wrapper = {}) {
        int rtspPort = findFreeTcpPort();
        int apiPort = findFreeTcpPort();
        ASSERT_NE(rtspPort, 0);
        configPath = dir.writeFile("config.json", validConfig(rtspPort, apiPort));
        // The order is wrapper, program, pid path, configuration path, extra arguments. A wrapper
        // has to replace itself with the program by exec, or child.pid() and the signals sent to
        // the child would belong to the wrapper.
        std::vector<std::string> args = wrapper;
        args.insert(args.end(), {kBinary, pidPath, configPath});
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        ASSERT_TRUE(child.start(args));
        // Returns once the server reports that it is up, so that a signal sent by the test meets a
        // running server and not one still starting.
        ASSERT_TRUE(child.waitForOutput("Server successfully started")) << child.standardOutput();
    }
    // Sends the signal and expects an orderly exit. A process killed by the signal's default
    // action would fail exitedNormally, and the message then names the signal that ended it.
    void stopWith(int signalNumber) {
        ASSERT_TRUE(child.sendSignal(signalNumber));
        ASSERT_TRUE(child.waitForExit()) << child.standardOutput();
        EXPECT_TRUE(child.exitedNormally()) << "ended by signal " << child.terminationSignal();
        EXPECT_EQ(child.exitStatus(), 0);
    }

    // Declared before `child`, so it is destroyed after it: the folder with the configuration and
    // the pid file outlives the process object.
    TempDir dir;
    std::string configPath;
    ChildProcess child;
};

// Adds a parameter, the signal number, to the fixture above. WithParamInterface is used because
// testing::Test already comes in through RunningServer.
class RunningServerSignal : public RunningServer, public testing::WithParamInterface<int> {};

TEST_P(RunningServerSignal, StopsCleanly) {
    std::string pidPath = dir.file("ms.pid");
    start(pidPath);
    // The file holds the decimal pid and nothing else, not even a line feed.
    EXPECT_EQ(readWholeFile(pidPath), std::to_string(child.pid()));
    stopWith(GetParam());
    // The full log of an uneventful run at the default level: four lines in this order, whichever
    // of the two signals was sent.
    EXPECT_EQ(logMessages(child.standardOutput()),
              (std::vector<std::string>{"[ INFO  ] " + kBanner, "[ INFO  ] Server successfully started",
                                        "[ INFO  ] Caught termination signal", "[ INFO  ] Server exit"}));
    EXPECT_FALSE(std::ifstream(pidPath).good()) << "pid file not removed";
    EXPECT_EQ(child.standardError(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, RunningServerSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                             // Every value other than SIGINT is named SIGTERM, so a third signal
                             // in the list needs its own name here; test names must not repeat.
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST_F(RunningServer, SigpipeDoesNotStopIt) {
    std::string pidPath = dir.file("ms.pid");
    start(pidPath);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(child.sendSignal(SIGPIPE));
    // Delivered before the SIGTERM below is handled: an ended process would
    // show SIGPIPE as its cause, not a normal exit.
    stopWith(SIGTERM);
    EXPECT_NE(child.standardOutput().find("Caught termination signal"), std::string::npos);
}

TEST_F(RunningServer, ExistingPidFileIsOverwritten) {
    // Longer than a pid, so that writing without cutting the file would show: pid 4321 over this
    // text would leave "432199999 stale content..." and fail the comparison below.
    std::string pidPath = dir.writeFile("ms.pid", "999999999 stale content that is longer");
    // The two extra arguments after the configuration path must not keep the server from starting.
    start(pidPath, {"extra", "arguments"});
    auto messages = logMessages(child.standardOutput());
    ASSERT_GE(messages.size(), 2u);
    // Index 0 is the banner, so the warning has to be the very next line.
    EXPECT_EQ(messages[1], "[ WARN  ] Pid file already exists");
    EXPECT_EQ(readWholeFile(pidPath), std::to_string(child.pid()));
    stopWith(SIGTERM);
    EXPECT_FALSE(std::ifstream(pidPath).good());
}

TEST_F(RunningServer, EmptyPidPathWritesNoPidFile) {
    // The empty path is still passed as an argument of its own, which keeps the configuration path
    // in second place.
    start("");
    stopWith(SIGINT);
    EXPECT_EQ(logMessages(child.standardOutput()).back(), "[ INFO  ] Server exit");
}

TEST_F(RunningServer, LogSettingsApplyAfterTheConfiguration) {
    std::string logPath = dir.file("ms.log");
    // This test writes its own configuration and starts the child directly, since start() would
    // replace the file with one that lacks the log settings.
    configPath = dir.writeFile("config.json", validConfig(findFreeTcpPort(), findFreeTcpPort(),
                                                          R"(,"log_timestamps":false,"log_level":"trace",)"
                                                          R"("log_file_path":")" +
                                                              logPath + "\""));
    ASSERT_TRUE(child.start({kBinary, dir.file("ms.pid"), configPath}));
    ASSERT_TRUE(child.waitForOutput("Server successfully started"));
    stopWith(SIGTERM);
    // Read after the exit, so the output is complete and its last line can be relied on.
    auto lines = outputLines(child.standardOutput());
    ASSERT_GE(lines.size(), 3u);
    // The banner comes before the configuration is applied.
    LogLine banner;
    EXPECT_TRUE(parseLogLine(lines[0], banner)) << lines[0];
    // With the settings applied, a console line has no time stamp and ends with its source
    // position, such as (name.cpp:12). The three messages listed are the ones accepted from here
    // on, so another line at trace level would fail the loop.
    std::regex traced("\x1b\\[39m\\[ INFO  \\] (Server successfully started|Caught termination signal|Server exit) "
                      "\\(\\w+\\.cpp:\\d+\\)\x1b\\[39m");
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], traced)) << lines[i];
    auto fileLines = outputLines(readWholeFile(logPath));
    // One line less than the console: the banner was printed before the log file was known.
    ASSERT_EQ(fileLines.size(), lines.size() - 1);
    // The file keeps its time stamps although log_timestamps is false, and it has no colour codes.
    EXPECT_TRUE(std::regex_match(fileLines.back(), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                                                              "\\[ INFO  \\] Server exit \\(\\w+\\.cpp:\\d+\\)")))
        << fileLines.back();
}

// Started by a process that watches over it (the read end of a pipe, on the
// descriptor that KESTROVA_MS_PARENT_FD names, whose write end only that
// process holds), the server stops in order when that process ends and the
// pipe closes, however it ends. Here the write end of a FIFO stands for it.
TEST_F(RunningServer, StopsInOrderWhenTheProcessThatStartedItEnds) {
    const std::string fifo = dir.file("parent");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader for a moment, so that the write end opens without waiting.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // O_CLOEXEC matters here: a server that inherited this write end would hold its own pipe open,
    // and closing it in the test would not end the pipe.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ::close(reader);
    const std::string pidPath = dir.file("ms.pid");
    // After -c and the script, sh takes the next argument as $0, here the FIFO, and the rest as
    // "$@", here the server's command line. Descriptor 3 is opened for reading and stays open
    // across the exec, which also keeps the pid, so the child is the server itself.
    start(pidPath, {}, {"/bin/sh", "-c", "exec 3<\"$0\" && export KESTROVA_MS_PARENT_FD=3 && exec \"$@\"", fifo});
    // Alive while the write end is open.
    EXPECT_FALSE(child.waitForExit(std::chrono::milliseconds(300)));
    ::close(writer);
    ASSERT_TRUE(child.waitForExit()) << child.standardOutput();
    EXPECT_TRUE(child.exitedNormally());
    EXPECT_EQ(child.exitStatus(), 0);
    // The notice of the ended process comes first and the termination line follows, so this stop
    // leaves the same closing lines as a signal does.
    EXPECT_EQ(logMessages(child.standardOutput()),
              (std::vector<std::string>{"[ INFO  ] " + kBanner, "[ INFO  ] Server successfully started",
                                        "[ INFO  ] The process that started this server has ended: stopping",
                                        "[ INFO  ] Caught termination signal", "[ INFO  ] Server exit"}));
    EXPECT_FALSE(std::ifstream(pidPath).good()) << "pid file not removed";
}

// The process that started the server ends while the server exits in order
// (its exit held at the last step, the release of its event loop, where
// SIGTERM has no handler any more): the watch asks for no second stop, and
// the exit ends with status 0.
TEST_F(RunningServer, TheProcessThatStartedItEndingDuringTheExitLeavesItInOrder) {
    // The write end of a FIFO, opened without waiting for its reader.
    const auto writeEnd = [&](const std::string& name) {
        const std::string fifo = dir.file(name);
        if (::mkfifo(fifo.c_str(), 0600) != 0)
            return -1;
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ::close(reader);
        return writer;
    };
    const int parent = writeEnd("parent");
    // The exit stays held while this descriptor is open; closing it further down lets the server
    // finish.
    const int hold = writeEnd("hold");
    ASSERT_GE(parent, 0);
    ASSERT_GE(hold, 0);
    // Here $0 is the FIFO of the parent and $1 the library to preload. The export reads $1 before
    // shift drops it, so "$@" is then just the server's command line.
    start(dir.file("ms.pid"), {},
          {"/usr/bin/env", "KESTROVA_TEST_EXIT_HOLD=" + dir.file("hold"), "/bin/sh", "-c",
           // Loaded into the server alone.
           "exec 3<\"$0\" && export KESTROVA_MS_PARENT_FD=3 LD_PRELOAD=\"$1\" && shift && exec \"$@\"",
           dir.file("parent"), KESTROVA_EXIT_HOLD_LIBRARY});
    ASSERT_TRUE(child.sendSignal(SIGTERM));
    // The parent's end may be closed only after this marker; closed sooner, it would cause an
    // ordinary stop like the one in the test above.
    ASSERT_TRUE(child.waitForOutput("EXIT-HELD")) << child.standardOutput();

    ::close(parent);
    // The result is kept and checked later, so that the hold is released even when the notice does
    // not come; an ASSERT here would leave the test with the server still held.
    const bool noticed = child.waitForOutput("The process that started this server has ended");
    ::close(hold);
    ASSERT_TRUE(child.waitForExit()) << child.standardOutput();
    EXPECT_TRUE(noticed) << child.standardOutput();
    EXPECT_TRUE(child.exitedNormally()) << "ended by signal " << child.terminationSignal();
    EXPECT_EQ(child.exitStatus(), 0);
    std::string output = child.standardOutput();
    const std::string held = "EXIT-HELD\n";
    // The marker is not in the log format and would fail logMessages, so it is cut out first. If
    // it is not found as a full line, the output stays unchanged.
    if (const std::size_t at = output.find(held); at != std::string::npos)
        output.erase(at, held.size());
    // The notice now stands after "Server exit" and has another wording, and "Caught termination
    // signal" appears once, for the SIGTERM alone.
    EXPECT_EQ(
        logMessages(output),
        (std::vector<std::string>{"[ INFO  ] " + kBanner, "[ INFO  ] Server successfully started",
                                  "[ INFO  ] Caught termination signal", "[ INFO  ] Server exit",
                                  "[ INFO  ] The process that started this server has ended while this server exits"}))
        << child.standardOutput();
}

// A variable that names no pipe is said, and the server runs unwatched.
TEST_F(RunningServer, AParentDescriptorThatIsNoPipeIsSaidAndLeftAlone) {
    start(dir.file("ms.pid"), {}, {"/usr/bin/env", "KESTROVA_MS_PARENT_FD=63"});
    stopWith(SIGTERM);
    const auto messages = logMessages(child.standardOutput());
    // Searched for in the whole list, so the test does not depend on where among the start-up
    // lines the warning stands.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "[ WARN  ] KESTROVA_MS_PARENT_FD names no pipe: 63"),
              messages.end())
        << child.standardOutput();
}

// One link leads to an existing file and one to a name that does not exist. Following the first
// would overwrite the target, following the second would create it; both must be refused with the
// same error.
TEST(Startup, SymlinkAtThePidPathIsNotFollowed) {
    TempDir dir;
    std::string target = dir.writeFile("victim.txt", "precious");
    std::string pidPath = dir.file("ms.pid");
    ASSERT_EQ(symlink(target.c_str(), pidPath.c_str()), 0);
    std::string dangling = dir.file("dangling.pid");
    ASSERT_EQ(symlink(dir.file("created-by-server").c_str(), dangling.c_str()), 0);
    std::string configPath = dir.writeFile("config.json", validConfig(findFreeTcpPort(), findFreeTcpPort()));

    for (const auto& path : {pidPath, dangling}) {
        auto r = runProcess({kBinary, path, configPath});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitStatus, 1);
        auto messages = logMessages(r.standardOutput);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "[ ERROR ] Cannot write pid file to \"" + path + "\".");
    }
    EXPECT_EQ(readWholeFile(target), "precious");
    struct stat info {};
    // A stat that fails shows that nothing was created through the dangling link.
    EXPECT_NE(stat(dir.file("created-by-server").c_str(), &info), 0);
}

TEST(Startup, UnwritablePidPath) {
    TempDir dir;
    // The folders in between do not exist, and the server is expected to report that instead of
    // creating them.
    std::string pidPath = dir.file("no/such/folder/ms.pid");
    auto r = runProcess({kBinary, pidPath, dir.writeFile("c.json", validConfig(1554, 8080))});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(logMessages(r.standardOutput).back(), "[ ERROR ] Cannot write pid file to \"" + pidPath + "\".");
}

} // namespace
