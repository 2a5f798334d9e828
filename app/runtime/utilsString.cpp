/*
 * Turns strings into other strings: splitting, joining, trimming, lower-casing, replacing,
 * escaping for JSON, encoding as base64, making random text and taking path names apart. The
 * functions share no changing state, so calls need no particular order. The random texts draw
 * their bytes from fillRandom, which asks the kernel first and a device file second, and they come
 * back empty when both fail. Character tests go by fixed ASCII ranges and ignore the locale;
 * isCleanText alone looks at whole Unicode characters, through GLib.
 */
#include "runtime/utilsString.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <glib.h>
#include <unistd.h>

namespace Utils {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Entries the caller already had in the vector count too: a limit of 3 with two entries present
// leaves room for one more.
bool full(const std::vector<std::string>& parts, std::size_t maximum) {
    return maximum != 0 && parts.size() >= maximum;
}

// Fills the buffer from the kernel's random source; false when none answers.
bool fillRandom(uint8_t* buffer, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        // Flags of 0 make the call wait until the kernel's generator is seeded after boot. It may
        // deliver fewer bytes than asked, hence the loop and the running offset.
        const ssize_t got = getrandom(buffer + done, length - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        // A signal interrupted the wait; that is no failure, so the same request is made again.
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    if (done == length)
        return true;
    // The fallback carries on at `done`, keeping the bytes already obtained.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    while (done < length) {
        const ssize_t got = ::read(fd, buffer + done, length - done);
        if (got > 0)
            done += static_cast<std::size_t>(got);
        else if (!(got < 0 && errno == EINTR))
            break;
    }
    ::close(fd);
    // A partly filled buffer counts as failure, and callers must not use its contents.
    return done == length;
}

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

void split(const std::string& text, char delimiter, std::vector<std::string>& parts, std::size_t maximum) {
    if (text.empty())
        return;
    std::size_t start = 0;
    // Once the limit is reached the rest of the text is dropped, not put into the last part:
    // "a,b,c" with a limit of 2 gives "a" and "b".
    while (start < text.size() && !full(parts, maximum)) {
        const std::size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // After a final delimiter `start` equals the size and the loop ends without a part for the
    // empty rest, so it is added here: "a,b," gives "a", "b" and "".
    if (text.back() == delimiter)
        parts.emplace_back();
}

void splitAny(const std::string& text, const std::string& delimiters, std::vector<std::string>& parts,
              std::size_t maximum) {
    if (text.empty())
        return;
    std::size_t start = 0;
    while (start < text.size()) {
        // An empty delimiter set separates nothing: the whole text becomes one part.
        const std::size_t end = delimiters.empty() ? std::string::npos : text.find_first_of(delimiters, start);
        if (end == std::string::npos) {
            parts.push_back(text.substr(start));
            return;
        }
        parts.push_back(text.substr(start, end - start));
        if (full(parts, maximum))
            break;
        start = end + 1;
    }
    if (delimiters.find(text.back()) != std::string::npos)
        parts.emplace_back();
}

std::string join(const std::vector<std::string>& parts, char separator) {
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            result += separator;
        result += parts[i];
    }
    return result;
}

std::string& trimRight(std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && isSpace(text[end - 1]))
        --end;
    text.erase(end);
    return text;
}

std::string& trimLeft(std::string& text) {
    std::size_t start = 0;
    while (start < text.size() && isSpace(text[start]))
        ++start;
    text.erase(0, start);
    return text;
}

std::string& trim(std::string& text) {
    // The right end goes first, so that trimLeft has fewer characters to move down.
    return trimLeft(trimRight(text));
}

std::string trimmed(std::string& text) {
    return trim(text);
}

void toLowerInPlace(std::string& text) {
    // Bytes outside A to Z stay as they are, which keeps multi-byte UTF-8 sequences intact.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

std::string toLower(const std::string& text) {
    std::string copy = text;
    toLowerInPlace(copy);
    return copy;
}

std::string replaceAll(const std::string& text, const std::string& search, const std::string& replacement) {
    // An empty search text would be found at every position without moving `start` on, and the
    // loop would not end.
    if (search.empty())
        return text;
    std::string result;
    std::size_t start = 0;
    for (;;) {
        const std::size_t found = text.find(search, start);
        if (found == std::string::npos)
            break;
        result.append(text, start, found - start);
        result += replacement;
        // The search resumes behind the match in the source text, so inserted text is not searched
        // again: "aaa" with "aa" replaced by "b" gives "ba".
        start = found + search.size();
    }
    result.append(text, start, std::string::npos);
    return result;
}

bool isCleanText(const std::string& text) {
    const char* end = nullptr;
    // Validation must come first, as the GLib calls in the loop below require valid UTF-8. This
    // variant also rejects a NUL inside the given length.
    if (!g_utf8_validate_len(text.data(), text.size(), &end))
        return false;
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
        if (g_unichar_iscntrl(g_utf8_get_char(p)))
            return false;
    }
    return true;
}

