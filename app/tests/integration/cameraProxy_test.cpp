// The web API's camera proxy on a real loopback socket with curl as the
// client, in front of nginx (static files, gzip, chunked output, redirects,
// ETags) and the project's Python test server (echo, Digest).
#include "output/networkScanner.h"
#include "packageFolder.h"
#include "runtime/http.h"
#include "runtime/logger.h"
#include "runtime/utilsString.h"
#include "testSupport/childProcess.h"
#include "testSupport/connectionThreads.h"
#include "testSupport/curlClient.h"
#include "testSupport/freePort.h"
#include "testSupport/discoveryFinding.h"
#include "testSupport/httpPeers.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/sanitizedBuild.h"
#include "testSupport/stdoutCapture.h"
#include "testSupport/tempDir.h"
#include "web/httpServer.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace {

// The body expected with a 400 when the camera's address or port is left out, or when an mDNS name
// is not known. EdgeCases compares the whole text, so a reworded message in the server must be
// changed here too.
const char* const kMissingTarget =
    R"({"message": "Http API: missing parameter target_camera_ip, target_camera_port or cannot resolve mDNS name"})";

// Locations of the camera stand-in.
const char* const kCameraLocations = R"(
    location /files/ { }
    location /gzip/ { gzip on; gzip_types *; gzip_min_length 1; }
    location /chunked/ { sub_filter 'MARK' 'mark'; sub_filter_once off; sub_filter_types *; }
    location = /moved { add_header X-Hop first always; add_header Set-Cookie hop=1 always;
                        return 302 /files/page.bin; }
    location = /to-ftp { return 302 ftp://127.0.0.1/page.bin; }
    location = /to-file { return 302 file:///etc/passwd; }
    location = /to-gopher { return 302 gopher://127.0.0.1/1; }
    location /cached/ { add_header Cache-Control "max-age=3600"; add_header cache-control "public";
                        add_header X-Camera yes; }
)";

// Bytes of every value, the same every run.
std::string randomBytes(size_t size) {
    // A linear congruential generator from a fixed seed. The unsigned state wraps at 2^32 by
    // design, and the byte is taken from bits 16 to 23 because the low bits of such a generator
    // repeat after a few steps. From 12345 the first state is 3554416254, which shifted by 16
    // gives 54236, so the first byte is 0xDC.
    std::string text(size, '\0');
    uint32_t state = 12345;
    for (char& c : text) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return text;
}

// Each line holds MARK, which the /chunked/ location rewrites to "mark". That has the same length,
// so the size stays the file's, but nginx no longer announces it and sends chunks. A line is 34
// characters plus the digits of its number: 4000 lines make 150890 bytes.
std::string textContent(size_t lines) {
    std::string text;
    for (size_t i = 0; i < lines; ++i)
        text += "line " + std::to_string(i) + " MARK of the camera's answer\n";
    return text;
}

// Takes the number after the last colon, and std::stoi stops at the first character that is no
// digit, so a path behind the port does no harm. The URL must name its port: without one the last
// colon is the scheme's, and std::stoi throws.
int portOf(const std::string& url) {
    return std::stoi(url.substr(url.rfind(':') + 1));
}

// Counts line ends, so a log line still being written, with no newline yet, is not counted.
size_t lineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A small HTTP camera of the test's own on loopback, one thread per
// connection: it answers each request "ok" after `answerDelay`, or never
// (a deaf camera), and counts the connections it holds open at once.
class CountingCamera : public ConnectionThreads {
public:
    // Without a value in `answerDelay` the camera is deaf. On a failure the constructor returns
    // early and port() stays 0, which the tests check before they send anything.
    explicit CountingCamera(std::optional<std::chrono::milliseconds> answerDelay) : answerDelay(answerDelay) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port lets the kernel choose a free one, which getsockname() then reads back
        // into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 64) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        // Set before the accepting starts, so port() can read it without the mutex.
        boundPort = ntohs(address.sin_port);
        startAccepting();
    }
    // Called here and not left to the base: the connection threads run the overrides below and
    // read `answerDelay`, so they have to end while this part of the object still exists.
    ~CountingCamera() override { endConnections(); }

    int port() const { return boundPort; }
    // Counts the sockets whose serve() has not finished yet. The lock is needed because the
    // connection threads take their sockets out of `open` meanwhile.
    int openNow() {
        std::lock_guard lock(mutex);
        return static_cast<int>(open.size());
    }
    // The highest number of connections held together so far; it does not fall when they close.
    int mostOpenAtOnce() {
        std::lock_guard lock(mutex);
        return mostOpen;
    }
    int accepted() {
        std::lock_guard lock(mutex);
        return acceptedCount;
    }

private:
    // Takes no lock itself although the getters read both counters under `mutex`: the base has to
    // call it with the mutex held, and with the new socket already in `open`, or the peak would
    // come out one too low.
    void onAccepted() override {
        ++acceptedCount;
        mostOpen = std::max(mostOpen, static_cast<int>(open.size()));
    }
    // Serves one request per connection: reads its header, waits out the delay, answers or stays
    // deaf, then takes the socket out of `open` and closes it.
    void serve(int client) override {
        std::string request;
        char buffer[4096];
        // The header may arrive in several pieces, so they are gathered until the blank line that
        // ends it. A request's body is not waited for.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<size_t>(got));
        }
        std::unique_lock lock(mutex);
        // wait_for() gives up the mutex while it waits, so connections are delayed side by side
        // and not one after another. It returns true when `stopping` is set before the delay is
        // over, and then no answer is sent. A delay of 0 ms answers at once; without a delay
        // nothing is waited for here.
        const bool answers = answerDelay.has_value() &&
                             !changed.wait_for(lock, *answerDelay, [this] { return stopping; });
        if (answers) {
            // "Connection: close" keeps it to one request per connection, so accepted() can be
            // compared with the number of requests. MSG_NOSIGNAL turns a client that has gone into
            // an error of send(); SIGPIPE would end the whole test process.
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        } else {
            // Deaf: holds the connection until the client gives up.
            lock.unlock();
            // Blocks without the mutex, or openNow() and the other connections would stand still
            // as long as the client waits. What arrives is thrown away; the end of the connection
            // or an error ends the loop.
            while (::recv(client, buffer, sizeof buffer, 0) > 0) {
            }
            lock.lock();
        }
        // The socket leaves `open` before it is closed, both under the mutex. Once closed, its
        // number can be given to the next accepted connection, and a late erase would remove that
        // one from the count.
        open.erase(client);
        ::close(client);
    }

    // Constant after construction, so the connection threads read it without a lock.
    const std::optional<std::chrono::milliseconds> answerDelay;
    int boundPort = 0;
    // This peak and the total below are guarded by `mutex`, unlike the port, which is fixed before
    // the threads start.
    int mostOpen = 0;
    int acceptedCount = 0;
};

