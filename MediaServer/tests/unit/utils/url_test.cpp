#include "utils/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct UrlCase {
    std::string text;
    bool valid;
    std::string scheme, user, password, host, port, path;
    unsigned portNumber;
};

TEST(UrlTest, ParseTable) {
    const std::vector<UrlCase> cases = {
        {"", true, "", "", "", "", "", "", 80},
        {"127.0.0.1:52492/ms_notification.cgi", true, "", "", "", "127.0.0.1", "52492", "/ms_notification.cgi", 52492},
        {"rtsp://admin:p%40ss@cam.local/axis-media/media.amp/", true, "rtsp", "admin", "p@ss", "cam.local", "",
         "/axis-media/media.amp", 554},
        {"ws://host", true, "ws", "", "", "host", "", "", 80},
        {"http://host/", true, "http", "", "", "host", "", "", 80},
        {"host:8554", true, "", "", "", "host", "8554", "", 8554},
        {"name", true, "", "", "", "", "", "name", 80},
        {"name/x", true, "", "", "", "name", "", "/x", 80},
        {"trackID=1", true, "", "", "", "", "", "trackID=1", 80},
        {"rtsp://h:8554/a/b?x=1", true, "rtsp", "", "", "h", "8554", "/a/b?x=1", 8554},
        {"rtsp://h:/p", true, "rtsp", "", "", "h", "", "/p", 554},
        {"rtsp://h:65535", true, "rtsp", "", "", "h", "65535", "", 65535},
        // Credentials: user and password both needed; a raw ':' in the
        // password cuts it; '+' is kept.
        {"rtsp://user@h/p", true, "rtsp", "", "", "h", "", "/p", 554},
        {"rtsp://user:@h/p", true, "rtsp", "", "", "h", "", "/p", 554},
        {"rtsp://user::x@h/p", true, "rtsp", "", "", "h", "", "/p", 554},
        {"rtsp://:pw@h/p", true, "rtsp", "", "", "h", "", "/p", 554},
        {"rtsp://us%20er:a:b@h/p", true, "rtsp", "us er", "a", "h", "", "/p", 554},
        {"rtsp://u:a+b%3Ac@h", true, "rtsp", "u", "a+b:c", "h", "", "", 554},
        {"u:p@h:1/x", true, "", "u", "p", "h", "1", "/x", 1},
        // The user-info ends at the last '@' before the path: raw '@', '?'
        // and '#' in a password.
        {"rtsp://u:p@ss@c/x", true, "rtsp", "u", "p@ss", "c", "", "/x", 554},
        {"rtsp://u:p?s#s@c/x", true, "rtsp", "u", "p?s#s", "c", "", "/x", 554},
        {"rtsp://a@b@c/x", true, "rtsp", "", "", "c", "", "/x", 554},
        // An '@' after the authority belongs to the path.
        {"rtsp://cam/stream@main:1", true, "rtsp", "", "", "cam", "", "/stream@main:1", 554},
        {"rtsp://u:p@cam/a@b", true, "rtsp", "u", "p", "cam", "", "/a@b", 554},
        {"http://cam/x?user=a:b@c", true, "http", "", "", "cam", "", "/x?user=a:b@c", 80},
        // IPv6 literals.
        {"rtsp://[::1]:8554/live", true, "rtsp", "", "", "::1", "8554", "/live", 8554},
        {"rtsp://[fe80::1]", true, "rtsp", "", "", "fe80::1", "", "", 554},
        // Ports that are not a port number make the URL invalid.
        {"rtsp://h:0/x", false, "", "", "", "", "", "", 80},
        {"rtsp://h:65536/x", false, "", "", "", "", "", "", 80},
        {"rtsp://h:99999999999999999999/x", false, "", "", "", "", "", "", 80},
        {"rtsp://h:-1/x", false, "", "", "", "", "", "", 80},
        {"rtsp://h:80a/x", false, "", "", "", "", "", "", 80},
        {"rtsp://u:p@h:abc", false, "", "", "", "", "", "", 80},
        {"rtsp://[::1/x", false, "", "", "", "", "", "", 80},
        {"rtsp://[::1]x/y", false, "", "", "", "", "", "", 80},
        {"rtsp://[[::1]/y", false, "", "", "", "", "", "", 80},
        // Hosts that cannot name a machine.
        {"rtsp://ho st/x", false, "", "", "", "", "", "", 80},
        {"rtsp://a]b:1/x", false, "", "", "", "", "", "", 80},
        {"rtsp://[a/b]:1/x", false, "", "", "", "", "", "", 80},
    };
    for (const auto& c : cases) {
        Url url;
        EXPECT_EQ(url.parse(c.text), c.valid) << c.text;
        EXPECT_EQ(url.isValid(), c.valid) << c.text;
        EXPECT_EQ(url.scheme, c.scheme) << c.text;
        EXPECT_EQ(url.authorization.user, c.user) << c.text;
        EXPECT_EQ(url.authorization.password, c.password) << c.text;
        EXPECT_EQ(url.authorization.scheme,
                  c.user.empty() ? HttpAuthorization::SchemeNone : HttpAuthorization::SchemeBasic)
            << c.text;
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
        EXPECT_EQ(url.path, c.path) << c.text;
        EXPECT_EQ(url.getPort(), c.portNumber) << c.text;
    }
}

