/*
 * Checks the process-wide logger by capturing standard output and comparing whole lines, colour
 * codes included. Level, timestamp switch and output target are static state shared by the tests,
 * so a test sets what it needs and the fixture's TearDown puts back level 3, timestamps and the
 * default target. The usual path is capture(), then the log macros or log(), then captured(). File
 * output is read back from a temporary folder, while the syslog and unopenable targets are judged
 * by the console line alone.
 */
#include "utils/logger.h"
#include "utils/timeUtils.h"

#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

namespace {

// Info lines use this same sequence as their colour, so they both begin and end with it.
const std::string kReset = "\x1b[39m";

// Restores the start-up state of the process-wide logger around each test.
class LoggerTest : public testing::Test {
protected:
    // Runs after a failed ASSERT too, when the test may have returned before captured(). The open
    // capture has to be ended here because gtest allows only one stdout capture at a time.
    void TearDown() override {
        if (capturing)
            testing::internal::GetCapturedStdout();
        ServerLogger::setLevel(3);
        ServerLogger::setTimestamps(true);
        ServerLogger::setOutput("");
    }
    void capture() {
        testing::internal::CaptureStdout();
        capturing = true;
    }
    // Clears the flag as it ends the capture, so TearDown does not try to end it a second time.
    std::string captured() {
        capturing = false;
        return testing::internal::GetCapturedStdout();
    }
    // A newline at the end adds no empty entry: "a\nb\n" gives two lines.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> result;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            result.push_back(line);
        return result;
    }

    bool capturing = false;
};

TEST_F(LoggerTest, LevelNames) {
    // Names match in lower case only, and an unknown name falls back to 3: "Trace" gives 3, not 5.
    struct Case {
        const char* name;
        int level;
    } cases[] = {{"none", 0},  {"error", 1},   {"warning", 2}, {"info", 3}, {"debug", 4},
                 {"trace", 5}, {"verbose", 3}, {"INFO", 3},    {"", 3},     {"Trace", 3}};
    for (const auto& c : cases)
        EXPECT_EQ(ServerLogger::levelFromName(c.name), c.level) << c.name;

    EXPECT_EQ(ServerLogger::levelName(0), "none");
    EXPECT_EQ(ServerLogger::levelName(1), "error");
    EXPECT_EQ(ServerLogger::levelName(5), "trace");
    // Numbers past either end of the range are named like level 0.
    EXPECT_EQ(ServerLogger::levelName(6), "none");
    EXPECT_EQ(ServerLogger::levelName(-1), "none");

    // Level 4 is set first to show that the unknown name really sets 3 instead of leaving the
    // level alone.
    ServerLogger::setLevelFromName("debug");
    EXPECT_EQ(ServerLogger::getLevel(), 4);
    ServerLogger::setLevelFromName("verbose");
    EXPECT_EQ(ServerLogger::getLevel(), 3);
}

