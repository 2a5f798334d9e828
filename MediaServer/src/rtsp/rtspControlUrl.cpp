/*
 * Turns the control texts of a session description into the absolute URLs that go into request
 * lines. An absolute URL is cut into prefix, path and query, and the answer is put together again
 * from those pieces, with a relative path cleaned of its dot segments on the way. The cut drops
 * any fragment and user-info, so both public resolvers lose them there. No state is kept between
 * calls.
 */
#include "rtsp/rtspControlUrl.h"

#include "utils/stringUtils.h"
#include "utils/url.h"

#include <cctype>
#include <vector>

bool hasUrlScheme(const std::string& reference) {
    if (reference.empty() || !std::isalpha(static_cast<unsigned char>(reference[0])))
        return false;
    for (size_t i = 1; i < reference.size(); ++i) {
        const auto c = static_cast<unsigned char>(reference[i]);
        if (c == ':')
            return true;
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

namespace {

// An absolute URL cut into "scheme://authority" (user-info removed) and the
// rest (path, query).
struct UrlParts {
    std::string prefix;
    std::string path;
    std::string query;
};

UrlParts splitAbsolute(const std::string& text) {
    UrlParts parts;
    std::string rest = text;
    const size_t hash = rest.find('#');
    if (hash != std::string::npos)
        rest.resize(hash);
    // Without a colon, npos + 1 wraps to 0: the scheme is empty and the whole text stays in rest.
    const size_t colon = rest.find(':');
    std::string scheme = rest.substr(0, colon + 1);
    rest.erase(0, colon + 1);
    std::string authority;
    if (rest.compare(0, 2, "//") == 0) {
        size_t end = rest.find_first_of("/?", 2);
        if (end == std::string::npos)
            end = rest.size();
        authority = rest.substr(2, end - 2);
        rest.erase(0, end);
        // Credentials never go into a request line.
        const size_t at = authority.rfind('@');
        if (at != std::string::npos)
            authority.erase(0, at + 1);
        scheme += "//";
    }
    parts.prefix = scheme + authority;
    const size_t question = rest.find('?');
    parts.path = rest.substr(0, question);
    if (question != std::string::npos)
        parts.query = rest.substr(question);
    return parts;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(const std::string& path) {
    std::vector<std::string> output;
    const bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> segments;
    size_t start = absolute ? 1 : 0;
    while (true) {
        const size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    // Tells whether the path ended in "." or "..", which name a directory: "/a/b/.." has to become
    // "/a/" and not "/a". An ordinary last segment clears it.
    bool trailingSlash = false;
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string& segment = segments[i];
        const bool last = i + 1 == segments.size();
        if (segment == ".") {
            trailingSlash = last;
        } else if (segment == "..") {
            // A ".." above the root is dropped, so "/../a" gives "/a".
            if (!output.empty())
                output.pop_back();
            trailingSlash = last;
        } else {
            output.push_back(segment);
            trailingSlash = false;
        }
    }
    std::string result = absolute ? "/" : "";
    result += joinStrings(output, '/');
    if (trailingSlash && (result.empty() || result.back() != '/'))
        result += '/';
    return result;
}

// An absolute RTSP URL that can stand in a request line as it is.
bool isRtspUrl(const std::string& text) {
    if (!hasUrlScheme(text))
        return false;
    std::string scheme = text.substr(0, text.find(':'));
    toLower(scheme);
    if (scheme != "rtsp" && scheme != "rtsps" && scheme != "rtspu")
        return false;
    if (text.compare(scheme.size(), 3, "://") != 0 || text.size() == scheme.size() + 3)
        return false;
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;
    return true;
}

// Also when a password holds a raw '/', '?' or '@': the shared rule of the
// log lines cuts it off first.
std::string withoutUserInfo(const std::string& url) {
    const UrlParts parts = splitAbsolute(urlWithoutUserInfo(url));
    return parts.prefix + parts.path + parts.query;
}

} // namespace

std::string resolveControl(const std::string& base, const std::string& control) {
    if (hasUrlScheme(control)) {
        UrlParts parts = splitAbsolute(control);
        return parts.prefix + parts.path + parts.query;
    }
    UrlParts parts = splitAbsolute(base);
    if (control.empty() || control == "*")
        return parts.prefix + parts.path + parts.query;
    if (control.compare(0, 2, "//") == 0) {
        const size_t colon = parts.prefix.find(':');
        UrlParts referenced = splitAbsolute(parts.prefix.substr(0, colon + 1) + control);
        return referenced.prefix + removeDotSegments(referenced.path) + referenced.query;
    }
    std::string reference = control;
    std::string query;
    const size_t question = reference.find('?');
    if (question != std::string::npos) {
        query = reference.substr(question);
        reference.resize(question);
    }
    // A control that is only a query keeps the path of the base and replaces its query.
    if (reference.empty())
        return parts.prefix + parts.path + (query.empty() ? parts.query : query);
    if (reference[0] == '/')
        return parts.prefix + removeDotSegments(reference) + query;
    std::string directory = parts.path;
    if (directory.empty() || directory.back() != '/')
        directory += '/';
    return parts.prefix + removeDotSegments(directory + reference) + query;
}

std::string aggregateControlUrl(const std::string& requestUrl, const std::string& contentBase,
                                const std::string& contentLocation, const std::string& sessionControl) {
    // The order of the list is the precedence: the first candidate that is an absolute RTSP URL
    // wins, and an empty or relative one is passed over.
    for (const std::string* candidate : {&sessionControl, &contentBase, &contentLocation}) {
        std::string text = *candidate;
        trim(text);
        if (isRtspUrl(text))
            return withoutUserInfo(text);
    }
    return withoutUserInfo(requestUrl);
}
