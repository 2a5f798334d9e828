#include "utils/url.h"

#include <cstdlib>
#include <string>

// Parses arbitrary text as a URL; checks that a port is always a real one,
// that the written form parses again, and that percent-encoding round-trips.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Url url(text);
    unsigned port = url.getPort();
    if (port > 65535 || (!url.port.empty() && port == 0))
        abort();
    std::string written = url.toString(Url::PartAll);
    Url again(written);
    if (url.isValid() && !url.scheme.empty() && !url.host.empty() && (!again.isValid() || again.port != url.port))
        abort();
    for (int mask : {1, 2, 4, 8, 11, 0x10})
        url.toString(mask);
    if (urlDecode(urlEncode(text)) != text)
        abort();
    urlDecode(text);
    return 0;
}