// nginx plays the camera and the HttpServer under test runs inside the test process, in front of
// it. gtest builds the fixture anew for each test, so nginx's access log starts empty and holds
// just the requests of that test.
class CameraProxy : public ::testing::Test {
protected:
    // The folder chooses the location and with it the way nginx sends a file: the same text is
    // compressed under gzip/ and chunked under chunked/. index.html is what a request without a
    // path gets. A failed assertion here keeps the test's body from running.
    void SetUp() override {
        ASSERT_TRUE(nginx.started()) << nginx.errorLog();
        nginx.writeServedFile("files/page.bin", page);
        nginx.writeServedFile("gzip/page.txt", text);
        nginx.writeServedFile("chunked/page.txt", text);
        nginx.writeServedFile("cached/page.txt", "cached");
        nginx.writeServedFile("index.html", "index");
        startServer();
    }
    // Ends the server while nginx, which it may still be talking to, is running.
    void TearDown() override { server.reset(); }

    // A fresh server with these limits and services, published before its
    // threads start, as start-up does.
    void startServer(const HttpServer::Limits& limits = {}, const HttpServer::Services& services = {}) {
        // The old server is gone before the new one starts. Tests call this again for other
        // limits, and `port` may then differ, so a URL has to be built after the call.
        server.reset();
        server = std::make_unique<HttpServer>(limits, services);
        port = startOnFreeTcpPort([&](int candidate) { return server->start(candidate); }, 20);
        started = port != 0;
        // A failed assertion leaves just this function: a test that calls it in its body goes on,
        // and has to check `port` itself.
        ASSERT_TRUE(started);
    }

    // A request through the proxy to `cameraPort`; `target` holds further
    // "x-target-camera-" headers ("path: /x", ...), `extra` curl arguments.
    CurlReply proxy(int cameraPort, const std::vector<std::string>& target, std::vector<std::string> extra = {},
                    const std::string& query = "") const {
        // The address and port come first in each request. Tests that must leave them out or spoil
        // them use proxyRaw() instead.
        std::vector<std::string> arguments = {"-H", "x-target-camera-ip: 127.0.0.1", "-H",
                                              "x-target-camera-port: " + std::to_string(cameraPort)};
        // "path: /x" becomes the header "x-target-camera-path: /x".
        for (const std::string& header : target)
            arguments.insert(arguments.end(), {"-H", "x-target-camera-" + header});
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // The query goes on the proxy's own URL and not into the path header, because the proxy
        // passes the query it was asked with on to the camera.
        arguments.push_back("http://127.0.0.1:" + std::to_string(port) + "/proxy.cgi" + query);
        return curlRequest(arguments);
    }
    // Sends exactly the headers given, for requests whose target is incomplete or wrong.
    CurlReply proxyRaw(const std::vector<std::string>& arguments) const {
        std::vector<std::string> all = arguments;
        all.push_back("http://127.0.0.1:" + std::to_string(port) + "/proxy.cgi");
        return curlRequest(all);
    }

    // 204800 bytes: twice the 100 KiB limit set in AnswerPastTheLimitIsAClearError.
    const std::string page = randomBytes(200 * 1024);
    const std::string text = textContent(4000);
    // A lambda called on the spot, since the options need a field set before the member is
    // constructed from them.
    NginxServer nginx{[] {
        NginxServer::Options options;
        options.serverConfig = kCameraLocations;
        return options;
    }()};
    // Read from `nginx`, so it has to stay declared after it: members are initialised in the order
    // of their declaration.
    const int nginxPort = portOf(nginx.url(""));
    std::unique_ptr<HttpServer> server;
    int port = 0;
    bool started = false;
};

