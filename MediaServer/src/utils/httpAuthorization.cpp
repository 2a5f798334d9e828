/*
 * Turns a server's challenge and the stored credentials into the authorization line of a request.
 * parseChallenge fills scheme and parameters; getHeader then checks the credentials and builds a
 * Basic line itself or leaves a Digest line to buildDigest. The digest depends on state that
 * outlives a challenge, namely the last nonce used and its request count. Until a Basic or Digest
 * challenge has been parsed, getHeader has no scheme to build a line for.
 */
#include "utils/httpAuthorization.h"

#include "utils/base64.h"
#include "utils/logger.h"
#include "utils/md5.h"
#include "utils/stringUtils.h"

#include <cstdio>
#include <random>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Control characters would break the header line, '"' the quoted values.
bool isHeaderSafe(const std::string& text, bool allowQuote = false) {
    for (char ch : text) {
        // As a signed char, bytes from 0x80 up would be negative and fail the test for control
        // characters; unsigned, UTF-8 text passes.
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || (c == '"' && !allowQuote))
            return false;
    }
    return true;
}

// Escapes '"' and '\' with a backslash, the reverse of what parseChallenge undoes: a"b is sent as
// "a\"b".
std::string quoted(const std::string& value) {
    std::string result = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            result += '\\';
        result += c;
    }
    result += '"';
    return result;
}

std::string randomCnonce() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // Sixteen hex digits and the terminating zero.
    char text[17];
    snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

} // namespace

void HttpAuthorization::parseChallenge(const std::string& value) {
    size_t pos = 0;
    while (pos < value.size() && isBlank(value[pos]))
        ++pos;
    size_t wordStart = pos;
    while (pos < value.size() && !isBlank(value[pos]))
        ++pos;
    std::string word = value.substr(wordStart, pos - wordStart);
    toLower(word);
    uint32_t newScheme;
    if (word == "basic")
        newScheme = SchemeBasic;
    else if (word == "digest")
        newScheme = SchemeDigest;
    else
        return;

    // Reached only for a known scheme, so an unsupported challenge leaves the earlier one usable.
    // The nonce count is not reset here: a repeated challenge with the same nonce goes on
    // counting.
    scheme = newScheme;
    parameters.clear();
    header.clear();

    // auth-param list: key = token | quoted-string, separated by commas.
    while (pos < value.size()) {
        // Skipping any run of blanks and commas lets empty list elements pass.
        while (pos < value.size() && (isBlank(value[pos]) || value[pos] == ','))
            ++pos;
        size_t keyStart = pos;
        while (pos < value.size() && value[pos] != '=' && value[pos] != ',' && !isBlank(value[pos]))
            ++pos;
        std::string key = value.substr(keyStart, pos - keyStart);
        while (pos < value.size() && isBlank(value[pos]))
            ++pos;
        if (key.empty()) {
            // "=value" without a name: skip up to the next comma.
            while (pos < value.size() && value[pos] != ',')
                ++pos;
            continue;
        }
        // In 'Basic realm="a", Digest realm="b"' the key "Digest" is followed by 'r', neither '='
        // nor ',', so parsing stops with the realm "a" kept. A bare token before a comma or at the
        // end is skipped.
        if (pos >= value.size() || value[pos] != '=') {
            // A bare token: a second challenge begins; only the first counts.
            if (pos < value.size() && value[pos] != ',')
                break;
            continue;
        }
        ++pos;
        while (pos < value.size() && isBlank(value[pos]))
            ++pos;
        std::string item;
        if (pos < value.size() && value[pos] == '"') {
            ++pos;
            // A backslash makes the next character literal, so \" does not end the value. Without
            // a closing quote the value runs to the end of the text.
            while (pos < value.size() && value[pos] != '"') {
                if (value[pos] == '\\' && pos + 1 < value.size())
                    ++pos;
                item += value[pos++];
            }
            if (pos < value.size())
                ++pos;
        } else {
            size_t itemStart = pos;
            while (pos < value.size() && value[pos] != ',' && !isBlank(value[pos]))
                ++pos;
            item = value.substr(itemStart, pos - itemStart);
        }
        // A key repeated in the same spelling keeps its last value.
        parameters[key] = item;
    }
}

// The name must be given in lower case, since only the stored key is lowered. toLower changes its
// argument, hence the copy.
std::string HttpAuthorization::parameter(const std::string& name) const {
    for (const auto& [key, item] : parameters) {
        std::string lower = key;
        if (toLower(lower) == name)
            return item;
    }
    return "";
}

