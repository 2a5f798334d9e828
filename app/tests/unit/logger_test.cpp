#include "runtime/logger.h"

#include "testSupport/fileSyncCalls.h"
#include "testSupport/privateMounts.h"
#include "testSupport/stdoutCapture.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <filesystem>
#include <regex>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

const Logger::LogLevel kLoggedLevels[] = {Logger::Error, Logger::Warning, Logger::Info, Logger::Debug, Logger::Trace};

// Restores the logger's process-wide settings after each test.
class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override {
        Logger::setLevel(Logger::Info);
        Logger::setConsoleOutput(true);
        Logger::setLogFile("");
    }
};

// Sets the time zone for the test's local times.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            saved = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (saved)
            ::setenv("TZ", saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved;
};

} // namespace

TEST_F(LoggerTest, LevelNamesAndTags) {
    struct Case {
        std::string name;
        Logger::LogLevel level;
    };
    const Case fromName[] = {
        {"none", Logger::None},   {"error", Logger::Error}, {"warning", Logger::Warning}, {"info", Logger::Info},
        {"debug", Logger::Debug}, {"trace", Logger::Trace}, {"Debug", Logger::Info},      {"", Logger::Info},
        {" trace", Logger::Info}, {"verbose", Logger::Info},
    };
    for (const Case& c : fromName)
        EXPECT_EQ(Logger::levelFromName(c.name), c.level) << c.name;

    struct Named {
        Logger::LogLevel level;
        std::string name, tag;
    };
    // Values outside the named ones (9, -1) fall back as documented.
    const Named named[] = {
        {Logger::None, "none", "[ Info    ]"},
        {Logger::Error, "error", "[ Error   ]"},
        {Logger::Warning, "warning", "[ Warning ]"},
        {Logger::Info, "info", "[ Info    ]"},
        {Logger::Debug, "debug", "[ Debug   ]"},
        {Logger::Trace, "trace", "[ Trace   ]"},
        {static_cast<Logger::LogLevel>(9), "none", "[ Info    ]"},
        {static_cast<Logger::LogLevel>(-1), "none", "[ Info    ]"},
    };
    for (const Named& n : named) {
        EXPECT_EQ(Logger::levelName(n.level), n.name) << n.level;
        EXPECT_EQ(Logger::levelTag(n.level), n.tag) << n.level;
        EXPECT_EQ(Logger::levelTag(n.level).size(), 11u);
    }
    Logger::setLevelFromName("debug");
    EXPECT_EQ(Logger::getLevel(), Logger::Debug);
    Logger::setLevelFromName("DEBUG");
    EXPECT_EQ(Logger::getLevel(), Logger::Info);
}

TEST_F(LoggerTest, LineFormats) {
    TimeZone utc("UTC0");
    struct Case {
        timespec time;
        Logger::LogLevel level;
        std::string console, file;
    };
    // 2024-05-06 13:45:07 UTC
    const Case cases[] = {
        {{1715003107, 42000000},
         Logger::Warning,
         "2024-05-06 13:45:07.042 [ Warning ] disk low",
         "2024-05-06 13:45:07 [ Warning ] disk low"},
        {{1715003107, 5000000},
         Logger::Error,
         "2024-05-06 13:45:07.005 [ Error   ] disk low",
         "2024-05-06 13:45:07 [ Error   ] disk low"},
        {{1715003107, 999999999},
         Logger::Trace,
         "2024-05-06 13:45:07.999 [ Trace   ] disk low",
         "2024-05-06 13:45:07 [ Trace   ] disk low"},
        {{1715003107, 0},
         Logger::Info,
         "2024-05-06 13:45:07.000 [ Info    ] disk low",
         "2024-05-06 13:45:07 [ Info    ] disk low"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Logger::consoleLine(c.time, c.level, "disk low"), c.console);
        EXPECT_EQ(Logger::fileLine(c.time, c.level, "disk low"), c.file);
    }
    TimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(Logger::fileLine({1715003107, 0}, Logger::Info, "x"), "2024-05-06 15:45:07 [ Info    ] x");
}