// The answer as a browser would see it directly, and through the proxy.
TEST_F(CameraProxy, BodiesAreThoseOfADirectFetch) {
    struct Case {
        std::string path;        // through the proxy
        std::string directPath;  // fetched directly (where a redirect ends)
        std::vector<std::string> headers;
        std::string directTransferEncoding;
        std::string contentEncoding;
        int status;
    };
    // The gzip file is asked for twice. With Accept-Encoding nginx compresses while it sends, so
    // it knows no length and uses chunks; without it the file goes out plain with its length. The
    // range of bytes 100 to 2099 is 2000 bytes with status 206. For /moved the proxy follows the
    // redirect itself, so its answer is compared with a direct fetch of the file it leads to.
    const std::vector<Case> cases = {
        {"/files/page.bin", "/files/page.bin", {}, "", "", 200},
        {"/chunked/page.txt", "/chunked/page.txt", {}, "chunked", "", 200},
        {"/gzip/page.txt", "/gzip/page.txt", {"Accept-Encoding: gzip"}, "chunked", "gzip", 200},
        {"/gzip/page.txt", "/gzip/page.txt", {}, "", "", 200},
        {"/files/page.bin", "/files/page.bin", {"Range: bytes=100-2099"}, "", "", 206},
        {"/moved", "/files/page.bin", {"Accept: application/octet-stream"}, "", "", 200},
    };
    for (const Case& c : cases) {
        // The first header is part of the trace because two cases share the path /gzip/page.txt.
        SCOPED_TRACE(c.path + (c.headers.empty() ? "" : " " + c.headers[0]));
        std::vector<std::string> headerArguments;
        for (const std::string& header : c.headers)
            headerArguments.insert(headerArguments.end(), {"-H", header});
        // Both requests carry the same client headers, so a difference between the answers comes
        // from the proxy.
        std::vector<std::string> directArguments = headerArguments;
        directArguments.push_back(nginx.url(c.directPath));
        const CurlReply direct = curlRequest(directArguments);
        const CurlReply proxied = proxy(nginxPort, {"path: " + c.path}, headerArguments);
        // curl's exit status is checked first: a body cut short of its announced length fails here
        // and not as a puzzling difference further down.
        ASSERT_EQ(direct.exitStatus, 0) << direct.error;
        ASSERT_EQ(proxied.exitStatus, 0) << proxied.error;
        EXPECT_EQ(direct.httpStatus, c.status);
        EXPECT_EQ(proxied.httpStatus, c.status);
        EXPECT_EQ(direct.header("Transfer-Encoding"), c.directTransferEncoding);
        // curl is not told to decode here, so for the gzip case the bodies compared below are the
        // compressed bytes, passed on untouched.
        EXPECT_EQ(proxied.header("Content-Encoding"), c.contentEncoding);
        EXPECT_EQ(direct.header("Content-Encoding"), c.contentEncoding);
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not some 200 KB
        // of binary data.
        EXPECT_TRUE(proxied.body == direct.body) << proxied.body.size() << " bytes against " << direct.body.size();
        // Two empty bodies would be equal too.
        EXPECT_FALSE(proxied.body.empty());
        // Framed once, by the proxy's own server.
        EXPECT_FALSE(proxied.hasHeader("Transfer-Encoding"));
        EXPECT_EQ(proxied.header("Content-Length"), std::to_string(proxied.body.size()));
        // A header missing on both sides compares as equal, as Content-Range does for the full
        // answers. For the range it is "bytes 100-2099/204800" on both.
        for (const char* name : {"Content-Type", "ETag", "Last-Modified", "Content-Range"})
            EXPECT_EQ(proxied.header(name), direct.header(name)) << name;
        EXPECT_EQ(proxied.header("Cache-Control"), "no-store, max-age=0");
        // Only the final answer's headers.
        EXPECT_FALSE(proxied.hasHeader("Location"));
        // The redirect of /moved sets X-Hop and Set-Cookie, the file it leads to does not: finding
        // one here would mean that headers of an earlier answer were mixed into the last.
        EXPECT_FALSE(proxied.hasHeader("X-Hop"));
        EXPECT_FALSE(proxied.hasHeader("Set-Cookie"));
    }
    // A browser undoes the encoding once and has the file.
    const CurlReply decoded = proxy(nginxPort, {"path: /gzip/page.txt"}, {"--compressed"});
    // curl leaves the header as received but decodes the body once. Had the proxy compressed the
    // answer again, one decoding would not give back the text.
    EXPECT_EQ(decoded.header("Content-Encoding"), "gzip");
    EXPECT_TRUE(decoded.body == text);
}

TEST_F(CameraProxy, ValidatorsAndNotModifiedPassThrough) {
    // The first answer supplies the validators for the two conditional requests that follow.
    const CurlReply first = proxy(nginxPort, {"path: /files/page.bin"});
    ASSERT_EQ(first.httpStatus, 200);
    const std::string etag = first.header("ETag");
    ASSERT_FALSE(etag.empty());
    const CurlReply again = proxy(nginxPort, {"path: /files/page.bin"}, {"-H", "If-None-Match: " + etag});
    EXPECT_EQ(again.httpStatus, 304);
    EXPECT_EQ(again.header("ETag"), etag);
    // A 304 carries no body; the client goes on with its own copy.
    EXPECT_EQ(again.body, "");
    const CurlReply since =
        proxy(nginxPort, {"path: /files/page.bin"}, {"-H", "If-Modified-Since: " + first.header("Last-Modified")});
    EXPECT_EQ(since.httpStatus, 304);
    // The proxy neither answers from the client's cache nor asks with a validator of its own.
    const CurlReply plain = proxy(nginxPort, {"path: /files/page.bin"});
    EXPECT_EQ(plain.httpStatus, 200);
    EXPECT_TRUE(plain.body == page);
    // nginx writes a double quote in a logged value as \x22.
    const std::string loggedEtag = Utils::replaceAll(etag, "\"", "\\x22");
    // The whole log is compared, one line per request in the order sent. The first quoted value is
    // the If-None-Match that reached nginx, present for the second request alone. An extra request
    // by the proxy, or a validator it added to the last one, would show as a difference.
    const std::string expected = "GET /files/page.bin 200 \"-\" \"-\"\n"
                                 "GET /files/page.bin 304 \"" +
                                 loggedEtag +
                                 "\" \"-\"\n"
                                 "GET /files/page.bin 304 \"-\" \"-\"\n"
                                 "GET /files/page.bin 200 \"-\" \"-\"\n";
    // nginx writes the line once it has answered.
    waitFor([&] { return nginx.accessLog().size() >= expected.size(); }, std::chrono::seconds(20));
    // The wait above is for the size alone and also ends when the log is longer than expected, or
    // when its time is over; this comparison decides.
    EXPECT_EQ(nginx.accessLog(), expected);
}

