#include "runtime/http.h"

#include <gtest/gtest.h>

using Strings = std::vector<std::string>;

TEST(HttpText, ParseHeaderLine) {
    struct Case {
        std::string line;
        bool ok;
        std::string name, value;
    };
    const Case cases[] = {
        {"Content-Type: text/html\r\n", true, "Content-Type", "text/html"},
        {"ETag:\"a:b\"\r\n", true, "ETag", "\"a:b\""},
        {"  X-Spaced  :   v w  \r\n", true, "X-Spaced", "v w"},
        {"Empty:\r\n", true, "Empty", ""},
        {"Cut: before\rafter\r\n", true, "Cut", "before"},
        {"NoEnd: value", true, "NoEnd", "value"},
        {"HTTP/1.1 200 OK\r\n", false, "untouched", "untouched"},
        {"\r\n", false, "untouched", "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string name = "untouched", value = "untouched";
        EXPECT_EQ(Http::parseHeaderLine(c.line, name, value), c.ok);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(value, c.value);
    }
}

TEST(HttpText, EtagOfTheFinalResponse) {
    struct Case {
        std::string what;
        Strings headers;
        std::string etag; // empty: none
    };
    const Case cases[] = {
        {"strong", {"HTTP/1.1 200 OK\r\n", "ETag: \"abc\"\r\n", "\r\n"}, "abc"},
        {"weak", {"HTTP/1.1 200 OK\r\n", "ETag: W/\"abc\"\r\n", "\r\n"}, "abc"},
        {"lower-case name (HTTP/2)", {"HTTP/2 200\r\n", "etag: \"h2\"\r\n", "\r\n"}, "h2"},
        {"unquoted", {"HTTP/1.1 200 OK\r\n", "ETag: abc\r\n"}, ""},
        {"empty tag", {"HTTP/1.1 200 OK\r\n", "ETag: \"\"\r\n"}, ""},
        {"unterminated", {"HTTP/1.1 200 OK\r\n", "ETag: \"abc\r\n"}, ""},
        {"control byte", {"HTTP/1.1 200 OK\r\n", "ETag: \"a\tb\"\r\n"}, ""},
        {"other header naming ETag", {"HTTP/1.1 200 OK\r\n", "X-ETag-Note: \"no\"\r\n"}, ""},
        {"only in a redirect",
         {"HTTP/1.1 302 Found\r\n", "ETag: \"r\"\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
         ""},
        {"after a challenge",
         {"HTTP/1.1 401 Unauthorized\r\n", "ETag: \"c\"\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "ETag: \"f\"\r\n"},
         "f"},
        {"last wins", {"HTTP/1.1 200 OK\r\n", "ETag: \"one\"\r\n", "ETag: \"two\"\r\n"}, "two"},
        {"no headers", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string etag;
        EXPECT_EQ(Http::etagFromHeaders(c.headers, etag), !c.etag.empty());
        EXPECT_EQ(etag, c.etag);
    }
}

TEST(HttpText, SeparateCredentials) {
    struct Case {
        std::string url;
        std::string withoutCredentials;
        bool present;
        std::string user, password;
    };
    const Case cases[] = {
        {"http://kvr:kelo@127.0.0.1:7777/api/check", "http://127.0.0.1:7777/api/check", true, "kvr", "kelo"},
        {"https://user@host/", "https://host/", true, "user", ""},
        {"http://a%40b:p%3Aw%2F%25@h/x", "http://h/x", true, "a@b", "p:w/%"},
        {"http://u:p:q@h", "http://h", true, "u", "p:q"},
        {"http://u:p@h?next=a@b", "http://h?next=a@b", true, "u", "p"},
        {"http://host/path@not-credentials", "http://host/path@not-credentials", false, "", ""},
        {"http://host", "http://host", false, "", ""},
        {"no scheme user:pass@host", "no scheme user:pass@host", false, "", ""},
        {"://u:p@h", "://u:p@h", false, "", ""},
        {"", "", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Http::UrlCredentials parts = Http::separateCredentials(c.url);
        EXPECT_EQ(parts.url, c.withoutCredentials);
        EXPECT_EQ(parts.present, c.present);
        EXPECT_EQ(parts.user, c.user);
        EXPECT_EQ(parts.password, c.password);
    }
}

TEST(HttpText, RedactSecrets) {
    struct Case {
        std::string text, redacted;
    };
    const Case cases[] = {
        {"http://kvr:kelo@127.0.0.1:7777/api", "http://***@127.0.0.1:7777/api"},
        {R"({"url": "rtsp://root:pa$$@cam/axis-media"})", R"({"url": "rtsp://***@cam/axis-media"})"},
        {R"({"password":"hunter2","name":"cam1"})", R"({"password":"***","name":"cam1"})"},
        {R"({"Token" : "a\"b", "n": 1})", R"({"Token" : "***", "n": 1})"},
        {R"({"api_key": 12})", R"({"api_key": 12})"},
        {"/axis-cgi/ptz.cgi?camera=1&token=abc&x=1", "/axis-cgi/ptz.cgi?camera=1&token=***&x=1"},
        {"?secret=s#frag", "?secret=***#frag"},
        {"plain text, no secrets", "plain text, no secrets"},
        {R"({"password":"unterminated)", R"({"password":"***")"},
        {"\"open", "\"open"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Http::redactSecrets(c.text), c.redacted) << c.text;
}