TEST_F(LoggerTest, WritesByLevelToConsoleAndFile) {
    TempDir dir;
    const std::string logPath = dir.file("app.log");
    Logger::setLevel(Logger::Warning);
    Logger::setLogFile(logPath);
    std::string printed;
    {
        StdoutCapture capture;
        Logger::log("dropped info", Logger::Info);
        Logger::log("kept warning", Logger::Warning);
        Logger::log("kept error", Logger::Error);
        Logger::setConsoleOutput(false);
        Logger::log("file only", Logger::Error);
        printed = capture.text();
    }
    const std::regex consoleLine(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[ (Warning|Error  ) \] kept (warning|error)\n)");
    EXPECT_TRUE(std::regex_match(printed.substr(0, printed.find('\n') + 1), consoleLine)) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
    EXPECT_NE(printed.find("[ Error   ] kept error\n"), std::string::npos);
    EXPECT_EQ(printed.find("dropped"), std::string::npos);

    const std::string written = readWholeFile(logPath);
    const std::regex fileLines(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[ (Warning|Error  ) \] [a-z ]+\n){3})");
    EXPECT_TRUE(std::regex_match(written, fileLines)) << written;
    EXPECT_NE(written.find("] file only\n"), std::string::npos);
    EXPECT_EQ(written.find("dropped"), std::string::npos);

    // A log file that cannot be written is skipped; nothing is created.
    Logger::setLogFile(dir.file("missing/app.log"));
    Logger::log("goes nowhere", Logger::Error);
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