TEST_F(CameraProxy, MethodQueryBodyAndEndToEndHeadersAreForwarded) {
    PythonHttpServer camera;
    ASSERT_TRUE(camera.started()) << camera.standardError();
    const int cameraPort = portOf(camera.url(""));
    // Chosen to break if the proxy took the query apart and rebuilt it: the names are out of
    // order, `a` comes twice, `flag` has no value, the escape is in lower case, and a space is
    // written both as + and as %20. It has to arrive character for character.
    const std::string query = "?b=2&a=%2f&a=1&flag&sp=x+y%20z";
    struct Case {
        std::string method;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"GET", ""}, {"POST", "x=1&y=%20"}, {"PUT", "{\"k\": 1}"}, {"DELETE", ""}, {"PATCH", "patch\r\nbody"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Accept and Accept-Language are to be passed on. The cookie, the authorization and
        // X-Other belong to the client's dealings with the proxy and must not reach the camera, as
        // checked below.
        std::vector<std::string> extra = {"-X", c.method, "-H", "Accept: text/x-test", "-H", "Accept-Language: de",
                                          "-H", "Cookie: session=1", "-H", "Authorization: Bearer client-token",
                                          "-H", "X-Other: 1"};
        // curl would add a form Content-Type of its own to a body; the one given here replaces it,
        // so the value seen at the camera is known to be the client's.
        if (!c.body.empty())
            extra.insert(extra.end(), {"--data-binary", c.body, "-H", "Content-Type: text/x-body"});
        const CurlReply reply = proxy(cameraPort, {"path: /echo/q"}, extra, query);
        ASSERT_EQ(reply.httpStatus, 200) << reply.body;
        rapidjson::Document echo;
        echo.Parse(reply.body.c_str());
        ASSERT_TRUE(echo.IsObject()) << reply.body;
        EXPECT_EQ(std::string(echo["method"].GetString()), c.method);
        EXPECT_EQ(std::string(echo["path"].GetString()), "/echo/q" + query);
        EXPECT_EQ(std::string(echo["body"].GetString()), c.body);
        // The names are put in lower case because HTTP does not tell their cases apart and the
        // look-ups below need one spelling.
        std::map<std::string, std::string> headers;
        for (const auto& pair : echo["headers"].GetArray())
            headers[Utils::toLower(pair[0].GetString())] = pair[1].GetString();
        EXPECT_EQ(headers["accept"], "text/x-test");
        EXPECT_EQ(headers["accept-language"], "de");
        // The camera has to see its own address as the host, not the one the client used for the
        // proxy.
        EXPECT_EQ(headers["host"], "127.0.0.1:" + std::to_string(cameraPort));
        // Counted before the map is read with [], which would insert a missing name and make the
        // count 1.
        EXPECT_EQ(headers.count("content-type"), c.body.empty() ? 0u : 1u);
        if (!c.body.empty()) {
            EXPECT_EQ(headers["content-type"], "text/x-body");
        }
        // Besides the client's private headers, this covers the ones that steer the proxy, and
        // Expect and If-None-Match, which the client did not send and the proxy must not add.
        for (const char* name : {"cookie", "authorization", "x-other", "expect", "if-none-match",
                                 "x-target-camera-ip", "x-target-camera-port", "x-target-camera-path"})
            EXPECT_EQ(headers.count(name), 0u) << name;
    }
    // A form body stays the body: its fields do not join the query.
    const CurlReply form = proxy(cameraPort, {"path: /echo/form"}, {"--data-binary", "x=1&y=%20"}, "?q=1");
    rapidjson::Document echo;
    echo.Parse(form.body.c_str());
    ASSERT_TRUE(echo.IsObject()) << form.body;
    // curl labels this body as a form. A server that merges form fields into the request's
    // parameters could turn them into "?q=1&x=1&y=..."; the path shows that just the client's own
    // query went on.
    EXPECT_EQ(std::string(echo["path"].GetString()), "/echo/form?q=1");
    EXPECT_EQ(std::string(echo["body"].GetString()), "x=1&y=%20");
    // HEAD: the header of the answer, no body.
    const CurlReply head = proxy(cameraPort, {"path: /echo/head"}, {"-I"});
    EXPECT_EQ(head.httpStatus, 200);
    EXPECT_EQ(head.header("Content-Type"), "application/json");
    EXPECT_EQ(head.body, "");
}

