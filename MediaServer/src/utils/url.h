#pragma once

#include "utils/httpAuthorization.h"

#include <string>

// A URL taken apart: scheme://user:password@host:port/path. Credentials
// are looked for only in the authority, URL-decoded, and set the Basic
// scheme when both user and password are present.
class Url {
public:
    // toString masks.
    static constexpr int PartScheme = 1;
    static constexpr int PartHost = 2;
    static constexpr int PartPort = 4;
    static constexpr int PartPath = 8;
    static constexpr int PartCredentials = 0x10;
    static constexpr int PartAll = -1;

    Url() = default;
    explicit Url(const std::string& text) { parse(text); }

    // Replaces every part. A port that is not a number from 1 to 65535, or
    // a host that cannot be one (blanks, control bytes, '@', '/', brackets other
    // than around an IPv6 address), makes the whole URL invalid: all parts
    // are left empty, isValid() turns false and parse returns false, so that
    // a bad URL never reaches a default port or a wrong host by accident.
    bool parse(const std::string& text);

    // The parts selected by the mask; credentials URL-encoded, an IPv6 host
    // between brackets.
    std::string toString(int mask = PartAll) const;

    // The port, or 80 (no scheme, "http", "ws") / 554 (any other scheme)
    // when none is written; 0 when the port text is not a valid port.
    unsigned getPort() const;

    bool isValid() const { return valid; }

    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
    HttpAuthorization authorization;

private:
    bool parseParts(const std::string& text);

    bool valid = true;
};

// Percent-encoding as libevent does it: RFC 3986 unreserved characters
// kept, every other byte %XX (upper-case hex), blank as %20.
std::string urlEncode(const std::string& text);
// %XX decoded; '+' kept as it is.
std::string urlDecode(const std::string& text);

// The URL without its user-info, for log lines. The user-info ends where the
// parser ends it (the last '@' before the path); a URL whose text before its
// first '/' cannot be a host and port loses everything up to its last '@',
// so a password holding a raw '@', '?', '#' or '/' never shows.
std::string urlWithoutUserInfo(const std::string& url);
// The text with the user-info of every "scheme://" URL in it replaced by
// "***" by the same rule; a URL ends at a blank, a control byte, a quote,
// '<' or '>'.
std::string redactUrls(const std::string& text);