std::string jsonEscape(const std::string& text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string result;
    result.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
        case '\b':
            result += "\\b";
            break;
        case '\t':
            result += "\\t";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\f':
            result += "\\f";
            break;
        case '\r':
            result += "\\r";
            break;
        case '"':
        case '/':
        // JSON lets a slash stand bare or escaped; parsers read both as the same character.
        case '\\':
            result += '\\';
            result += c;
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                result += "\\u00";
                result += digits[static_cast<unsigned char>(c) >> 4];
                result += digits[c & 15];
            } else {
                result += c;
            }
        }
    }
    return result;
}

std::string base64Encode(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string result;
    result.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes make 24 bits, read out as four 6-bit indexes: "Man" is 0x4D616E, giving 19,
        // 22, 5 and 46, so "TWFu".
        const uint32_t group = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        result += base64Alphabet[(group >> 18) & 63];
        result += base64Alphabet[(group >> 12) & 63];
        result += base64Alphabet[(group >> 6) & 63];
        result += base64Alphabet[group & 63];
    }
    // One or two bytes remain; missing bits count as zero and "=" fills the group to four
    // characters: "M" gives "TQ==", "Ma" gives "TWE=".
    if (i < length) {
        const bool two = i + 1 < length;
        const uint32_t group = (uint32_t(bytes[i]) << 16) | (two ? uint32_t(bytes[i + 1]) << 8 : 0);
        result += base64Alphabet[(group >> 18) & 63];
        result += base64Alphabet[(group >> 12) & 63];
        result += two ? base64Alphabet[(group >> 6) & 63] : '=';
        result += '=';
    }
    return result;
}

std::string base64Encode(const std::string& data) {
    return base64Encode(data.data(), data.size());
}

std::string randomString(int count) {
    static constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string result;
    if (count <= 0)
        return result;
    result.reserve(static_cast<std::size_t>(count));
    uint8_t pool[64];
    // Rejected bytes can leave a pool short of what is needed, so it is refilled until the count
    // is reached. If a refill fails, the characters gathered so far are discarded.
    while (result.size() < static_cast<std::size_t>(count)) {
        if (!fillRandom(pool, sizeof(pool)))
            return {};
        for (uint8_t byte : pool) {
            // 248 = 4 × 62: taking only bytes below it keeps every character equally likely.
            if (byte >= 248)
                continue;
            result += alphabet[byte % 62];
            if (result.size() == static_cast<std::size_t>(count))
                break;
        }
    }
    return result;
}

std::string randomHex(int count) {
    static constexpr char digits[] = "0123456789abcdef";
    if (count <= 0)
        return {};
    // Each byte yields two digits, rounded up for an odd count: 5 digits take 3 bytes, and the low
    // half of the last goes unused.
    std::vector<uint8_t> bytes((static_cast<std::size_t>(count) + 1) / 2);
    if (!fillRandom(bytes.data(), bytes.size()))
        return {};
    std::string result;
    result.reserve(static_cast<std::size_t>(count));
    // `i` counts digits, not bytes; the high half comes first, so 0xA7 gives "a7".
    for (std::size_t i = 0; result.size() < static_cast<std::size_t>(count); ++i) {
        const uint8_t byte = bytes[i / 2];
        result += digits[i % 2 == 0 ? byte >> 4 : byte & 0x0F];
    }
    return result;
}

// `folder` must not be the same string as `path`, because it is written before the name is read
// from `path`.
void splitPathName(const std::string& path, std::string& folder, std::string& name, std::string& extension) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder.clear();
        name = path;
    } else {
        folder = path.substr(0, slash + 1);
        name = path.substr(slash + 1);
    }
    // Searching the name alone keeps dots in folders out: "/a.b/c" has no extension. The last dot
    // decides, so "x.tar.gz" splits into "x.tar" and ".gz", while ".conf" leaves an empty name.
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        extension = name.substr(dot);
        name.erase(dot);
    }
}

} // namespace Utils