TEST_F(CameraProxy, DigestCredentialsReachTheCameraAndAreNeverLogged) {
    // The characters @, : and / have a meaning in a URL, so a user name put into one unescaped
    // would be cut in the wrong place.
    const std::string user = "op@r:/1";
    // "%41" is there to catch a decoding too many: it would turn into "A" and the Digest answer
    // would no longer match.
    const std::string password = "p@ss:w/rd%41?";
    PythonHttpServer camera(user, password);
    ASSERT_TRUE(camera.started()) << camera.standardError();
    const int cameraPort = portOf(camera.url(""));
    // At the most talkative level and on the console, so that the capture below sees as much of
    // the log as possible.
    Logger::setConsoleOutput(true);
    Logger::setLevel(Logger::Trace);
    StdoutCapture capture;
    struct Case {
        std::vector<std::string> target;
        int status;
        std::string body;
    };
    // The good answer repeats the posted body. With Digest the camera first replies with a
    // challenge, so this also shows that the body is there in the request that carries the
    // credentials. In the other cases the camera's own 400 and its text come through unchanged.
    const std::vector<Case> cases = {
        {{"user: " + user, "pass: " + password}, 200, "digest ok posted"},
        {{"user: " + user, "pass: wrong"}, 400, "digest required"},
        // A user without a password is no credentials.
        {{"user: " + user}, 400, "digest required"},
        {{}, 400, "digest required"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> target = c.target;
        target.push_back("path: /digest/area");
        const CurlReply reply = proxy(cameraPort, target, {"--data-binary", "posted"});
        EXPECT_EQ(reply.httpStatus, c.status) << reply.body;
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("Cache-Control"), "no-store, max-age=0");
    }
    const std::string logged = capture.text();
    // The logger's settings are shared by the whole process, so they are put back for the tests
    // that run after this one.
    Logger::setLevel(Logger::Info);
    Logger::setConsoleOutput(false);
    // Without a line about the proxied request in the log, finding no password in it would prove
    // nothing.
    EXPECT_NE(logged.find("Http proxy POST"), std::string::npos) << logged;
    // Looks for the password as given, in its URL form, and for a piece of each, so that a
    // password cut or escaped in part is found too.
    for (const std::string& secret : {password, Http::urlEscape(password), std::string("p@ss"), std::string("w%2Frd")})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in " << logged;
}