// Every spelling in which the program writes a credential, at every level:
// the secret never reaches the console or the file, the rest of the line does.
TEST_F(LoggerTest, CredentialsAreRedactedInEverySpellingAtEveryLevel) {
    struct Case {
        std::string message, logged;
    };
    const Case cases[] = {
        {"Http GET: rtsp://root:S3cr3t@10.0.0.5/axis-media", "Http GET: rtsp://***@10.0.0.5/axis-media"},
        {R"(stream add {"url":"rtsp:\/\/root:S3cr3t@cam\/live","name":"c1"})",
         R"(stream add {"url":"rtsp:\/\/***@cam\/live","name":"c1"})"},
        {"Path: /proxy.cgi?url=http%3A%2F%2Fadmin%3AS3cr3t%40cam%2Fptz.cgi&x=1",
         "Path: /proxy.cgi?url=http%3A%2F%2F***%40cam%2Fptz.cgi&x=1"},
        {"Path: /proxy.cgi?url=http%3a%2f%2fcam%2fa%3Fpassword%3DS3cr3t%26x%3D1",
         "Path: /proxy.cgi?url=http%3a%2f%2fcam%2fa%3Fpassword%3D***%26x%3D1"},
        {"Path: /proxy.cgi?camera=1&password=S3cr3t&x=2", "Path: /proxy.cgi?camera=1&password=***&x=2"},
        {"Path: /proxy.cgi?pass=S3cr3t", "Path: /proxy.cgi?pass=***"},
        {"Path: /ptz.cgi?Token=S3cr3t#top", "Path: /ptz.cgi?Token=***#top"},
        {"Path: /x.cgi?auth=S3cr3t;y=1", "Path: /x.cgi?auth=***;y=1"},
        {"form body: user=kvr&password=S3cr3t", "form body: user=kvr&password=***"},
        {"body password=S3cr3t", "body password=***"},
        {R"(body {"password": "S3cr3t", "user":"kvr"})", R"(body {"password": "***", "user":"kvr"})"},
        {R"(reply "{\"password\":\"S3cr3t\",\"n\":1}")", R"(reply "{\"password\":\"***\",\"n\":1}")"},
        {R"({"auth_token":"S3cr3t"})", R"({"auth_token":"***"})"},
        {"WsServer - not authorized: invalid token", "WsServer - not authorized: invalid token"},
        {"plain://host/path?name=cam&x=1", "plain://host/path?name=cam&x=1"},
    };
    TempDir dir;
    const std::string logPath = dir.file("app.log");
    Logger::setLevel(Logger::Trace);
    Logger::setLogFile(logPath);
    std::string printed;
    {
        StdoutCapture capture;
        for (const Logger::LogLevel level : kLoggedLevels)
            for (const Case& c : cases)
                Logger::log(c.message, level);
        printed = capture.text();
    }
    const std::string written = readWholeFile(logPath);
    EXPECT_EQ(printed.find("S3cr3t"), std::string::npos) << printed;
    EXPECT_EQ(written.find("S3cr3t"), std::string::npos) << written;
    for (const Logger::LogLevel level : kLoggedLevels)
        for (const Case& c : cases) {
            EXPECT_NE(written.find(Logger::levelTag(level) + " " + c.logged + "\n"), std::string::npos)
                << c.message << "\n" << written.substr(0, 4000);
            EXPECT_NE(printed.find(Logger::levelTag(level) + " " + c.logged + "\n"), std::string::npos) << c.message;
        }
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
    TempDir dir;
    Logger::setLogFile(dir.file("app.log"));
    std::string printed;
    {
        StdoutCapture capture;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 200; ++i)
                    Logger::log("thread " + std::to_string(t) + " message " + std::to_string(i) + std::string(100, 'x'),
                                Logger::Info);
            });
        for (auto& thread : threads)
            thread.join();
        printed = capture.text();
    }
    const std::regex line(R"(\S+ \S+ \[ Info    \] thread \d message \d+x{100})");
    for (const std::string& text : {printed, readWholeFile(dir.file("app.log"))}) {
        std::istringstream lines(text);
        int count = 0;
        for (std::string l; std::getline(lines, l); ++count)
            ASSERT_TRUE(std::regex_match(l, line)) << l;
        EXPECT_EQ(count, 800);
    }
}

TEST_F(LoggerTest, TrimKeepsTheLast100Lines) {
    TempDir dir;
    // No log file: nothing happens (and nothing is created).
    Logger::trimLogFile();
    Logger::setLogFile(dir.file("missing.log"));
    Logger::trimLogFile();
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.log")));

    // The last 100 lines stay, whether or not the last one has its newline;
    // 100 lines or fewer stay whole.
    for (const int count : {1, 99, 100, 101, 102, 150}) {
        for (const bool finalNewline : {true, false}) {
            std::string text;
            for (int i = 1; i <= count; ++i)
                text += "entry " + std::to_string(i) + (i < count || finalNewline ? "\n" : "");
            dir.writeFile("count.log", text);
            Logger::setLogFile(dir.file("count.log"));
            Logger::trimLogFile();
            const int first = std::max(1, count - 99);
            EXPECT_EQ(readWholeFile(dir.file("count.log")), text.substr(text.find("entry " + std::to_string(first) + (first < count || finalNewline ? "\n" : ""))))
                << count << " lines, final newline " << finalNewline;
        }
    }
    ::unlink(dir.file("count.log").c_str());

    const std::string path = dir.file("app.log");
    std::string content;
    for (int i = 1; i <= 150; ++i)
        content += "line " + std::to_string(i) + " with 'quotes' and $(shell) ;\n";
    dir.writeFile("app.log", content);
    Logger::setLogFile(path);
    Logger::trimLogFile();
    const std::string trimmed = readWholeFile(path);
    EXPECT_EQ(trimmed, content.substr(content.find("line 51 ")));
    EXPECT_EQ(std::count(trimmed.begin(), trimmed.end(), '\n'), 100);

    // Short files stay as they are; appending goes on after a trim.
    Logger::trimLogFile();
    EXPECT_EQ(readWholeFile(path), trimmed);
    Logger::setConsoleOutput(false);
    Logger::log("after trim", Logger::Error);
    EXPECT_EQ(readWholeFile(path).substr(0, trimmed.size()), trimmed);
    EXPECT_EQ(std::vector<std::string>{"app.log"}, [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        return names;
    }());
}

// A trim whose replacement of the log file fails to put the old file back
// reports it (console and syslog; the log file is what failed) and returns:
// the report does not wait for the trim's own hold on the file.
TEST_F(LoggerTest, ATrimThatFailsToPutTheFileBackSaysSo) {
    TempDir dir;
    const std::string path = dir.file("app.log");
    std::string content;
    for (int i = 1; i <= 150; ++i)
        content += "line " + std::to_string(i) + "\n";
    dir.writeFile("app.log", content);
    Logger::setLogFile(path);
    std::string said;
    {
        StdoutCapture output;
        FileSyncCalls recorder;
        recorder.failNextFolderFlush(EIO);
        recorder.failNextRenameFrom(path + ".old_", EROFS);
        Logger::trimLogFile();
        said = output.text();
    }
    EXPECT_NE(said.find("[ Error   ] Cannot put back " + path), std::string::npos) << said;
    // The new (trimmed) file stays at the path; logging goes on.
    EXPECT_EQ(readWholeFile(path), content.substr(content.find("line 51\n")));
    Logger::log("after the trim", Logger::Error);
    EXPECT_NE(readWholeFile(path).find("after the trim"), std::string::npos);
}

// syslog gets the message alone with the level's priority; run in a mount
// namespace of its own whose /dev/log is a socket of the test.
TEST_F(LoggerTest, SyslogPriorities) {
    const auto received = runWithPrivateMounts([]() -> std::string {
        if (::mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0)
            return "mount failed";
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return "bind failed";
        Logger::setConsoleOutput(false);
        Logger::setLevel(Logger::Warning);
        Logger::log("not sent", Logger::Info);
        Logger::log("a warning", Logger::Warning);
        Logger::log("an error", Logger::Error);
        Logger::setLevel(Logger::Trace);
        Logger::log("a trace", Logger::Trace);
        std::string all;
        char buffer[1024];
        for (int i = 0; i < 3; ++i) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return all + "|recv failed";
            all += std::string(buffer, static_cast<std::size_t>(n)) + "\n";
        }
        return all;
    });
    if (!received)
        GTEST_SKIP() << "no private mount namespace on this machine";
    // "<priority>time identity: message" with the user facility (8).
    const std::regex expected(R"(<12>.*: a warning\n<11>.*: an error\n<14>.*: a trace\n)");
    EXPECT_TRUE(std::regex_match(*received, expected)) << *received;
}
