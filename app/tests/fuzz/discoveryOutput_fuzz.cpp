// The discovery tool's "name;address;port" lines on arbitrary bytes.
#include "output/networkScanner.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t fieldBytes = 0;
    for (const auto& device : NetworkScanner::parseToolOutput(text)) {
        // Link-local IPv4 addresses and anything with a colon, such as IPv6, must have been
        // dropped by the parser.
        if (device.ip.rfind("169.254.", 0) == 0 || device.ip.find(':') != std::string::npos)
            std::abort();
        // Name and address end at a semicolon, so neither may hold one. The port is only checked
        // for line breaks, as further semicolons may remain in it.
        if (device.name.find_first_of(";\n") != std::string::npos || device.ip.find_first_of(";\n") != std::string::npos ||
            device.port.find('\n') != std::string::npos)
            std::abort();
        fieldBytes += device.name.size() + device.ip.size() + device.port.size();
    }
    // Every field is a piece of the input.
    if (fieldBytes > size)
        std::abort();
    return 0;
}
