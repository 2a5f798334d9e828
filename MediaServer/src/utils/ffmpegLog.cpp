#include "utils/ffmpegLog.h"

#include "utils/logger.h"

#include <string>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// A line longer than this is logged in pieces.
constexpr std::size_t kLongestLine = 4096;

void callback(void* object, int avLevel, const char* format, va_list arguments) {
    // A C boundary, called on any thread that runs FFmpeg code.
    try {
        FfmpegLog::message(object, avLevel, format, arguments);
    } catch (...) {
    }
}

} // namespace

namespace FfmpegLog {

int levelOf(int avLevel) {
    if (avLevel <= AV_LOG_QUIET)
        return static_cast<int>(LogLevel::None);
    if (avLevel <= AV_LOG_ERROR)
        return static_cast<int>(LogLevel::Error);
    if (avLevel <= AV_LOG_WARNING)
        return static_cast<int>(LogLevel::Warning);
    if (avLevel <= AV_LOG_INFO)
        return static_cast<int>(LogLevel::Debug);
    return static_cast<int>(LogLevel::Trace);
}

void message(void* object, int avLevel, const char* format, va_list arguments) {
    const int level = levelOf(avLevel);
    if (level == static_cast<int>(LogLevel::None) || ServerLogger::getLevel() < level || !format)
        return;
    // FFmpeg may write a line in pieces; the "[aac @ 0x...]" prefix goes
    // before the first piece only.
    thread_local int printPrefix = 1;
    thread_local std::string pending;
    char piece[1024];
    va_list copy;
    va_copy(copy, arguments);
    const int length = av_log_format_line2(object, avLevel, format, copy, piece, sizeof(piece), &printPrefix);
    va_end(copy);
    if (length < 0)
        return;
    pending += piece;
    if (pending.empty() || (pending.back() != '\n' && pending.size() < kLongestLine))
        return;
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r'))
        pending.pop_back();
    std::string line = std::move(pending);
    pending.clear();
    if (!line.empty())
        ServerLogger::log("FFmpeg: " + line, level, "ffmpeg", 0);
}

void install() {
    av_log_set_callback(callback);
}

} // namespace FfmpegLog
