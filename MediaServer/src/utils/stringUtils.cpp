/*
 * String helpers for splitting, joining, replacing, trimming, escaping, random text and number
 * parsing. padLeft, toLower and the trim functions change their argument in place, while the
 * split, replace and escape functions build new strings. Number parsing runs from the parse
 * functions through the fromString specialisations to one stream-based template. The only state
 * the helpers share is the generator behind rand, used by the two random functions.
 */
#include "utils/stringUtils.h"

#include <cctype>
#include <cstdlib>
#include <locale>
#include <sstream>

namespace {

const char randomAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool isSpace(char c) {
    // The cast matters where char is signed: a byte of 0x80 or more would reach isspace as a
    // negative number, which is undefined.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Reads one value from the start of the text, skipping leading white space and ignoring what
// follows the number: "42 px" gives 42 with ok true. Text without a number, or an int out of
// range, gives zero with ok false.
template <typename T> T extract(const std::string& text, bool* ok) {
    std::istringstream stream(text);
    // The classic locale keeps "1.5" readable whatever global locale the process has set.
    stream.imbue(std::locale::classic());
    T value{};
    stream >> value;
    bool good = !stream.fail() && !stream.bad();
    if (ok)
        *ok = good;
    return good ? value : T{};
}

} // namespace

// Empty pieces between delimiters are kept, but none is added after a final one: "a,,b," gives
// "a", "" and "b". When maxParts is reached the remaining text is dropped, so "a,b,c" with 2 gives
// "a" and "b"; zero or less means no limit.
std::vector<std::string> splitByChar(const std::string& text, char delimiter, int maxParts) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < text.size()) {
        if (maxParts > 0 && pieces.size() >= static_cast<size_t>(maxParts))
            break;
        size_t pos = text.find(delimiter, start);
        if (pos == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    return pieces;
}

std::vector<std::string> splitByString(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    // An empty delimiter would match at every position without moving start, and the loop below
    // would not end.
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(delimiter, start);
        if (pos == std::string::npos) {
            // The remainder is added even when empty, so "a--" split by "--" gives "a" and "", and
            // empty text gives one empty piece where splitByChar gives none.
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, pos - start));
        start = pos + delimiter.size();
    }
}

std::string joinStrings(const std::vector<std::string>& pieces, char separator) {
    std::string result;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            result += separator;
        result += pieces[i];
    }
    return result;
}

// Text already as wide as asked is left whole, never cut: "7" padded to 3 with '0' becomes "007",
// and "1234" stays.
void padLeft(std::string& text, size_t width, char fill) {
    if (text.size() < width)
        text.insert(0, width - text.size(), fill);
}

std::string shellQuote(const std::string& text) {
    // A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    return "'" + replaceChar(text, '\'', "'\\''") + "'";
}

std::string replaceChar(const std::string& text, char c, const std::string& replacement) {
    std::string result;
    result.reserve(text.size());
    for (char ch : text) {
        if (ch == c)
            result += replacement;
        else
            result += ch;
    }
    return result;
}

std::string replaceAll(const std::string& text, const std::string& from, const std::string& to) {
    // An empty search text would match without advancing and loop forever.
    if (from.empty() || from == to)
        return text;
    std::string result;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(from, start);
        if (pos == std::string::npos)
            break;
        result.append(text, start, pos - start);
        result += to;
        // The search continues in the source text after the match, so replacements are not
        // searched again: "a" to "aa" turns "aa" into "aaaa" and stops.
        start = pos + from.size();
    }
    result.append(text, start, std::string::npos);
    return result;
}

std::string& trimLeft(std::string& text) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    text.erase(0, i);
    return text;
}

std::string& trimRight(std::string& text) {
    size_t n = text.size();
    while (n > 0 && isSpace(text[n - 1]))
        --n;
    text.erase(n);
    return text;
}

std::string& trim(std::string& text) {
    // Trimming the right end first leaves fewer characters to shift when the front is erased.
    return trimLeft(trimRight(text));
}

