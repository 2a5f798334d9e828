/*
 * Installs, once per process, a callback that passes library messages to Logger.
 */
#include "web/lwsLogging.h"

#include "runtime/logger.h"

#include <libwebsockets.h>

#include <mutex>
#include <string>

namespace {

void emitLwsLine(int level, const char* line) {
    std::string text = line ? line : "";
    // The line ends are stripped here, and a null line becomes an empty text.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    Logger::log("libwebsockets - " + text, level == LLL_ERR ? Logger::Error : Logger::Warning);
}

} // namespace

void routeLwsLogging() {
    static std::once_flag once;
    std::call_once(once, [] { lws_set_log_level(LLL_ERR | LLL_WARN, emitLwsLine); });
}
