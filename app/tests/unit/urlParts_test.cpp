/*
 * Checks that a URL splits into its parts and can be put together again from them. The first test
 * fills the fields by hand and composes them under a bit mask, the second parses text and compares
 * the resulting fields, and the third feeds composed text back to the parser, so both directions
 * must agree. The cases sit in tables checked with EXPECT, so a failing row does not stop the rows
 * after it.
 */
#include "web/urlParts.h"

#include <gtest/gtest.h>

namespace {

// Sets the fields directly instead of parsing, so a parser error cannot affect the compose test.
// The url field is not filled in.
UrlParts parts(const std::string& scheme, const std::string& host, const std::string& port, const std::string& path,
               const std::string& user = "", const std::string& password = "") {
    UrlParts p;
    p.scheme = scheme;
    p.host = host;
    p.port = port;
    p.path = path;
    p.user = user;
    p.password = password;
    return p;
}

} // namespace

TEST(UrlParts, ComposeWritesTheMaskedParts) {
    struct Case {
        UrlParts parts;
        int mask;
        std::string expected;
    };
    // Separators come and go with their parts: Host and Port alone give "cam:80", without "://" or
    // "@", and an empty port writes no ":". The path brings its own leading "/" and its query.
    const std::vector<Case> cases = {
        {parts("http", "192.0.2.7", "8080", ""), UrlParts::All, "http://192.0.2.7:8080"},
        {parts("https", "cam", "", "/a/b?x=1", "u", "p"), UrlParts::All, "https://u:p@cam/a/b?x=1"},
        // Credentials only with both parts.
        {parts("http", "cam", "80", "/x", "u", ""), UrlParts::All, "http://cam:80/x"},
        {parts("http", "cam", "80", "/x", "", "p"), UrlParts::All, "http://cam:80/x"},
        {parts("http", "cam", "80", "/x", "u", "p"), UrlParts::Host | UrlParts::Port, "cam:80"},
        {parts("http", "cam", "80", "/x", "u", "p"), UrlParts::Scheme | UrlParts::Credentials | UrlParts::Host,
         "http://u:p@cam"},
        {parts("http", "cam", "80", "/x", "u", "p"), UrlParts::Path, "/x"},
        {parts("http", "cam", "80", "/x", "u", "p"), 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.parts.compose(c.mask), c.expected) << c.expected;
}

TEST(UrlParts, ParseSplitsTheText) {
    struct Case {
        std::string text;
        // Fields are compared by position, so this order must match the list built in the loop
        // below.
        std::vector<std::string> expected; // url, scheme, host, port, path, user, password
    };
    // The first ":" of the credentials ends the user, so "user:pa:ss" gives the password "pa:ss".
    // A closed bracket shields the colons of an IPv6 host; unclosed, "[::1" splits at its first
    // colon into "[" and ":1".
    const std::vector<Case> cases = {
        {"http://192.0.2.7:8080/axis-cgi/x.cgi?a=1",
         {"http://192.0.2.7:8080/axis-cgi/x.cgi?a=1", "http", "192.0.2.7", "8080", "/axis-cgi/x.cgi?a=1", "", ""}},
        {"https://user:pa:ss@cam.local:443/", {"https://user:pa:ss@cam.local:443", "https", "cam.local", "443", "", "user", "pa:ss"}},
        {"http://cam/p", {"http://cam/p", "http", "cam", "", "/p", "", ""}},
        {"http://cam", {"http://cam", "http", "cam", "", "", "", ""}},
        {"http://cam:81", {"http://cam:81", "http", "cam", "81", "", "", ""}},
        // A user without password is no credentials; parsing goes on after the "@".
        {"rtsp://onlyuser@cam:554/s", {"rtsp://onlyuser@cam:554/s", "rtsp", "cam", "554", "/s", "", ""}},
        // An "@" in the path is part of the path.
        {"http://cam/a@b:c", {"http://cam/a@b:c", "http", "cam", "", "/a@b:c", "", ""}},
        // The last "@" of the authority ends the credentials.
        {"http://u:p@x@cam/", {"http://u:p@x@cam", "http", "cam", "", "", "u", "p@x"}},
        {"u:p@cam:80/x", {"u:p@cam:80/x", "", "cam", "80", "/x", "u", "p"}},
        {"cam", {"cam", "", "cam", "", "", "", ""}},
        {"http://[::1]:8080/x", {"http://[::1]:8080/x", "http", "[::1]", "8080", "/x", "", ""}},
        {"http://[::1/x", {"http://[::1/x", "http", "[", ":1", "/x", "", ""}},
        {"http://[a]b:1/x", {"http://[a]b:1/x", "http", "[a]b", "1", "/x", "", ""}},
        {"", {"", "", "", "", "", "", ""}},
        {"/", {"", "", "", "", "", "", ""}},
        // One trailing "/" goes first.
        {"://", {":/", "", "", "", "/", "", ""}},
        {"@", {"@", "", "", "", "", "", ""}},
        {":", {":", "", "", "", "", "", ""}},
    };
    for (const Case& c : cases) {
        const UrlParts p(c.text);
        EXPECT_EQ((std::vector<std::string>{p.url, p.scheme, p.host, p.port, p.path, p.user, p.password}), c.expected)
            << c.text;
    }
}

TEST(UrlParts, ComposedUrlParsesBackToItsParts) {
    // The credentials hold "@" and ":" percent-encoded, so they cannot pass for separators, and
    // must come back still encoded. A path ending in "/" would not survive, as parsing drops one.
    const std::vector<UrlParts> cases = {
        parts("http", "192.0.2.7", "8080", "/axis-cgi/param.cgi?action=list&group=root.Brand", "us%40r%3A",
              "p%2Fa%3Ass%40"),
        parts("https", "cam.local", "", "/x"),
        parts("http", "cam", "1", ""),
    };
    for (const UrlParts& original : cases) {
        const UrlParts back(original.compose(UrlParts::All));
        // The scheme is compared only here, as part of the whole text.
        EXPECT_EQ(back.compose(UrlParts::All), original.compose(UrlParts::All));
        EXPECT_EQ(back.host, original.host);
        EXPECT_EQ(back.port, original.port);
        EXPECT_EQ(back.path, original.path);
        EXPECT_EQ(back.user, original.user);
        EXPECT_EQ(back.password, original.password);
    }
}