// Changes ASCII letters only, whatever the locale, and keeps the length; extractValue relies on
// that to use positions from the lowered copy in the original text.
std::string& toLower(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

unsigned countOccurrences(const std::string& text, const std::string& needle) {
    if (needle.empty())
        return 0;
    unsigned count = 0;
    // Matches do not overlap, since the search resumes behind each one: "aa" occurs once in "aaa".
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        ++count;
    return count;
}

std::string randomString(int length) {
    std::string result;
    // 62 is the alphabet's length without its terminating NUL and must change along with it. A
    // length of zero or less gives an empty string.
    for (int i = 0; i < length; ++i)
        result += randomAlphabet[rand() % 62];
    return result;
}

std::string randomBytes(int count) {
    std::string result;
    // Zero bytes may occur, so the result must be used with its size and not as a C string.
    for (int i = 0; i < count; ++i)
        result += static_cast<char>(rand() % 256);
    return result;
}

bool isPrintableText(const std::string& text) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // Of the control characters only CR and LF pass; a tab or any byte above 0x7e, UTF-8
        // included, makes the text unprintable. Empty text passes.
        if ((c < 0x20 || c > 0x7e) && c != '\r' && c != '\n')
            return false;
    }
    return true;
}

bool hasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

std::string toLogText(const std::string& text, unsigned maxLength) {
    // Shortened before the check, so bytes beyond the limit cannot turn the result into
    // "[binary]". The dots come on top of maxLength, and 0 means no limit.
    std::string result = maxLength != 0 && text.size() > maxLength ? text.substr(0, maxLength) + "..." : text;
    return isPrintableText(result) ? result : "[binary]";
}

std::string jsonEscape(const std::string& text, JsonSlash slash) {
    static const char hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size() + 8);
    for (char ch : text) {
        // Without the cast, bytes from 0x80 up could be negative and fall into the
        // control-character branch; as unsigned values they pass through unchanged.
        auto c = static_cast<unsigned char>(ch);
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
            result += "\\\"";
            break;
        case '/':
            result += slash == JsonSlash::Escaped ? "\\/" : "/";
            break;
        case '\\':
            result += "\\\\";
            break;
        default:
            if (c < 0x20) {
                result += "\\u00";
                result += hex[c >> 4];
                result += hex[c & 0xf];
            } else {
                result += ch;
            }
        }
    }
    return result;
}

// Finds the first occurrence of key in a lower-cased copy, so key itself must be lower case to
// match. From "Name=Bob; Age=5", key "name=" and delimiter ";" give "Bob", or "bob" with
// fromLowerCase. A missing key and an empty value both give "".
std::string extractValue(const std::string& text, const std::string& key, const std::string& delimiters,
                         bool fromLowerCase) {
    std::string lower = text;
    toLower(lower);
    size_t keyPos = lower.find(key);
    if (keyPos == std::string::npos)
        return "";
    size_t valueStart = keyPos + key.size();
    // Searched after the key, so that a key holding a delimiter character
    // still yields the text that follows it.
    size_t end = lower.find_first_of(delimiters, valueStart);
    if (end == std::string::npos)
        end = lower.size();
    std::string value = (fromLowerCase ? lower : text).substr(valueStart, end - valueStart);
    return trim(value);
}

template <> int fromString<int>(const std::string& text, bool* ok) {
    return extract<int>(text, ok);
}

template <> unsigned fromString<unsigned>(const std::string& text, bool* ok) {
    return extract<unsigned>(text, ok);
}

template <> double fromString<double>(const std::string& text, bool* ok) {
    return extract<double>(text, ok);
}

bool parseInt(const std::string& text, int& value) {
    bool ok = false;
    int parsed = fromString<int>(text, &ok);
    // The caller's variable is written only on success, so a default set beforehand survives text
    // that does not parse.
    if (ok)
        value = parsed;
    return ok;
}

bool parseUnsigned(const std::string& text, unsigned& value) {
    bool ok = false;
    unsigned parsed = fromString<unsigned>(text, &ok);
    if (ok)
        value = parsed;
    return ok;
}

bool parseDouble(const std::string& text, double& value) {
    bool ok = false;
    double parsed = fromString<double>(text, &ok);
    if (ok)
        value = parsed;
    return ok;
}