TEST_F(CameraProxy, EdgeCases) {
    HttpServer::Services services;
    // A scanner that already knows one camera by its mDNS name, so the name cases do not depend on
    // a camera in the network.
    services.networkScanner = discoveryFinding("kestrova-proxy-cam._axis-video._tcp.local;127.0.0.1;80");
    startServer({}, services);
    // startServer() cannot end this test when it fails, so the port is checked again here.
    ASSERT_NE(port, 0);
    // The name must be known before the first request, or the mDNS cases would get the 400 of an
    // unknown name.
    ASSERT_EQ(services.networkScanner->getIp("kestrova-proxy-cam"), "127.0.0.1");
    // From here on `port` is this header text and hides the fixture's number; proxyRaw() still
    // uses the number.
    const std::string port = "port: " + std::to_string(nginxPort);
    // Nothing is expected to listen on a port just found free, so the connection is refused.
    const std::string closedPort = "port: " + std::to_string(findFreeTcpPort());
    const std::string protocolError = R"({"message": "Http API: target_camera_protocol must be http or https"})";
    const std::string invalidError =
        R"({"message": "Http API: invalid target_camera_ip, target_camera_port or target_camera_path"})";
    struct Case {
        std::string name;
        std::vector<std::string> headers; // the whole set of x-target-camera- headers
        int status;
        std::string body; // "=page" for the served file
        bool reachesCamera;
    };
    // An mDNS name wins over the address: an unknown one is an error even beside a good address,
    // and a known one, in whatever case, replaces an address that leads to no camera. In a URL,
    // "80@" in front of another host would turn the camera's address and port into user
    // information and send the request to that host, so such a port or path is refused before a
    // connection is made. The redirects do reach nginx once; the proxy then declines to follow
    // them to another protocol.
    const std::vector<Case> cases = {
        {"ip and port only", {"ip: 127.0.0.1", port}, 200, "index", true},
        {"no port", {"ip: 127.0.0.1", "path: /files/page.bin"}, 400, kMissingTarget, false},
        {"no ip", {port, "path: /files/page.bin"}, 400, kMissingTarget, false},
        {"unknown mDNS name beside an ip", {"ip: 127.0.0.1", "mdns: no-such-camera", port, "path: /files/page.bin"},
         400, kMissingTarget, false},
        {"mDNS name over the ip", {"ip: 192.0.2.1", "mdns: KESTROVA-PROXY-CAM", port, "path: /files/page.bin"}, 200,
         "=page", true},
        {"upper-case http", {"protocol: HTTP", "ip: 127.0.0.1", port, "path: /files/page.bin"}, 200, "=page", true},
        {"ftp", {"protocol: ftp", "ip: 127.0.0.1", port, "path: /files/page.bin"}, 400, protocolError, false},
        {"file", {"protocol: file", "ip: 127.0.0.1", port, "path: /etc/passwd"}, 400, protocolError, false},
        {"gopher", {"protocol: gopher", "ip: 127.0.0.1", port}, 400, protocolError, false},
        {"port reaching into the host", {"ip: 127.0.0.1", "port: 80@192.0.2.1", "path: /x"}, 400, invalidError, false},
        {"path reaching into the host", {"ip: 127.0.0.1", port, "path: @192.0.2.1/x"}, 400, invalidError, false},
        {"host with a path", {"ip: 192.0.2.1/x?", port}, 400, invalidError, false},
        {"redirect to ftp", {"ip: 127.0.0.1", port, "path: /to-ftp"}, 500, "", true},
        {"redirect to file", {"ip: 127.0.0.1", port, "path: /to-file"}, 500, "", true},
        {"redirect to gopher", {"ip: 127.0.0.1", port, "path: /to-gopher"}, 500, "", true},
        {"unreachable camera", {"ip: 127.0.0.1", closedPort, "path: /files/page.bin"}, 500, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments;
        for (const std::string& header : c.headers)
            arguments.insert(arguments.end(), {"-H", "x-target-camera-" + header});
        // The log grows from case to case, so each case is judged by the lines it adds.
        const size_t requestsBefore = lineCount(nginx.accessLog());
        const CurlReply reply = proxyRaw(arguments);
        ASSERT_EQ(reply.exitStatus, 0) << reply.error;
        EXPECT_EQ(reply.httpStatus, c.status);
        // "=page" stands for the 200 KB file, which would not fit in the table.
        if (c.body == "=page") {
            EXPECT_TRUE(reply.body == page);
        } else {
            EXPECT_EQ(reply.body, c.body);
        }
        if (c.status == 500) {
            // No header of a partial answer, only the proxy's own.
            EXPECT_EQ(reply.header("Cache-Control"), "no-store, max-age=0");
            // Location and Server come from nginx: in the redirect cases nginx did answer, and
            // nothing of that answer may be left in the proxy's error.
            EXPECT_FALSE(reply.hasHeader("Location"));
            EXPECT_FALSE(reply.hasHeader("Server"));
        }
        // nginx writes the line once it has answered.
        if (c.reachesCamera)
            waitFor([&] { return lineCount(nginx.accessLog()) > requestsBefore; }, std::chrono::seconds(20));
        // Exactly one line also rules out that the proxy tried the camera a second time.
        EXPECT_EQ(lineCount(nginx.accessLog()) - requestsBefore, c.reachesCamera ? 1u : 0u);
    }
}

TEST_F(CameraProxy, CameraCacheControlIsReplaced) {
    const CurlReply reply = proxy(nginxPort, {"path: /cached/page.txt"});
    EXPECT_EQ(reply.httpStatus, 200);
    EXPECT_EQ(reply.body, "cached");
    EXPECT_EQ(reply.header("X-Camera"), "yes");
    // The camera's own header, matched by its exact name, gives way; one
    // written in lower case passes beside the proxy's.
    EXPECT_EQ(reply.headers.find("Cache-Control: max-age=3600"), std::string::npos) << reply.headers;
    // Searched in the raw text, since two headers differ here just in the case of their names. The
    // line break in front ties the match to the start of a header line.
    EXPECT_NE(reply.headers.find("\r\nCache-Control: no-store, max-age=0"), std::string::npos) << reply.headers;
    EXPECT_NE(reply.headers.find("\r\ncache-control: public"), std::string::npos) << reply.headers;
}

TEST_F(CameraProxy, AnswerPastTheLimitIsAClearError) {
    // Limits are handed over when the server is built, so a new limit means a new server.
    const auto limitAnswersTo = [&](size_t bytes) {
        HttpServer::Limits limits;
        limits.maxProxyAnswerBytes = bytes;
        startServer(limits);
    };
    // 102400 bytes. The page announces 204800 and can be turned down by its header; the chunked
    // text announces nothing and goes past the limit on its way to 150890 bytes.
    limitAnswersTo(100 * 1024);
    const std::string error = R"({"message": "Http API: camera answer larger than 102400 bytes"})";
    // Announced by its length, and found while the chunks arrive.
    for (const std::string path : {"/files/page.bin", "/chunked/page.txt"}) {
        SCOPED_TRACE(path);
        const CurlReply reply = proxy(nginxPort, {"path: " + path});
        // 502 sets this apart from the 500 that the tests get for a camera that cannot be reached
        // or does not answer.
        EXPECT_EQ(reply.httpStatus, 502);
        EXPECT_EQ(reply.body, error);
    }
    // A body of exactly the limit still passes: the bound is inclusive.
    limitAnswersTo(page.size());
    const CurlReply fits = proxy(nginxPort, {"path: /files/page.bin"});
    EXPECT_EQ(fits.httpStatus, 200);
    EXPECT_TRUE(fits.body == page);
    // A HEAD takes no body, whatever length it announces.
    limitAnswersTo(1024);
    // The page's length is 200 times this limit, so a check of the announced length alone would
    // wrongly refuse the HEAD.
    const CurlReply head = proxy(nginxPort, {"path: /files/page.bin"}, {"-I"});
    EXPECT_EQ(head.httpStatus, 200);
    EXPECT_EQ(head.header("ETag"), fits.header("ETag"));
    EXPECT_EQ(head.body, "");
}

// The test process's resident memory in KiB.
long residentKib() {
    // The line looks like "VmRSS:     12345 kB": atol() skips the blanks after the six characters
    // of the name and stops at the unit. The server runs in this process and is counted; nginx and
    // the curl clients are processes of their own and are not.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Large answers from a chunked upstream, eight at once, under and past the
// cap: what the proxy holds stays bounded, and is given back afterwards.
TEST_F(CameraProxy, LargeAnswersAtOnceHoldBoundedMemoryAndGiveItBack) {
    using namespace std::chrono_literals;
    if (kSanitizedBuild)
        GTEST_SKIP() << "the sanitizer's allocator keeps freed memory: resident size tells nothing here";
    // Written in blocks of 1 MiB so that the test does not itself hold the file in the memory it
    // is about to measure. The text has no MARK in it, so the answer is as long as the file.
    const auto writeLarge = [&](const std::string& path, size_t mebibytes) {
        std::ofstream file(nginx.root() + path, std::ios::binary);
        const std::string block(1024 * 1024, 'b');
        for (size_t i = 0; i < mebibytes; ++i)
            file.write(block.data(), static_cast<std::streamsize>(block.size()));
    };
    writeLarge("/chunked/large.bin", 200);
    writeLarge("/chunked/fits.bin", 40);
    const long before = residentKib();
    std::atomic<long> peak{before};
    std::atomic<bool> sampling{true};
    // The sampler is the one thread that writes `peak`, so reading it and then storing the larger
    // value loses nothing.
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), residentKib());
            std::this_thread::sleep_for(2ms);
        }
    });
    // 200 MiB is past the server's default limit and ends in a 502, whose size does not matter,
    // hence the bare prefix. 40 MiB fits and arrives whole: 40 x 1048576 = 41943040 bytes.
    for (const auto& [path, expected] : std::vector<std::pair<std::string, std::string>>{
             {"/chunked/large.bin", "502 "}, {"/chunked/fits.bin", "200 41943040"}}) {
        SCOPED_TRACE(path);
        // The eight clients are started before the first is waited for, so their requests overlap.
        std::vector<std::unique_ptr<ChildProcess>> clients;
        for (int i = 0; i < 8; ++i) {
            clients.push_back(std::make_unique<ChildProcess>());
            ASSERT_TRUE(clients.back()->start(
                {"/usr/bin/curl", "-sS", "-m", "120", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-H",
                 "x-target-camera-ip: 127.0.0.1", "-H", "x-target-camera-port: " + std::to_string(nginxPort), "-H",
                 "x-target-camera-path: " + path, "http://127.0.0.1:" + std::to_string(port) + "/proxy.cgi"}));
        }
        for (auto& client : clients) {
            ASSERT_TRUE(client->waitForExit(180s));
            const std::string result = client->standardOutput();
            // A request that found no slot in time is told so.
            if (result.rfind("503 ", 0) != 0) {
                EXPECT_EQ(result.substr(0, expected.size()), expected) << result;
            }
        }
    }
    sampling = false;
    sampler.join();
    // Two answers in flight at the cap each, and their growth: far below
    // eight answers' worth.
    EXPECT_LT(peak - before, 320 * 1024) << "peak " << peak / 1024 << " MiB, before " << before / 1024 << " MiB";
    // Polled, because memory may be given back some time after the last client has its answer. The
    // figures are in KiB: 24 x 1024 is 24 MiB.
    EXPECT_TRUE(waitFor([&] { return residentKib() - before < 24 * 1024; }, 30s))
        << "now " << residentKib() / 1024 << " MiB, before " << before / 1024 << " MiB";
}

