// Mount table lines on arbitrary bytes, each line of the input on its own as
// the SD card check reads /proc/self/mountinfo.
#include "runtime/mountInfo.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Writes a decoded path back in the kernel's form.
std::string encode(const std::string& path) {
    static const char digits[] = "01234567";
    std::string text;
    for (const char c : path) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            text += '\\';
            text += digits[(byte >> 6) & 7];
            text += digits[(byte >> 3) & 7];
            text += digits[byte & 7];
        } else {
            text += c;
        }
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        if (const auto entry = parseMountInfoLine(line)) {
            // Decoding never lengthens a field, and a decoded path written
            // back in the kernel's form reads as the same path.
            if (entry->mountPoint.size() > line.size() || entry->root.size() > line.size())
                std::abort();
            if (decodeMountInfoField(encode(entry->mountPoint)) != entry->mountPoint)
                std::abort();
            if (entry->mountPoint.empty() || entry->root.empty())
                std::abort();
        }
        start = end + 1;
    }
    return 0;
}