bool HttpAuthorization::hasParameter(const std::string& name) const {
    for (const auto& entry : parameters) {
        std::string lower = entry.first;
        if (toLower(lower) == name)
            return true;
    }
    return false;
}

std::string HttpAuthorization::basicToken() const {
    return base64Encode(user + ":" + password);
}

std::string HttpAuthorization::getHeader(const std::string& method, const std::string& uri) {
    // An empty password counts as no credentials, just like an empty user.
    if (user.empty() || password.empty())
        return "";
    if (!isHeaderSafe(user) || !isHeaderSafe(password)) {
        LOG_WARNING("httpAuthorization - credentials hold characters that cannot be sent");
        header.clear();
        return "";
    }
    if (scheme == SchemeBasic)
        header = "Authorization: Basic " + basicToken() + "\r\n";
    else if (scheme == SchemeDigest)
        header = buildDigest(method, uri);
    return header;
}

std::string HttpAuthorization::buildDigest(const std::string& method, const std::string& uri) {
    if (!isHeaderSafe(method) || !isHeaderSafe(uri)) {
        LOG_WARNING("httpAuthorization - request line cannot be authorized");
        return "";
    }
    std::string algorithm = parameter("algorithm");
    std::string lowerAlgorithm = algorithm;
    // A challenge without an algorithm is answered with MD5. The comparison ignores case, but the
    // line later echoes the server's own spelling.
    if (!algorithm.empty() && toLower(lowerAlgorithm) != "md5") {
        LOG_WARNING("httpAuthorization - unsupported digest algorithm " + toLogText(algorithm, 32));
        return "";
    }
    std::string realm = parameter("realm");
    std::string nonce = parameter("nonce");
    std::string opaque = parameter("opaque");
    bool hasOpaque = hasParameter("opaque");
    // Server values are echoed between quotes (escaped); a control
    // character in them would still split the line.
    if (!isHeaderSafe(realm, true) || !isHeaderSafe(nonce, true) || !isHeaderSafe(opaque, true)) {
        LOG_WARNING("httpAuthorization - challenge holds control characters");
        return "";
    }

    // Offered qop values: prefer "auth"; "auth-int" is answered for an empty
    // body, which is what every request of ours carries.
    std::string qop;
    bool hasQop = false;
    // "auth" ends the search, while "auth-int" is only remembered, so "auth-int,auth" still gives
    // "auth". If neither is offered, hasQop stays false and the shorter response without nc and
    // cnonce is used.
    for (auto& option : splitByChar(parameter("qop"), ',')) {
        trim(toLower(option));
        if (option == "auth") {
            qop = option;
            hasQop = true;
            break;
        }
        if (option == "auth-int") {
            qop = option;
            hasQop = true;
        }
    }

    // Counting starts only after the checks above, so a request that is refused there uses up no
    // number.
    if (nonce != countedNonce || nonceCount == 0) {
        countedNonce = nonce;
        nonceCount = 0;
    }
    ++nonceCount;
    // Eight hex digits and the terminating zero: the tenth request on a nonce carries 0000000a.
    // The same text must go into the hash and into the line, or the server computes a different
    // response.
    char nc[9];
    snprintf(nc, sizeof(nc), "%08x", nonceCount);
    std::string cnonce = fixedCnonce.empty() ? randomCnonce() : fixedCnonce;

    // The hashes take the raw values; escaping belongs to the line alone, because the server
    // hashes the unescaped text.
    std::string ha1 = md5Hex(user + ":" + realm + ":" + password);
    std::string ha2 = qop == "auth-int" ? md5Hex(method + ":" + uri + ":" + md5Hex("")) : md5Hex(method + ":" + uri);
    std::string response = hasQop ? md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2)
                                  : md5Hex(ha1 + ":" + nonce + ":" + ha2);

    std::string line = "Authorization: Digest username=" + quoted(user) + ",realm=" + quoted(realm) +
                       ",nonce=" + quoted(nonce) + ",uri=" + quoted(uri) + ",response=" + quoted(response);
    if (hasQop)
        line += ",qop=" + qop + ",nc=" + nc + ",cnonce=" + quoted(cnonce);
    if (!algorithm.empty())
        line += ",algorithm=" + algorithm;
    // Tests for presence, not for content, so an opaque that the server sent empty is still
    // returned.
    if (hasOpaque)
        line += ",opaque=" + quoted(opaque);
    line += "\r\n";
    return line;
}
