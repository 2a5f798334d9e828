/*
 * Splits a URL into parts and joins selected parts again. `parse` moves one position from left to
 * right, each part starting where the previous one ended. Host and path are set on every call,
 * while scheme, port, user and password keep older values when the text has none.
 */
#include "web/urlParts.h"

UrlParts::UrlParts(const std::string& text) {
    parse(text);
}

std::string UrlParts::compose(int mask) const {
    std::string text;
    if (mask & Scheme)
        text += scheme + "://";
    if ((mask & Credentials) && !user.empty() && !password.empty())
        text += user + ":" + password + "@";
    if (mask & Host)
        text += host;
    if ((mask & Port) && !port.empty())
        text += ":" + port;
    if (mask & Path)
        text += path;
    return text;
}

void UrlParts::parse(const std::string& text) {
    url = text;
    if (!url.empty() && url.back() == '/')
        url.pop_back();
    const std::string& t = url;

    std::size_t position = 0;
    const std::size_t slashes = t.find("://");
    if (slashes != std::string::npos) {
        scheme = t.substr(0, slashes);
        position = slashes + 3;
    }

    // User-info ends at the last "@" before the path, so that an "@" in the
    // path is never taken for one.
    const std::size_t pathStart = t.find('/', position);
    const std::size_t authorityEnd = pathStart == std::string::npos ? t.size() : pathStart;
    const std::size_t at = authorityEnd > position ? t.rfind('@', authorityEnd - 1) : std::string::npos;
    if (at != std::string::npos && at >= position) {
        const std::string userInfo = t.substr(position, at - position);
        const std::size_t colon = userInfo.find(':');
        if (colon != std::string::npos) {
            user = userInfo.substr(0, colon);
            password = userInfo.substr(colon + 1);
        }
        position = at + 1;
    }

    // A bracketed IPv6 literal keeps its colons.
    std::size_t hostEnd = t.find_first_of(":/", position);
    if (hostEnd == std::string::npos)
        hostEnd = t.size();
    if (position < t.size() && t[position] == '[') {
        const std::size_t close = t.find(']', position);
        // The bracket must close inside the authority and be followed by its end or a port.
        // "[::1]:8080" gives host "[::1]" and port "8080"; otherwise the host ends at the first
        // colon or slash.
        if (close != std::string::npos && close < authorityEnd &&
            (close + 1 == authorityEnd || t[close + 1] == ':'))
            hostEnd = close + 1;
    }
    host = t.substr(position, hostEnd - position);
    position = hostEnd;

    if (position < t.size() && t[position] == ':') {
        port = t.substr(position + 1, authorityEnd - position - 1);
        position = authorityEnd;
    }
    path = t.substr(position);
}
