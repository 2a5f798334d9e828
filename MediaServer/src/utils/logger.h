#pragma once

#include <cstdint>
#include <string>

enum class LogLevel : int { None = 0, Error = 1, Warning = 2, Info = 3, Debug = 4, Trace = 5 };

// Process-wide logger: a coloured console line, copied to syslog or appended
// to a log file. Configured once at start-up; called from any thread.
namespace ServerLogger {

void log(const std::string& message, int level, const char* fileName, int line);

int getLevel();
void setLevel(int level);
void setLevelFromName(const std::string& name);
int levelFromName(const std::string& name);
std::string levelName(int level);

// "syslog", a file path, or empty for the console only.
void setOutput(const std::string& target);
void setTimestamps(bool enabled);

// The time stamp that starts a line: local "%Y-%m-%d %T", '.', three-digit
// milliseconds, a blank.
std::string formatTimestamp(int64_t timeUs);

} // namespace ServerLogger

// The message expression is evaluated only when the level is enabled.
#define MS_LOG(level, msg)                                                                                             \
    do {                                                                                                               \
        if (ServerLogger::getLevel() >= (level))                                                                       \
            ServerLogger::log((msg), (level), __FILE_NAME__, __LINE__);                                                \
    } while (0)

#define LOG_ERROR(msg) MS_LOG(static_cast<int>(LogLevel::Error), msg)
#define LOG_WARNING(msg) MS_LOG(static_cast<int>(LogLevel::Warning), msg)
#define LOG_INFO(msg) MS_LOG(static_cast<int>(LogLevel::Info), msg)
#define LOG_DEBUG(msg) MS_LOG(static_cast<int>(LogLevel::Debug), msg)
#define LOG_TRACE(msg) MS_LOG(static_cast<int>(LogLevel::Trace), msg)