TEST(UrlTest, ParseReplacesEverything) {
    Url url("rtsp://u:p@h:1/x");
    url.parse("trackID=2");
    EXPECT_EQ(url.toString(), "trackID=2");
    EXPECT_TRUE(url.authorization.user.empty());
    url.parse("rtsp://h:0");
    url.parse("rtsp://h");
    EXPECT_TRUE(url.isValid());
}

TEST(UrlTest, ToStringMasks) {
    Url url("rtsp://us%20er:p%40ss@cam:8554/live/main");
    struct Case {
        int mask;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {Url::PartAll, "rtsp://us%20er:p%40ss@cam:8554/live/main"},
        {11, "rtsp://cam/live/main"},
        {Url::PartScheme | Url::PartHost | Url::PartPort | Url::PartPath, "rtsp://cam:8554/live/main"},
        {Url::PartHost | Url::PartPort, "cam:8554"},
        {Url::PartPath, "/live/main"},
        {0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url.toString(c.mask), c.expected) << c.mask;

    EXPECT_EQ(Url("").toString(-1), "");
    EXPECT_EQ(Url("rtsp://[::1]:554/x").toString(-1), "rtsp://[::1]:554/x");
    // No password: no credentials written.
    Url noPassword("rtsp://cam/x");
    noPassword.authorization.user = "u";
    EXPECT_EQ(noPassword.toString(), "rtsp://cam/x");
}

TEST(UrlTest, CredentialsRoundTrip) {
    const std::vector<std::pair<std::string, std::string>> credentials = {
        {"user name", "pa:ss@word/?#"},
        {"ünï", "%41+"},
        {"a\"b", "c\r\nd"},
    };
    for (const auto& [user, password] : credentials) {
        Url url("rtsp://cam/x");
        url.authorization.user = user;
        url.authorization.password = password;
        Url again(url.toString());
        EXPECT_EQ(again.authorization.user, user);
        EXPECT_EQ(again.authorization.password, password);
        EXPECT_EQ(again.host, "cam");
        EXPECT_EQ(again.path, "/x");
    }
}

TEST(UrlTest, PercentEncoding) {
    struct Case {
        std::string plain, encoded;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"p@ss:/?#[]", "p%40ss%3A%2F%3F%23%5B%5D"},
        {"+%", "%2B%25"},
        {std::string("\0\xff", 2), "%00%FF"},
        {"\xc3\xa9", "%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(urlEncode(c.plain), c.encoded);
        EXPECT_EQ(urlDecode(c.encoded), c.plain);
    }
    // Decoding keeps '+', accepts lower-case hex and leaves broken escapes.
    EXPECT_EQ(urlDecode("a+b?c+d"), "a+b?c+d");
    EXPECT_EQ(urlDecode("%c3%a9"), "\xc3\xa9");
    EXPECT_EQ(urlDecode("100%"), "100%");
    EXPECT_EQ(urlDecode("%zz%4"), "%zz%4");
}

} // namespace
