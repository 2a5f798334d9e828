#include "rtsp/rtspMessage.h"
#include "utils/logger.h"

#include <cstdlib>
#include <string>
#include <vector>

// Reads the input as a connection would: interleaved '$' frames are skipped,
// everything else goes to the parser, whose getters are all asked. An
// incomplete message must leave the buffer untouched, a complete one must
// shorten it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (ServerLogger::setLevel(0), true);
    (void)quiet;
    std::string buffer(reinterpret_cast<const char*>(data), size);
    RtspMessage message;
    std::vector<bool> methods;
    while (!buffer.empty()) {
        if (buffer[0] == '$') {
            if (buffer.size() < 4)
                break;
            size_t frame = 4 + (static_cast<uint8_t>(buffer[2]) << 8 | static_cast<uint8_t>(buffer[3]));
            buffer.erase(0, std::min(frame, buffer.size()));
            continue;
        }
        std::string before = buffer;
        if (!message.parse(buffer)) {
            if (buffer != before)
                abort();
            break;
        }
        if (buffer.size() >= before.size() || message.getHead().size() < 4)
            abort();
        unsigned status = message.getStatusCode();
        if (status != 500 && (status < 100 || status > 999))
            abort();
        if (rtspMethodToString(message.getMethod()).empty())
            abort();
        message.getUrl();
        for (const char* name : {"cseq", "session", "transport", "www-authenticate", "content-base", "content-length"})
            message.getHeader(name);
        // One of the offered transports, as it was written.
        const std::string chosen = message.getInterleavedTransport();
        if (!chosen.empty() && message.getHeader("transport").find(chosen) == std::string::npos)
            abort();
        message.getPublicMethods(methods);
        if (methods.size() != 9)
            abort();
        bool valid = true;
        NptRange range = message.getRange(&valid);
        range.toString();
    }
    return 0;
}
