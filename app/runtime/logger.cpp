#include "runtime/logger.h"

#include "runtime/secretRedaction.h"
#include "runtime/utilsFile.h"
#include "runtime/utilsString.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <syslog.h>
#include <vector>

namespace Logger {

namespace {

std::atomic<LogLevel> currentLevel{Info};
std::atomic<bool> consoleOutput{true};
// The log file's path, and the order of appends against trimming.
std::mutex fileMutex;
std::string logFilePath;
// Set while this thread holds fileMutex: a message logged meanwhile (by the
// file writes themselves) goes to syslog and the console only.
thread_local bool holdingFile = false;

// fileMutex, and holdingFile while it is held.
class FileLock {
public:
    FileLock() : lock(fileMutex) { holdingFile = true; }
    ~FileLock() { holdingFile = false; }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    std::lock_guard<std::mutex> lock;
};

constexpr std::size_t keptLinesOnTrim = 100;

int syslogPriority(LogLevel level) {
    switch (level) {
    case Error:
        return LOG_ERR;
    case Warning:
        return LOG_WARNING;
    default:
        return LOG_INFO;
    }
}

std::string localTime(const timespec& time) {
    struct tm local {};
    const time_t seconds = time.tv_sec;
    localtime_r(&seconds, &local);
    char buffer[80];
    const std::size_t length = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %T", &local);
    return std::string(buffer, length);
}

} // namespace

std::string consoleLine(const timespec& time, LogLevel level, const std::string& message) {
    char milliseconds[8];
    std::snprintf(milliseconds, sizeof(milliseconds), ".%03d", static_cast<int>(time.tv_nsec / 1000000) % 1000);
    return localTime(time) + milliseconds + " " + levelTag(level) + " " + message;
}

std::string fileLine(const timespec& time, LogLevel level, const std::string& message) {
    return localTime(time) + " " + levelTag(level) + " " + message;
}

void log(const std::string& text, LogLevel level) {
    if (currentLevel.load(std::memory_order_relaxed) < level)
        return;
    // Whatever a caller passes, no credential reaches syslog, console or file.
    const std::string message = SecretRedaction::redact(text);
    syslog(syslogPriority(level), "%s", message.c_str());
    const bool toConsole = consoleOutput.load(std::memory_order_relaxed);
    std::string path;
    if (!holdingFile) {
        FileLock lock;
        path = logFilePath;
    }
    if (!toConsole && path.empty())
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (toConsole) {
        // One write per line, so lines of different threads never mix.
        const std::string line = consoleLine(now, level, message) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (!path.empty()) {
        FileLock lock;
        Utils::writeFile(path, fileLine(now, level, message) + "\n", true);
    }
}

LogLevel getLevel() {
    return currentLevel.load();
}

void setLevel(LogLevel level) {
    currentLevel.store(level);
}

LogLevel levelFromName(const std::string& name) {
    static const char* const names[] = {"none", "error", "warning", "info", "debug", "trace"};
    for (int level = None; level <= Trace; ++level)
        if (name == names[level])
            return static_cast<LogLevel>(level);
    return Info;
}

void setLevelFromName(const std::string& name) {
    setLevel(levelFromName(name));
}

std::string levelName(LogLevel level) {
    switch (level) {
    case Error:
        return "error";
    case Warning:
        return "warning";
    case Info:
        return "info";
    case Debug:
        return "debug";
    case Trace:
        return "trace";
    default:
        return "none";
    }
}

std::string levelTag(LogLevel level) {
    switch (level) {
    case Error:
        return "[ Error   ]";
    case Warning:
        return "[ Warning ]";
    case Debug:
        return "[ Debug   ]";
    case Trace:
        return "[ Trace   ]";
    default:
        return "[ Info    ]";
    }
}

void setConsoleOutput(bool enabled) {
    consoleOutput.store(enabled);
}

void setLogFile(const std::string& path) {
    std::lock_guard lock(fileMutex);
    logFilePath = path;
}

std::string logFile() {
    std::lock_guard lock(fileMutex);
    return logFilePath;
}

void trimLogFile() {
    FileLock lock;
    if (logFilePath.empty())
        return;
    std::string content;
    if (!Utils::readBinaryFileToString(logFilePath, content))
        return;
    // The start of the 100th line from the end (a final newline ends the last line).
    std::size_t start = content.size();
    if (start > 0 && content[start - 1] == '\n')
        --start;
    std::size_t lines = 0;
    while (start > 0) {
        if (content[start - 1] == '\n' && ++lines == keptLinesOnTrim)
            break;
        --start;
    }
    if (start == 0)
        return;
    Utils::writeFile(logFilePath, content.substr(start), false, 0644);
}

} // namespace Logger
