// What the HTTP client reads from outside text: response header lines and
// their ETag, user-info in URLs, and secrets in texts about to be logged.
#include "runtime/http.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Header lines as libcurl hands them over: each up to and with its "\n".
    std::vector<std::string> headers;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        headers.push_back(text.substr(start, next - start));
        start = next;
    }
    for (const std::string& line : headers) {
        std::string name, value;
        if (Http::parseHeaderLine(line, name, value) && name.size() + value.size() > line.size())
            std::abort();
    }
    std::string etag;
    if (Http::etagFromHeaders(headers, etag)) {
        // The tag goes back into a request header: never a quote, line break or control byte.
        for (char c : etag)
            if (c == '"' || static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
                std::abort();
    }

    const Http::UrlCredentials parts = Http::separateCredentials(text);
    if (parts.url.size() > text.size() || (!parts.present && parts.url != text))
        std::abort();
    const std::string redacted = Http::redactSecrets(text);
    // In a text that is a URL, the user-info never survives redaction (unless it holds characters
    // that end a URL in free text, where the redaction stops earlier).
    if (parts.present) {
        const std::size_t start = text.find("://") + 3;
        const std::size_t at = text.size() - (parts.url.size() - start) - 1;
        const std::string userInfo = text.substr(start, at - start);
        const bool textIsUrl =
            std::isalpha(static_cast<unsigned char>(text[0])) &&
            text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == start - 3;
        if (textIsUrl && userInfo.find_first_of(" \t\r\n\"'<>\\") == std::string::npos &&
            redacted.compare(0, start + 4, text.substr(0, start) + "***@") != 0)
            std::abort();
    }
    return 0;
}
