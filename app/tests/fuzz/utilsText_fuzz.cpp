// Text readers of the application's helpers on arbitrary bytes: meminfo
// figures, base64, splitting and path names.
#include "runtime/utilsString.h"
#include "runtime/utilsSystem.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (Utils::availableMemoryMbFromMeminfo(text) < 0)
        std::abort();
    // Four characters for every three bytes, padding included.
    if (Utils::base64Encode(text).size() != (text.size() + 2) / 3 * 4)
        std::abort();

    std::vector<std::string> parts;
    Utils::split(text, ',', parts, size % 4);
    Utils::splitAny(text, ",;\n", parts, size % 3);

    std::string folder, name, extension;
    Utils::splitPathName(text, folder, name, extension);
    if (folder.size() + name.size() + extension.size() > text.size())
        std::abort();

    const std::string escaped = Utils::jsonEscape(text);
    for (char c : escaped)
        if (static_cast<unsigned char>(c) < 0x20)
            std::abort();
    return 0;
}
