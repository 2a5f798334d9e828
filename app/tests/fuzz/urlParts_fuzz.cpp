// URL texts as the camera proxy's URL type splits them.
#include "web/urlParts.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const UrlParts parts(text);
    // Every part is a piece of the text, and the pieces do not overlap.
    const size_t total = parts.scheme.size() + parts.host.size() + parts.port.size() + parts.path.size() +
                         parts.user.size() + parts.password.size();
    if (total > parts.url.size() || parts.url.size() > size)
        std::abort();
    if (!parts.path.empty() && parts.path[0] != '/')
        std::abort();
    if (parts.port.find('/') != std::string::npos || parts.host.find('/') != std::string::npos ||
        parts.host.find('@') != std::string::npos)
        std::abort();
    for (int mask = 0; mask <= UrlParts::All; ++mask)
        (void)parts.compose(mask);
    // The composed text names the same server (unless it ends in the "/"
    // that parsing drops first, e.g. "http://").
    const std::string composed = parts.compose(UrlParts::All);
    const UrlParts again(composed);
    if (!composed.empty() && composed.back() == '/')
        return 0;
    if (again.scheme != parts.scheme || again.host != parts.host || again.port != parts.port)
        std::abort();
    if (!parts.user.empty() && !parts.password.empty() &&
        (again.user != parts.user || again.password != parts.password))
        std::abort();
    return 0;
}
