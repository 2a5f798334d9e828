#include "utils/url.h"

#include "utils/stringUtils.h"

#include <cctype>
#include <cstdlib>

#include <event2/http.h>

namespace {

// A host that can never name a machine: a character that delimits other
// parts of a URL, a blank or a control byte.
bool isValidHost(const std::string& host) {
    for (char ch : host) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f || c == '@' || c == '/' || c == '[' || c == ']')
            return false;
    }
    return true;
}

bool isValidPort(const std::string& text) {
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + unsigned(c - '0');
    }
    return value >= 1 && value <= 65535;
}

} // namespace

std::string urlEncode(const std::string& text) {
    char* encoded = evhttp_uriencode(text.data(), static_cast<ev_ssize_t>(text.size()), 0);
    if (!encoded)
        return "";
    std::string result(encoded);
    free(encoded);
    return result;
}

std::string urlDecode(const std::string& text) {
    // evhttp_uridecode without plus decoding is evhttp_decode_uri without
    // its special case for '+' after a '?', and it reports the length, so
    // a decoded %00 does not cut the text.
    size_t length = 0;
    char* decoded = evhttp_uridecode(text.c_str(), 0, &length);
    if (!decoded)
        return "";
    std::string result(decoded, length);
    free(decoded);
    return result;
}

bool Url::parse(const std::string& text) {
    if (parseParts(text) && isValidHost(host))
        return true;
    *this = Url();
    valid = false;
    return false;
}

bool Url::parseParts(const std::string& text) {
    *this = Url();
    std::string copy = text;
    if (!copy.empty() && copy.back() == '/')
        copy.pop_back();

    size_t pos = 0;
    size_t schemeEnd = copy.find("://");
    bool hasScheme = schemeEnd != std::string::npos;
    if (hasScheme) {
        scheme = copy.substr(0, schemeEnd);
        pos = schemeEnd + 3;
    }

    // Credentials only inside the authority: an '@' in the path is data.
    // The user-info runs to the last '@' before the path, so that a raw '@',
    // '?' or '#' in a password does not cut it.
    size_t authorityEnd = copy.find('/', pos);
    size_t at = copy.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at != std::string::npos && at < pos)
        at = std::string::npos;
    if (at != std::string::npos) {
        auto pieces = splitByChar(copy.substr(pos, at - pos), ':', 2);
        if (pieces.size() == 2) {
            std::string user = urlDecode(pieces[0]);
            std::string password = urlDecode(pieces[1]);
            if (!user.empty() && !password.empty()) {
                authorization.user = user;
                authorization.password = password;
                authorization.scheme = HttpAuthorization::SchemeBasic;
            }
        }
        pos = at + 1;
    }

    if (pos < copy.size() && copy[pos] == '[') {
        size_t close = copy.find(']', pos);
        if (close == std::string::npos || copy.find('[', pos + 1) < close ||
            (close + 1 < copy.size() && copy[close + 1] != ':' && copy[close + 1] != '/')) {
            return false;
        }
        host = copy.substr(pos + 1, close - pos - 1);
        pos = close + 1;
        if (pos >= copy.size())
            return true;
    } else {
        size_t end = copy.find_first_of(":/", pos);
        if (end == std::string::npos) {
            if (hasScheme)
                host = copy.substr(pos);
            else
                path = copy.substr(pos);
            return true;
        }
        host = copy.substr(pos, end - pos);
        pos = end;
    }

    if (copy[pos] == ':') {
        size_t slash = copy.find('/', pos + 1);
        port = copy.substr(pos + 1, slash == std::string::npos ? std::string::npos : slash - pos - 1);
        pos = slash == std::string::npos ? copy.size() : slash;
        // An empty port means the default one (RFC 3986); anything else must
        // be a real port number.
        if (!port.empty() && !isValidPort(port)) {
            return false;
        }
    }
    path = copy.substr(pos);
    return true;
}

std::string Url::toString(int mask) const {
    std::string result;
    if ((mask & PartScheme) && !scheme.empty())
        result += scheme + "://";
    if ((mask & PartCredentials) && !authorization.user.empty() && !authorization.password.empty())
        result += urlEncode(authorization.user) + ":" + urlEncode(authorization.password) + "@";
    if (mask & PartHost)
        result += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if ((mask & PartPort) && !port.empty())
        result += ":" + port;
    if (mask & PartPath)
        result += path;
    return result;
}

unsigned Url::getPort() const {
    if (port.empty()) {
        std::string lower = scheme;
        toLower(lower);
        return lower.empty() || lower == "http" || lower == "ws" ? 80 : 554;
    }
    if (!isValidPort(port))
        return 0;
    unsigned value = 0;
    parseUnsigned(port, value);
    return value;
}

namespace {

// Whether text can be a host with an optional numeric port.
bool isPlausibleAuthority(const std::string& text) {
    if (!text.empty() && text.front() == '[')
        return text.find(']') != std::string::npos;
    const size_t colon = text.find(':');
    return isValidHost(text.substr(0, colon)) &&
           (colon == std::string::npos || text.find_first_not_of("0123456789", colon + 1) == std::string::npos);
}

// Where the user-info of the URL starting at `authority` ends (its last
// '@'), npos when it has none. As the parser does, the user-info ends at
// the last '@' before the path; when no '@' is there but the text before
// the first '/' cannot be a host and port (a raw '/' inside a password),
// the last '@' of the whole URL ends it, so that nothing of it shows.
size_t userInfoEnd(const std::string& url, size_t authority, size_t end) {
    const size_t slash = url.find('/', authority);
    const size_t pathStart = slash == std::string::npos || slash > end ? end : slash;
    for (size_t i = pathStart; i > authority; --i) {
        if (url[i - 1] == '@')
            return i - 1;
    }
    if (pathStart == end || isPlausibleAuthority(url.substr(authority, pathStart - authority)))
        return std::string::npos;
    for (size_t i = end; i > pathStart; --i) {
        if (url[i - 1] == '@')
            return i - 1;
    }
    return std::string::npos;
}

bool endsUrl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>';
}

} // namespace

std::string urlWithoutUserInfo(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t at = userInfoEnd(url, authority, url.size());
    if (at == std::string::npos)
        return url;
    return url.substr(0, authority) + url.substr(at + 1);
}

std::string redactUrls(const std::string& text) {
    std::string result;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t mark = text.find("://", pos);
        if (mark == std::string::npos)
            break;
        const size_t authority = mark + 3;
        size_t end = authority;
        while (end < text.size() && !endsUrl(text[end]) && text.compare(end, 3, "://") != 0)
            ++end;
        // A next URL right after this one ends it at its scheme.
        if (end < text.size() && text.compare(end, 3, "://") == 0) {
            while (end > authority && std::isalnum(static_cast<unsigned char>(text[end - 1])))
                --end;
        }
        const size_t at = userInfoEnd(text, authority, end);
        result.append(text, pos, authority - pos);
        if (at != std::string::npos) {
            result += "***";
            pos = at;
        } else {
            pos = authority;
        }
    }
    result.append(text, pos, std::string::npos);
    return result;
}
