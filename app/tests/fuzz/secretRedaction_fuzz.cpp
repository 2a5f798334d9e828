// The log's redaction of credentials over any text, and over a secret of any
// bytes placed in each spelling the program writes.
#include "runtime/secretRedaction.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    SecretRedaction::redact(text);

    // A secret that none of the spellings' own delimiters can end early.
    if (text.size() < 4 || text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") !=
                               std::string::npos)
        return 0;
    const std::pair<std::string, std::string> spellings[] = {
        {"GET rtsp://user:", "@cam/live"},
        {R"({"url":"rtsp:\/\/user:)", R"(@cam\/live"})"},
        {"?url=http%3A%2F%2Fuser%3A", "%40cam%2F"},
        {"/proxy.cgi?x=1&password=", "&y=2"},
        {R"({"password": ")", R"("})"},
        {R"("{\"token\":\")", R"(\"}")"},
    };
    for (const auto& [before, after] : spellings) {
        // A secret that is a word of the line's own may stay.
        if ((before + after).find(text) != std::string::npos)
            continue;
        if (SecretRedaction::redact(before + text + after).find(text) != std::string::npos)
            std::abort();
    }
    return 0;
}