// Which message levels print at each logger level, with their tag and colour.
TEST_F(LoggerTest, LevelsFilterAndTag) {
    // Both tables are indexed by level; slot 0 is a filler, since the loop below starts at 1.
    const char* tags[] = {"", "[ ERROR ] ", "[ WARN  ] ", "[ INFO  ] ", "[ DEBUG ] ", "[ TRACE ] "};
    const char* colours[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[39m", "\x1b[36m", "\x1b[32m"};
    ServerLogger::setTimestamps(false);
    for (const char* name : {"none", "error", "warning", "info", "debug", "trace"}) {
        ServerLogger::setLevelFromName(name);
        int current = ServerLogger::getLevel();
        capture();
        LOG_ERROR("m1");
        LOG_WARNING("m2");
        LOG_INFO("m3");
        LOG_DEBUG("m4");
        LOG_TRACE("m5");
        auto printed = lines(captured());
        // Level n lets exactly n of the five messages through, for example two at "warning". It
        // must be an ASSERT because the loop below indexes by that count.
        ASSERT_EQ(printed.size(), static_cast<size_t>(current)) << name;
        for (int level = 1; level <= current; ++level) {
            // The messages are logged from level 1 upwards, so the line for a level sits at index
            // level - 1.
            const std::string& line = printed[static_cast<size_t>(level - 1)];
            std::string expected = std::string(colours[level]) + tags[level] + "m" + std::to_string(level);
            // Only the start and the end are compared, because at trace level the source location
            // stands between the message and the reset code.
            EXPECT_EQ(line.substr(0, expected.size()), expected) << name;
            EXPECT_EQ(line.substr(line.size() - kReset.size()), kReset) << name;
        }
    }
}

TEST_F(LoggerTest, EmptyMessageAndOtherLevels) {
    ServerLogger::setLevel(5);
    ServerLogger::setTimestamps(false);
    capture();
    // Of these three calls one prints: the empty message is dropped, and level 6 lies above the
    // current 5.
    ServerLogger::log("", 1, "x.cpp", 1);
    ServerLogger::log("plain", 0, "x.cpp", 2);
    ServerLogger::log("above", 6, "x.cpp", 3);
    // A level-0 message prints at every setting, without tag or colour.
    EXPECT_EQ(captured(), "plain (x.cpp:2)" + kReset + "\n");
}

TEST_F(LoggerTest, LocationOnlyAtTraceLevel) {
    ServerLogger::setTimestamps(false);
    ServerLogger::setLevel(5);
    capture();
    // Must stay directly above the LOG_ERROR call, as the expected location is worked out from
    // this line.
    int line = __LINE__ + 1;
    LOG_ERROR("located");
    EXPECT_EQ(captured(), "\x1b[31m[ ERROR ] located (logger_test.cpp:" + std::to_string(line) + ")" + kReset + "\n");

    // One level below trace, the same kind of message loses its location.
    ServerLogger::setLevel(4);
    capture();
    LOG_ERROR("plain");
    EXPECT_EQ(captured(), "\x1b[31m[ ERROR ] plain" + kReset + "\n");
}

TEST_F(LoggerTest, ConsoleTimestamp) {
    capture();
    int64_t before = currentTimeUs();
    LOG_INFO("stamped");
    std::string out = captured();
    std::smatch m;
    // The match results point into out, so it has to be a named string that outlives them. Group 1
    // holds the date and time without the milliseconds.
    ASSERT_TRUE(std::regex_match(
        out, m,
        std::regex("\x1b\\[39m(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\\.\\d{3} \\[ INFO  \\] stamped\x1b\\[39m\n")))
        << out;
    // Local time of the current second (allow one second of drift).
    std::string now = formatTime(before / 1000000, "%Y-%m-%d %T", false);
    std::string next = formatTime(before / 1000000 + 1, "%Y-%m-%d %T", false);
    EXPECT_TRUE(m[1] == now || m[1] == next) << m[1];
}

TEST_F(LoggerTest, TimestampFormat) {
    // Milliseconds are padded to three digits; the date is the local one.
    const int64_t second = 1714571107;
    std::string date = formatTime(second, "%Y-%m-%d %T", false);
    EXPECT_EQ(ServerLogger::formatTimestamp(second * 1000000 + 7000), date + ".007 ");
    // Microseconds are cut off, not rounded: 42999 gives .042, and 999999 stays at .999 without
    // moving on to the next second.
    EXPECT_EQ(ServerLogger::formatTimestamp(second * 1000000 + 42999), date + ".042 ");
    EXPECT_EQ(ServerLogger::formatTimestamp(second * 1000000 + 999999), date + ".999 ");
    EXPECT_EQ(ServerLogger::formatTimestamp(second * 1000000), date + ".000 ");
}

TEST_F(LoggerTest, FileOutputAlwaysStamped) {
    TempDir dir;
    std::string path = dir.file("ms.log");
    ServerLogger::setOutput(path);
    // Switches off the stamp on the console only; the file lines below must still carry one.
    ServerLogger::setTimestamps(false);
    ServerLogger::setLevel(5);
    capture();
    int line = __LINE__ + 1;
    LOG_WARNING("first");
    LOG_DEBUG("second");
    auto console = lines(captured());
    ASSERT_EQ(console.size(), 2u);
    EXPECT_EQ(console[0].rfind("\x1b[33m[ WARN  ] first (logger_test.cpp:", 0), 0u) << console[0];

    auto fileLines = lines(readWholeFile(path));
    ASSERT_EQ(fileLines.size(), 2u);
    // The optional blank takes the second space after WARN, or the single one after DEBUG.
    std::regex stamped("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[ (WARN |DEBUG)(\\s?)\\] .*");
    EXPECT_TRUE(std::regex_match(fileLines[0], stamped)) << fileLines[0];
    EXPECT_NE(fileLines[0].find("[ WARN  ] first (logger_test.cpp:" + std::to_string(line) + ")"), std::string::npos);
    // The colour codes go to the console only, so a file line ends with the location's bracket.
    EXPECT_EQ(fileLines[0].back(), ')');
    EXPECT_EQ(fileLines[0].find('\x1b'), std::string::npos);
    EXPECT_NE(fileLines[1].find("[ DEBUG ] second (logger_test.cpp:"), std::string::npos);

    // Appends, never truncates.
    ServerLogger::setLevel(3);
    LOG_INFO("third");
    EXPECT_EQ(lines(readWholeFile(path)).size(), 3u);
}

TEST_F(LoggerTest, UnopenableFileLosesOnlyTheFileCopy) {
    TempDir dir;
    ServerLogger::setOutput(dir.path()); // a folder: fopen fails
    ServerLogger::setTimestamps(false);
    capture();
    LOG_INFO("still printed");
    EXPECT_EQ(captured(), "\x1b[39m[ INFO  ] still printed" + kReset + "\n");
}

TEST_F(LoggerTest, SyslogOutputStillPrintsTheConsoleLine) {
    ServerLogger::setOutput("syslog");
    ServerLogger::setTimestamps(false);
    capture();
    LOG_WARNING("to syslog");
    EXPECT_EQ(captured(), "\x1b[33m[ WARN  ] to syslog" + kReset + "\n");
}

TEST_F(LoggerTest, MessageNotBuiltWhenFilteredOut) {
    ServerLogger::setLevel(2);
    int built = 0;
    // Counts how often the message text is built. The macros must test the level before they
    // evaluate their argument: at level 2 the debug call is skipped and the warning runs, which
    // gives 1.
    auto expensive = [&] {
        ++built;
        return std::string("costly");
    };
    capture();
    LOG_DEBUG(expensive());
    LOG_WARNING(expensive());
    // The text is not needed; the call just ends the capture.
    captured();
    EXPECT_EQ(built, 1);
}

} // namespace
