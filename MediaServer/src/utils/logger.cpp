/*
 * Builds one line per message and writes it to the console and, if a target is set, to syslog or a
 * file. The header's macros compare the level before they build the message; log compares it again
 * for direct callers. Level and time stamp switch are atomics and can change while threads log,
 * but the output target is a plain string and must be set before that.
 */
#include "utils/logger.h"

#include "utils/timeUtils.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace {

std::atomic<int> currentLevel{static_cast<int>(LogLevel::Info)};
std::atomic<bool> timestamps{true};
// Written at start-up before any worker thread exists; read-only afterwards.
std::string outputTarget;

const char* tagFor(int level) {
    switch (static_cast<LogLevel>(level)) {
    case LogLevel::Error:
        return "[ ERROR ] ";
    case LogLevel::Warning:
        return "[ WARN  ] ";
    case LogLevel::Info:
        return "[ INFO  ] ";
    case LogLevel::Debug:
        return "[ DEBUG ] ";
    case LogLevel::Trace:
        return "[ TRACE ] ";
    default:
        return "";
    }
}

const char* colourFor(int level) {
    switch (static_cast<LogLevel>(level)) {
    case LogLevel::Error:
        return "\x1b[31m";
    case LogLevel::Warning:
        return "\x1b[33m";
    case LogLevel::Info:
        return "\x1b[39m";
    case LogLevel::Debug:
        return "\x1b[36m";
    case LogLevel::Trace:
        return "\x1b[32m";
    default:
        return "";
    }
}

} // namespace

namespace ServerLogger {

void log(const std::string& message, int level, const char* fileName, int line) {
    // Read once, so that the filter and the location test below see the same level even if another
    // thread changes it.
    int current = currentLevel.load(std::memory_order_relaxed);
    if (message.empty() || level > current)
        return;

    // One clock reading for both the second and the millisecond.
    std::string stamp = formatTimestamp(currentTimeUs());
    std::string location;
    // 5 is LogLevel::Trace. The configured level decides, not the message's: at trace level even
    // an error shows its file and line.
    if (current == 5)
        location = std::string(" (") + (fileName ? fileName : "") + ":" + std::to_string(line) + ")";

    std::string console = colourFor(level);
    if (timestamps.load(std::memory_order_relaxed))
        console += stamp;
    console += tagFor(level);
    console += message;
    console += location;
    console += "\x1b[39m\n";
    // The line goes out in a single call, which keeps lines of different threads from mixing; the
    // flush makes it appear at once when stdout is a pipe.
    fwrite(console.data(), 1, console.size(), stdout);
    fflush(stdout);

    if (outputTarget == "syslog") {
        const auto kind = static_cast<LogLevel>(level);
        int priority = kind == LogLevel::Error ? LOG_ERR : kind == LogLevel::Warning ? LOG_WARNING : LOG_INFO;
        // The message is passed as an argument, so a '%' in it is not read as a format.
        syslog(priority, "%s %s", message.c_str(), location.c_str());
    } else if (!outputTarget.empty()) {
        // Opened for appending and closed again for each line, so a log file moved away is created
        // anew by the next line. If opening fails, the line is on the console only.
        if (FILE* f = fopen(outputTarget.c_str(), "ae")) {
            std::string fileLine = stamp + tagFor(level) + message + location + "\n";
            fwrite(fileLine.data(), 1, fileLine.size(), f);
            fclose(f);
        }
    }
}

int getLevel() {
    return currentLevel.load(std::memory_order_relaxed);
}

void setLevel(int level) {
    currentLevel.store(level, std::memory_order_relaxed);
}

void setLevelFromName(const std::string& name) {
    setLevel(levelFromName(name));
}

int levelFromName(const std::string& name) {
    // The index is the level, so the order must match LogLevel. Names are compared with case; an
    // unknown one gives Info.
    static const char* names[] = {"none", "error", "warning", "info", "debug", "trace"};
    for (int i = 0; i < 6; ++i)
        if (name == names[i])
            return i;
    return static_cast<int>(LogLevel::Info);
}

std::string levelName(int level) {
    static const char* names[] = {"none", "error", "warning", "info", "debug", "trace"};
    return level >= static_cast<int>(LogLevel::Error) && level <= static_cast<int>(LogLevel::Trace) ? names[level]
                                                                                                    : "none";
}

void setOutput(const std::string& target) {
    outputTarget = target;
}

void setTimestamps(bool enabled) {
    timestamps.store(enabled, std::memory_order_relaxed);
}

std::string formatTimestamp(int64_t timeUs) {
    // Floor division, so that a time before the epoch still gets 0..999.
    int64_t seconds = timeUs / 1000000;
    int64_t micros = timeUs % 1000000;
    // For -1 the division gives second 0 and -1 microseconds, which becomes second -1 and 999999,
    // shown as .999.
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    std::string text = formatTime(static_cast<time_t>(seconds), "%Y-%m-%d %T", false);
    std::string millis = std::to_string(micros / 1000);
    text += '.';
    // Pads to three digits: 7 becomes "007".
    text.append(3 - std::min<size_t>(3, millis.size()), '0');
    text += millis;
    text += ' ';
    return text;
}

} // namespace ServerLogger
