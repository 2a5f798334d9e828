#pragma once

#include <cstdarg>

// FFmpeg's own messages (of its encoders, decoders and parsers) go through
// the server's log at its levels instead of straight to the standard error:
// errors as errors, warnings as warnings, FFmpeg's informational chatter (an
// encoder's statistics when it closes) at debug level, its verbose and debug
// output at trace level.
namespace FfmpegLog {

// Takes over FFmpeg's log for the whole process; call once at start-up.
void install();

// The server's level (LogLevel) of an AV_LOG_* level; 0 (none) for
// AV_LOG_QUIET and below.
int levelOf(int avLevel);

// One message as FFmpeg hands it to its log callback; pieces of a line are
// kept (per thread) until the line ends.
void message(void* object, int avLevel, const char* format, va_list arguments);

} // namespace FfmpegLog