// Each request of a kept-alive connection, and each of several connections at
// once, goes on with its own query, and one without a query with none.
TEST_F(CameraProxy, QueriesStayWithTheirRequests) {
    PythonHttpServer camera;
    ASSERT_TRUE(camera.started()) << camera.standardError();
    const std::string target = "x-target-camera-port: " + std::to_string(portOf(camera.url("")));
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(port) + "/proxy.cgi";
    // curl writes the echoed answers one behind the other, which is not one JSON document, so the
    // paths are picked out as text: the search pattern is 9 characters long, and the path runs
    // from there to the next quote.
    auto echoedPaths = [](const std::string& output) {
        std::vector<std::string> paths;
        for (size_t at = output.find("\"path\": \""); at != std::string::npos;
             at = output.find("\"path\": \"", at + 1)) {
            const size_t start = at + 9;
            paths.push_back(output.substr(start, output.find('"', start) - start));
        }
        return paths;
    };
    // One curl, one connection, three requests in turn.
    const ProcessResult kept = runProcess({"/usr/bin/curl", "-sS", "-H", "x-target-camera-ip: 127.0.0.1", "-H",
                                           target, "-H", "x-target-camera-path: /echo/k", proxyUrl + "?n=1&x=%41",
                                           proxyUrl, proxyUrl + "?n=3"},
                                          std::chrono::seconds(60));
    // The request without a query stands between two that have one, so a query left over from the
    // request before it would show. "%41" has to stay as written.
    EXPECT_EQ(echoedPaths(kept.standardOutput),
              (std::vector<std::string>{"/echo/k?n=1&x=%41", "/echo/k", "/echo/k?n=3"}))
        << kept.standardOutput << kept.standardError;

    constexpr int kClients = 8;
    // Sized in advance so that each thread writes an element of its own and no lock is needed; the
    // results are read after the threads are joined.
    std::vector<std::string> outputs(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // The index is captured by value, as the loop changes it while the threads run.
        clients.emplace_back([&, i] {
            const std::string query = "?client=" + std::to_string(i);
            outputs[i] = runProcess({"/usr/bin/curl", "-sS", "-H", "x-target-camera-ip: 127.0.0.1", "-H", target,
                                     "-H", "x-target-camera-path: /echo/c", proxyUrl + query, proxyUrl + query},
                                    std::chrono::seconds(60))
                             .standardOutput;
        });
    }
    for (std::thread& client : clients)
        client.join();
    for (int i = 0; i < kClients; ++i) {
        const std::string expected = "/echo/c?client=" + std::to_string(i);
        // Both requests of a client carry that client's number, so a query that strayed from
        // another connection would show as a different one.
        EXPECT_EQ(echoedPaths(outputs[i]), (std::vector<std::string>{expected, expected})) << outputs[i];
    }
}

// A camera that takes the request and never answers holds the client no
// longer than the proxy's 10 seconds.
TEST_F(CameraProxy, SilentCameraEndsInAnErrorAfterTheTimeout) {
    PythonHttpServer camera;
    ASSERT_TRUE(camera.started()) << camera.standardError();
    const auto start = std::chrono::steady_clock::now();
    const CurlReply reply = proxy(portOf(camera.url("")), {"path: /hang"});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.httpStatus, 500);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store, max-age=0");
    // The lower bound shows that the time-out ended the request and not an early failure; it lies
    // a second under the 10 to allow for inexact timing. The upper bound leaves room for a busy
    // machine.
    EXPECT_GE(elapsed, std::chrono::seconds(9));
    EXPECT_LT(elapsed, std::chrono::seconds(28));
}


