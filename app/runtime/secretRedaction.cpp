#include "runtime/secretRedaction.h"

#include <cstddef>
#include <string_view>

namespace SecretRedaction {

namespace {

const std::string_view kMask = "***";

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `word` (lower case) at `at`, in any case.
bool startsWith(std::string_view text, std::size_t at, std::string_view word) {
    if (at > text.size() || text.size() - at < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[at + i]) != word[i])
            return false;
    return true;
}

bool isSchemeChar(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first)
        return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The separators of a URL's scheme and authority as they are written: plain,
// JSON-escaped, percent-encoded (and so within a query).
struct Spelling {
    std::string_view separator;
    bool percent;
};
constexpr Spelling kSeparators[] = {{"://", false}, {":\\/\\/", false}, {"%3a%2f%2f", true}};

// Where user-info ends in the authority from `from`: the position of its "@"
// (or "%40") and that mark's length; npos when the authority has none.
std::size_t userInfoEnd(std::string_view text, std::size_t from, bool percent, std::size_t& markLength) {
    std::size_t found = std::string_view::npos;
    for (std::size_t j = from; j < text.size(); ++j) {
        const char c = text[j];
        if (c == '/' || c == '?' || c == '#' || c == '\\' || c == '"' || c == '\'' || c == '<' || c == '>' ||
            isBlank(c) || (percent && c == '&'))
            break;
        if (percent && (startsWith(text, j, "%2f") || startsWith(text, j, "%3f") || startsWith(text, j, "%23") ||
                        startsWith(text, j, "%26") || startsWith(text, j, "%22") || startsWith(text, j, "%20")))
            break;
        if (c == '@') {
            found = j;
            markLength = 1;
        } else if (percent && startsWith(text, j, "%40")) {
            found = j;
            markLength = 3;
        }
    }
    return found;
}

// A quoted JSON member name starting at `at`: `"name"` or, inside a JSON
// string, `\"name\"`. Sets the name and the position after its closing quote.
bool quotedName(std::string_view text, std::size_t at, bool escaped, std::string_view& name, std::size_t& after) {
    const std::string_view quote = escaped ? "\\\"" : "\"";
    const std::size_t start = at + quote.size();
    const std::size_t end = text.find(quote, start);
    if (end == std::string_view::npos || end - start > 64)
        return false;
    name = text.substr(start, end - start);
    after = end + quote.size();
    return true;
}

// Where a quoted value that opens at `start` (just after its quote) ends: at
// its closing quote, or at the end of the text.
std::size_t quotedValueEnd(std::string_view text, std::size_t start, bool escaped) {
    std::size_t k = start;
    while (k < text.size()) {
        if (text[k] == '\\') {
            if (escaped && k + 1 < text.size() && text[k + 1] == '"')
                return k;
            k += 2;
            continue;
        }
        if (!escaped && text[k] == '"')
            return k;
        ++k;
    }
    return text.size();
}

// A parameter starts after '?', '&', ';', a blank or the text's start, and
// after an encoded '?' or '&' inside another URL's query.
std::size_t parameterNameStart(std::string_view text, std::size_t i, bool& encoded) {
    encoded = false;
    if (i == 0 && isNameChar(text[0]))
        return 0;
    const char c = text[i];
    if (c == '?' || c == '&' || c == ';' || isBlank(c))
        return i + 1;
    if (startsWith(text, i, "%3f") || startsWith(text, i, "%26")) {
        encoded = true;
        return i + 3;
    }
    return std::string_view::npos;
}

} // namespace

bool isSecretName(const std::string& name) {
    std::string lowered;
    for (char c : name)
        lowered += lower(c);
    for (const char* word : {"pass", "pwd", "token", "secret", "auth", "credential", "apikey", "api_key"})
        if (lowered.find(word) != std::string::npos)
            return true;
    return false;
}

bool schemeBefore(std::string_view text, std::size_t at) {
    std::size_t start = at;
    while (start > 0 && isSchemeChar(text[start - 1], false))
        --start;
    while (start < at && !isSchemeChar(text[start], true))
        ++start;
    return start < at;
}

std::string redact(const std::string& input) {
    const std::string_view text = input;
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // scheme://user:password@host, in each spelling
        bool matched = false;
        for (const Spelling& spelling : kSeparators) {
            if (!startsWith(text, i, spelling.separator) || !schemeBefore(text, i))
                continue;
            const std::size_t authority = i + spelling.separator.size();
            result.append(text.substr(i, spelling.separator.size()));
            std::size_t markLength = 0;
            const std::size_t at = userInfoEnd(text, authority, spelling.percent, markLength);
            if (at != std::string_view::npos) {
                result.append(kMask);
                i = at;
            } else {
                i = authority;
            }
            matched = true;
            break;
        }
        if (matched)
            continue;

        // "name": "value" (or \"name\":\"value\") with a secret name
        const bool escapedQuote = text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"';
        if (text[i] == '"' || escapedQuote) {
            std::string_view name;
            std::size_t j = 0;
            if (quotedName(text, i, escapedQuote, name, j)) {
                while (j < text.size() && isBlank(text[j]))
                    ++j;
                if (j < text.size() && text[j] == ':' && isSecretName(std::string(name))) {
                    ++j;
                    while (j < text.size() && isBlank(text[j]))
                        ++j;
                    const std::string_view quote = escapedQuote ? "\\\"" : "\"";
                    if (text.substr(j, quote.size()) == quote) {
                        const std::size_t valueStart = j + quote.size();
                        const std::size_t end = quotedValueEnd(text, valueStart, escapedQuote);
                        result.append(text.substr(i, valueStart - i));
                        result.append(kMask);
                        result.append(quote);
                        i = end < text.size() ? end + quote.size() : text.size();
                        continue;
                    }
                }
            }
            // Not a secret member: go on inside, where a URL may hold credentials.
            const std::size_t step = escapedQuote ? 2 : 1;
            result.append(text.substr(i, step));
            i += step;
            continue;
        }

        // name=value (query, form, free text) with a secret name, also encoded
        bool encoded = false;
        const std::size_t nameStart = parameterNameStart(text, i, encoded);
        if (nameStart != std::string_view::npos) {
            std::size_t nameEnd = nameStart;
            while (nameEnd < text.size() && isNameChar(text[nameEnd]))
                ++nameEnd;
            std::size_t valueStart = std::string_view::npos;
            if (nameEnd > nameStart && nameEnd < text.size()) {
                if (text[nameEnd] == '=')
                    valueStart = nameEnd + 1;
                else if (startsWith(text, nameEnd, "%3d"))
                    valueStart = nameEnd + 3;
            }
            if (valueStart != std::string_view::npos &&
                isSecretName(std::string(text.substr(nameStart, nameEnd - nameStart)))) {
                std::size_t end = valueStart;
                while (end < text.size()) {
                    const char c = text[end];
                    if (c == '&' || c == '#' || c == ';' || c == '"' || c == '\'' || c == '<' || c == '>' ||
                        c == '\\' || isBlank(c))
                        break;
                    if ((encoded || text[nameEnd] != '=') &&
                        (startsWith(text, end, "%26") || startsWith(text, end, "%23")))
                        break;
                    ++end;
                }
                result.append(text.substr(i, valueStart - i));
                result.append(kMask);
                i = end;
                continue;
            }
        }
        result += text[i];
        ++i;
    }
    return result;
}

} // namespace SecretRedaction
