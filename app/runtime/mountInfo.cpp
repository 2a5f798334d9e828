#include "runtime/mountInfo.h"

#include <charconv>
#include <vector>

namespace {

// Fields at single blanks, as the kernel writes them; an empty field (two
// blanks) stays a field of its own so that positions never shift.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= line.size()) {
        const size_t blank = line.find(' ', start);
        const size_t end = blank == std::string_view::npos ? line.size() : blank;
        parts.push_back(line.substr(start, end - start));
        if (blank == std::string_view::npos)
            break;
        start = blank + 1;
    }
    return parts;
}

bool parseUnsigned(std::string_view text, unsigned& value) {
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value, 10);
    return error == std::errc() && at == end;
}

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

} // namespace

std::string decodeMountInfoField(std::string_view field) {
    std::string decoded;
    decoded.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            decoded +=
                static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            decoded += field[i];
        }
    }
    return decoded;
}

std::optional<MountInfoEntry> parseMountInfoLine(std::string_view line) {
    const std::vector<std::string_view> parts = fields(line);
    // Six fixed fields, the separator, the type and the source at least.
    if (parts.size() < 9)
        return std::nullopt;
    MountInfoEntry entry;
    if (!parseUnsigned(parts[0], entry.mountId) || !parseUnsigned(parts[1], entry.parentId))
        return std::nullopt;
    const std::string_view device = parts[2];
    const size_t colon = device.find(':');
    if (colon == std::string_view::npos || !parseUnsigned(device.substr(0, colon), entry.major) ||
        !parseUnsigned(device.substr(colon + 1), entry.minor))
        return std::nullopt;
    if (parts[3].empty() || parts[4].empty())
        return std::nullopt;
    size_t separator = 6;
    while (separator < parts.size() && parts[separator] != "-")
        ++separator;
    if (separator + 2 >= parts.size())
        return std::nullopt;
    entry.root = decodeMountInfoField(parts[3]);
    entry.mountPoint = decodeMountInfoField(parts[4]);
    entry.fileSystemType = decodeMountInfoField(parts[separator + 1]);
    entry.source = decodeMountInfoField(parts[separator + 2]);
    return entry;
}