// The time runs from the start of curl to its end and so includes the wait for a turn at the
// proxy.
struct TimedReply {
    CurlReply reply;
    double seconds = 0;
};

// Requests through the proxy to `cameraPort` at once, each on its own curl.
std::vector<std::future<TimedReply>> proxiedAtOnce(int proxyPort, int cameraPort, int count) {
    // With std::launch::async each request runs in a thread of its own right away; otherwise it
    // might not start before get(), and they would go one after another. The arguments are copied
    // because the threads outlive this call. The future's destructor waits for its request, so
    // none runs on after the test.
    std::vector<std::future<TimedReply>> replies;
    for (int i = 0; i < count; ++i)
        replies.push_back(std::async(std::launch::async, [=] {
            const auto start = std::chrono::steady_clock::now();
            TimedReply timed;
            timed.reply = curlRequest({"-H", "x-target-camera-ip: 127.0.0.1", "-H",
                                       "x-target-camera-port: " + std::to_string(cameraPort),
                                       "http://127.0.0.1:" + std::to_string(proxyPort) + "/proxy.cgi"});
            timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return timed;
        }));
    return replies;
}

// Six requests at once for one camera: it never holds more than two of the
// proxy's connections, and every request is answered in turn.
TEST_F(CameraProxy, SixRequestsAtOnceOpenTwoConnectionsToTheCamera) {
    // The delay keeps the connections open long enough to overlap. Six requests, two at a time,
    // take about three rounds of one second, well within the time-out.
    CountingCamera camera(std::chrono::milliseconds(1000));
    ASSERT_NE(camera.port(), 0);
    for (auto& request : proxiedAtOnce(port, camera.port(), 6)) {
        const TimedReply timed = request.get();
        EXPECT_EQ(timed.reply.httpStatus, 200) << timed.reply.error;
        EXPECT_EQ(timed.reply.body, "ok");
    }
    std::printf("connections open at once at the camera: %d of %d\n", camera.mostOpenAtOnce(), camera.accepted());
    // One connection for each request: none was dropped or tried twice.
    EXPECT_EQ(camera.accepted(), 6);
    // Exactly two, not at most two: the proxy also has to make use of both turns.
    EXPECT_EQ(camera.mostOpenAtOnce(), 2);
}

// A deaf camera (it takes the connection and the request, and never
// answers) holds only its own turns: a request for another camera sent
// while the deaf one holds both of its turns is answered at once, and the
// deaf camera's requests end at their time-out.
TEST_F(CameraProxy, ADeafCameraNeverDelaysAnotherCamerasRequests) {
    CountingCamera deaf(std::nullopt);
    CountingCamera prompt(std::chrono::milliseconds(0));
    ASSERT_NE(deaf.port(), 0);
    ASSERT_NE(prompt.port(), 0);
    auto deafReplies = proxiedAtOnce(port, deaf.port(), 2);
    // The other request may go out just when both turns of the deaf camera are taken; sent
    // earlier, it would prove nothing.
    ASSERT_TRUE(waitFor([&] { return deaf.openNow() == 2; }, std::chrono::seconds(5)));
    const auto start = std::chrono::steady_clock::now();
    const CurlReply other = proxy(prompt.port(), {});
    const double otherSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("the other camera's answer while the deaf one holds its turns: %.2f s\n", otherSeconds);
    EXPECT_EQ(other.httpStatus, 200) << other.error;
    EXPECT_EQ(other.body, "ok");
    // Had it waited behind the deaf camera, it would have taken until the 10 s time-out.
    EXPECT_LT(otherSeconds, 2.0);
    for (auto& request : deafReplies) {
        const TimedReply timed = request.get();
        EXPECT_EQ(timed.reply.httpStatus, 500);
        EXPECT_GE(timed.seconds, 9.0);
        EXPECT_LT(timed.seconds, 15.0);
    }
}

// A request whose turn comes 6 s into its wait still has the whole time-out
// (10 s) for its transfer: the camera's answer 6 s later goes through.
TEST_F(CameraProxy, ARequestWhoseTurnComesLateKeepsItsWholeTransferTime) {
    // Three requests and two turns: two are answered after about 6 s, then the third gets its turn
    // and is answered at about 12 s. Were its 10 s counted from its arrival, it would end in an
    // error at 10 s.
    CountingCamera camera(std::chrono::milliseconds(6000));
    ASSERT_NE(camera.port(), 0);
    std::vector<double> seconds;
    for (auto& request : proxiedAtOnce(port, camera.port(), 3)) {
        const TimedReply timed = request.get();
        EXPECT_EQ(timed.reply.httpStatus, 200) << timed.reply.error;
        EXPECT_EQ(timed.reply.body, "ok");
        seconds.push_back(timed.seconds);
    }
    // Which of the three has to wait is not fixed, so the times are sorted and the late one comes
    // last.
    std::sort(seconds.begin(), seconds.end());
    std::printf("answers after %.2f, %.2f and %.2f s\n", seconds[0], seconds[1], seconds[2]);
    // The last waited for its turn: it took two of the camera's answers.
    EXPECT_GE(seconds[2], 11.0);
    EXPECT_EQ(camera.mostOpenAtOnce(), 2);
}

} // namespace
