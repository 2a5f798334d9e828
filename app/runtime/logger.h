#pragma once

#include <ctime>
#include <string>

// The application's log: every message goes to syslog, to the standard
// output (when enabled) and to a log file (when one is set).
namespace Logger {

enum LogLevel : int {
    None = 0,
    Error = 1,
    Warning = 2,
    Info = 3,
    Debug = 4,
    Trace = 5,
};

// Writes the message when `level` is at most the current level, credentials
// replaced by "***" (SecretRedaction). Safe from any thread; never fails
// towards the caller.
void log(const std::string& message, LogLevel level);

LogLevel getLevel();
void setLevel(LogLevel level);

// Exact names "none" .. "trace"; any other text means info.
LogLevel levelFromName(const std::string& name);
void setLevelFromName(const std::string& name);
std::string levelName(LogLevel level);
// Eleven characters, e.g. "[ Warning ]"; unknown levels get the info tag.
std::string levelTag(LogLevel level);

// Set these before other threads start logging.
void setConsoleOutput(bool enabled);
void setLogFile(const std::string& path);
std::string logFile();

// Keeps the last 100 lines of the log file (nothing without a log file).
void trimLogFile();

// The lines as written, for one reading of the clock (wall-clock time;
// local time; no newline at the end).
std::string consoleLine(const timespec& time, LogLevel level, const std::string& message);
std::string fileLine(const timespec& time, LogLevel level, const std::string& message);

} // namespace Logger
