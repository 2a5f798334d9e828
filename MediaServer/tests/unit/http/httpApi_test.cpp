#include "http/apiJson.h"
#include "http/httpApi.h"
#include "http/lingeringCloser.h"
#include "utils/base64.h"
#include "serverContext.h"
#include "utils/stringUtils.h"
#include "utils/threadPool.h"
#include "utils/url.h"
#include "websocket/wsNotificationManager.h"

#include "testSupport/peerProcess.h"
#include "testSupport/loopbackClient.h"
#include "testSupport/tempDir.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/uploadClient.h"
#include "testSupport/apiEnvelope.h"

#include <gtest/gtest.h>

#include <event2/http.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

struct CurlReply {
    bool completed = false; // curl got an HTTP reply
    int status = 0;
    std::string headers;
    std::string body;
};

// Routes of a test table: they show how a handler uses the body helpers.
void echoHandler(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    if (!HttpApi::readJsonBody(request, document))
        return;
    std::string name;
    int32_t count = 0;
    if (!getJsonString(document, "name", name) || !getJsonInt(document, "count", count)) {
        HttpApi::sendResponse(request, ApiResponse(400, HttpApi::invalidBodyText));
        return;
    }
    bool flag = false; // optional: another type counts as absent
    getJsonBool(document, "flag", flag);
    HttpApi::sendResponse(request, ApiResponse(200,
                                               "{\"name_length\":" + std::to_string(name.size()) +
                                                   ",\"count\":" + std::to_string(count) +
                                                   ",\"flag\":" + (flag ? "true" : "false") + "}",
                                               true));
}

void conflictHandler(evhttp_request* request, HttpApi&) {
    HttpApi::sendResponse(request, ApiResponse(409, "Stream name already exists"));
}

void switchingHandler(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    if (HttpApi::readJsonBody(request, document))
        HttpApi::sendResponse(request, ApiResponse(200, "OK"));
}

void throwingHandler(evhttp_request*, HttpApi&) {
    THROW_RUNTIME_ERROR("Cannot do that");
}

const HttpApi::Route testRoutes[] = {
    {"/api/version", &HttpApi::version, HttpApi::RouteOpen},
    {"/api/test/echo", &echoHandler, HttpApi::RouteAuthorized},
    {"/api/test/conflict", &conflictHandler, HttpApi::RouteAuthorized},
    {"/api/test/switching", &switchingHandler, HttpApi::RouteStreamSwitching},
    {"/api/test/throw", &throwingHandler, HttpApi::RouteAuthorized},
};

std::string chunk(size_t size) {
    char length[32];
    std::snprintf(length, sizeof(length), "%zx\r\n", size);
    return length + std::string(size, 'c') + "\r\n";
}

// The closer's limits as a test sets them, restored after it.
class LingerLimits {
public:
    LingerLimits(timeval time, size_t bytes) {
        LingeringCloser::timeLimit = time;
        LingeringCloser::byteLimit = bytes;
    }
    ~LingerLimits() {
        LingeringCloser::timeLimit = savedTime;
        LingeringCloser::byteLimit = savedBytes;
    }
    LingerLimits(const LingerLimits&) = delete;
    LingerLimits& operator=(const LingerLimits&) = delete;

private:
    timeval savedTime = LingeringCloser::timeLimit;
    size_t savedBytes = LingeringCloser::byteLimit;
};

class HttpApiTest : public testing::Test {
protected:
    void TearDown() override {
        api.reset();
        ServerContext::instance().config.stream_switching = savedSwitching;
        ServerContext::instance().threadPool.reset();
        ServerContext::instance().notificationManager.reset();
    }

    void start(const std::string& user = "kvr", const std::string& password = "kelo",
               std::span<const HttpApi::Route> routes = HttpApi::defaultRoutes()) {
        api = std::make_unique<HttpApi>("127.0.0.1", 0, user, password, routes);
        ASSERT_TRUE(api->init());
        port = api->getBoundPort();
        ASSERT_GT(port, 0);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // Runs curl against the API while the test's loop serves it.
    CurlReply curl(const std::string& path, std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-i", "--path-as-is", "--max-time", "20"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(url(path));
        ProcessResult result = runPeerProcess(loop, argv, std::chrono::seconds(30));
        EXPECT_TRUE(result.finished) << "curl did not finish for " << path;
        return parse(result.standardOutput);
    }

    CurlReply authorizedCurl(const std::string& path, std::vector<std::string> options = {}) {
        options.insert(options.begin(), {"-u", "kvr:kelo"});
        return curl(path, options);
    }

    CurlReply postBody(const std::string& path, const std::string& body, std::vector<std::string> options = {}) {
        std::string file = temp.writeFile("body" + std::to_string(bodyCounter++), body);
        options.insert(options.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + file});
        return authorizedCurl(path, options);
    }

    static CurlReply parse(std::string text) {
        CurlReply reply;
        // Interim "100 Continue" heads come first.
        while (text.rfind("HTTP/1.1 100", 0) == 0) {
            size_t end = text.find("\r\n\r\n");
            if (end == std::string::npos)
                return reply;
            text.erase(0, end + 4);
        }
        size_t end = text.find("\r\n\r\n");
        if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
            return reply;
        reply.completed = true;
        reply.status = std::stoi(text.substr(9, 3));
        reply.headers = text.substr(0, end + 2);
        reply.body = text.substr(end + 4);
        return reply;
    }

    static bool hasHeader(const CurlReply& reply, const std::string& line) {
        return reply.headers.find("\r\n" + line + "\r\n") != std::string::npos;
    }

    TestEventLoop loop;
    TempDir temp{"httpApi"};
    std::unique_ptr<HttpApi> api;
    int port = 0;
    int bodyCounter = 0;
    bool savedSwitching = ServerContext::instance().config.stream_switching;
};

TEST_F(HttpApiTest, InitReportsBadAddressAndBusyPort) {
    for (const char* host : {"localhost", "::1", "300.1.1.1", ""}) {
        HttpApi bad(host, 0, "", "");
        EXPECT_FALSE(bad.init()) << host;
    }
    HttpApi badPort("127.0.0.1", 70000, "", "");
    EXPECT_FALSE(badPort.init());

    start();
    HttpApi second("127.0.0.1", port, "", "");
    EXPECT_FALSE(second.init());
    EXPECT_EQ(second.getBoundPort(), 0);
}

TEST_F(HttpApiTest, SmallRoutesAnswerTheirEnvelopes) {
    start();
    CurlReply version = curl("/api/version");
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.body, apiEnvelope(200, "2.24.3"));
    EXPECT_TRUE(version.headers.rfind("HTTP/1.1 200 \r\n", 0) == 0) << version.headers;
    EXPECT_TRUE(hasHeader(version, "Content-Type: application/json; charset=UTF-8")) << version.headers;
    EXPECT_TRUE(hasHeader(version, "Access-Control-Allow-Headers: Authorization")) << version.headers;

    EXPECT_EQ(curl("/api/check").body, apiEnvelope(200, "OK"));
    EXPECT_EQ(curl("/api/status").body,
              "{\"status\": 200, \"message\": {\"recording_thread_pool\":{\"limiter_count\":0,\"queue_list\":[]}}}\n");

    // Methods are not checked per route, and these routes ignore any body.
    EXPECT_EQ(curl("/api/check", {"-X", "POST", "--data-binary", "{\"x\": 1}"}).body, apiEnvelope(200, "OK"));

    CurlReply preview = authorizedCurl("/api/preview/get_image", {"--data-binary", "{\"stream_name\": \"a\"}"});
    EXPECT_EQ(preview.status, 400);
    EXPECT_EQ(preview.body, apiEnvelope(400, "Feature is not enabled (compile without IMAGE_PREVIEW_DISABLED)"));
}

TEST_F(HttpApiTest, StatusReportsTheThreadPool) {
    ServerContext::instance().threadPool = std::make_shared<ThreadPool>(1, 0);
    start();
    CurlReply reply = curl("/api/status");
    ASSERT_EQ(reply.status, 200);
    rapidjson::Document document;
    ASSERT_TRUE(parseApiJsonObject(reply.body, document)) << reply.body;
    const rapidjson::Value* message = getJsonObject(document, "message");
    ASSERT_NE(message, nullptr) << reply.body;
    const rapidjson::Value* pool = getJsonObject(*message, "recording_thread_pool");
    ASSERT_NE(pool, nullptr) << reply.body;
    int64_t limiterCount = -1;
    EXPECT_TRUE(getJsonInt64(*pool, "limiter_count", limiterCount)) << reply.body;
    EXPECT_EQ(limiterCount, 0);
    EXPECT_NE(getJsonArray(*pool, "queue_list"), nullptr) << reply.body;
    // No blanks inside the pool's own text.
    EXPECT_NE(reply.body.find("{\"recording_thread_pool\":{\"limiter_count\":0,\"queue_list\":["), std::string::npos)
        << reply.body;
}

struct AuthorizationCase {
    std::string name;
    std::vector<std::string> options;
    int status;
    std::string message;
};

class HttpApiAuthorizationTest : public HttpApiTest, public testing::WithParamInterface<AuthorizationCase> {};

TEST_P(HttpApiAuthorizationTest, ChecksBasicCredentials) {
    start();
    const AuthorizationCase& c = GetParam();
    CurlReply reply = curl("/api/clear_all", c.options);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, apiEnvelope(c.status, c.message));
    EXPECT_FALSE(hasHeader(reply, "WWW-Authenticate")) << reply.headers;
    EXPECT_TRUE(hasHeader(reply, "Content-Type: application/json; charset=UTF-8")) << reply.headers;
}

const std::string goodCredentials = base64Encode(std::string("kvr:kelo"));

INSTANTIATE_TEST_SUITE_P(
    Headers, HttpApiAuthorizationTest,
    testing::Values(
        AuthorizationCase{"Right", {"-u", "kvr:kelo"}, 200, "OK"},
        AuthorizationCase{"Missing", {}, 401, "Unauthorized"},
        AuthorizationCase{"WrongPassword", {"-u", "kvr:kel"}, 401, "Unauthorized"},
        AuthorizationCase{"WrongUser", {"-u", "kv:kelo"}, 401, "Unauthorized"},
        AuthorizationCase{"EmptyValue", {"-H", "Authorization;"}, 401, "Unauthorized"},
        AuthorizationCase{"SchemeOnly", {"-H", "Authorization: Basic"}, 401, "Unauthorized"},
        AuthorizationCase{"LowerCaseScheme",
                          {"-H", "Authorization: basic " + goodCredentials},
                          401,
                          "Authorization method not supported"},
        AuthorizationCase{
            "Digest", {"-H", "Authorization: Digest username=\"kvr\""}, 401, "Authorization method not supported"},
        AuthorizationCase{
            "LowerCaseHeaderName", {"-H", "authorization: Basic " + goodCredentials}, 401, "Unauthorized"},
        AuthorizationCase{"TwoSpaces", {"-H", "Authorization: Basic  " + goodCredentials}, 401, "Unauthorized"},
        AuthorizationCase{
            "ExtraPiecesIgnored", {"-H", "Authorization: Basic " + goodCredentials + " extra"}, 200, "OK"},
        AuthorizationCase{
            "CredentialsPlusPadding", {"-H", "Authorization: Basic " + goodCredentials + "="}, 401, "Unauthorized"},
        AuthorizationCase{"PlainCredentials", {"-H", "Authorization: Basic kvr:kelo"}, 401, "Unauthorized"}),
    [](const testing::TestParamInfo<AuthorizationCase>& info) { return info.param.name; });

TEST_F(HttpApiTest, OpenRoutesNeedNoCredentialsOthersDo) {
    start();
    for (const char* path : {"/api/version", "/api/check", "/api/status"})
        EXPECT_EQ(curl(path).status, 200) << path;
    for (const char* path : {"/api/metrics", "/api/clear_all", "/api/preview/get_image", "/api/unknown"}) {
        CurlReply reply = curl(path);
        EXPECT_EQ(reply.status, 401) << path;
        EXPECT_EQ(reply.body, apiEnvelope(401, "Unauthorized")) << path;
    }
}

TEST_F(HttpApiTest, EmptyUserOrPasswordOpensEveryRoute) {
    for (auto [user, password] : std::vector<std::pair<std::string, std::string>>{{"", "kelo"}, {"kvr", ""}}) {
        start(user, password);
        EXPECT_EQ(curl("/api/clear_all").body, apiEnvelope(200, "OK"));
        EXPECT_EQ(curl("/api/clear_all", {"-u", "someone:else"}).body, apiEnvelope(200, "OK"));
        EXPECT_EQ(curl("/api/unknown").status, 400);
        api.reset();
    }
}

TEST_F(HttpApiTest, UnknownUrisAreMethodNotFoundAfterAuthorization) {
    start();
    struct Case {
        std::string path, escaped;
    };
    for (const Case& c : std::vector<Case>{{"/api/check?x=1", "\\/api\\/check?x=1"},
                                           {"/api/check/", "\\/api\\/check\\/"},
                                           {"//api/check", "\\/\\/api\\/check"},
                                           {"/API/CHECK", "\\/API\\/CHECK"},
                                           {"/api/check%20", "\\/api\\/check%20"},
                                           {"/api/nothing", "\\/api\\/nothing"}}) {
        EXPECT_EQ(curl(c.path).status, 401) << c.path;
        CurlReply reply = authorizedCurl(c.path);
        EXPECT_EQ(reply.status, 400) << c.path;
        EXPECT_EQ(reply.body, apiEnvelope(400, "Method not found: " + c.escaped)) << c.path;
    }
}

TEST_F(HttpApiTest, OptionsIsAnsweredWithoutCountingOrCredentials) {
    start();
    for (const char* path : {"/api/clear_all", "/api/unknown", "/api/metrics"}) {
        CurlReply reply = curl(path, {"-X", "OPTIONS"});
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.body, apiEnvelope(200, "")) << path;
        EXPECT_TRUE(hasHeader(reply, "Access-Control-Allow-Headers: Authorization")) << reply.headers;
        EXPECT_TRUE(hasHeader(reply, "Content-Type: application/json; charset=UTF-8")) << reply.headers;
    }
    EXPECT_EQ(api->getRequestCount(), 0);

    // Other methods are refused by the server itself and never counted.
    for (const char* method : {"PUT", "DELETE", "HEAD"}) {
        std::vector<std::string> options = {"-X", method};
        CurlReply reply = curl("/api/check", options);
        EXPECT_EQ(reply.status, 501) << method;
    }
    EXPECT_EQ(api->getRequestCount(), 0);

    curl("/api/check");
    curl("/api/metrics"); // refused, still counted
    authorizedCurl("/api/unknown");
    EXPECT_EQ(api->getRequestCount(), 3);
}

TEST_F(HttpApiTest, MetricsReportsLoopDelayRateAndRegistries) {
    start();
    curl("/api/check");
    curl("/api/check");
    CurlReply reply = authorizedCurl("/api/metrics");
    ASSERT_EQ(reply.status, 200);
    EXPECT_TRUE(hasHeader(reply, "Content-Type: text/plain; charset=UTF-8")) << reply.headers;
    EXPECT_TRUE(hasHeader(reply, "Access-Control-Allow-Headers: Authorization")) << reply.headers;
    const std::regex format("ms_event_loop_duration_seconds [0-9]+\\.[0-9]{6}\n"
                            "ms_http_requests_per_second [0-9]+\n"
                            "ms_live_connection_count 0\n"
                            "ms_recording_connections_count 0\n"
                            "ms_switcher_connections_count 0\n");
    EXPECT_TRUE(std::regex_match(reply.body, format)) << reply.body;
    // The reply restarts the count.
    EXPECT_EQ(api->getRequestCount(), 0);

    curl("/api/version");
    reply = authorizedCurl("/api/metrics");
    EXPECT_TRUE(std::regex_match(reply.body, format)) << reply.body;
    EXPECT_EQ(api->getRequestCount(), 0);
}

TEST_F(HttpApiTest, PendingMetricsAreReleasedWithTheApi) {
    start();
    // Two requests sent at once on one connection, and one whose client
    // leaves before the reply: neither may touch freed memory (ASan).
    LoopbackClient leaving(loop);
    ASSERT_TRUE(leaving.connect(port));
    const std::string request =
        "GET /api/metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + goodCredentials + "\r\n\r\n";
    ASSERT_TRUE(leaving.send(request));
    leaving.close();

    LoopbackClient pipelined(loop);
    ASSERT_TRUE(pipelined.connect(port));
    ASSERT_TRUE(pipelined.send(request + request));
    ASSERT_TRUE(pipelined.readUntil(
        [](const std::string& received) { return countOccurrences(received, "ms_switcher_connections_count") == 2; }));
    ASSERT_TRUE(loop.runUntil([&] { return api->getPendingMetricsCount() == 0; }));

    // One more that is still waiting for its pass of the loop when the API goes.
    LoopbackClient waiting(loop);
    ASSERT_TRUE(waiting.connect(port));
    ASSERT_TRUE(waiting.send(request));
    ASSERT_TRUE(loop.runUntil([&] { return api->getPendingMetricsCount() == 1; }));
    api.reset();
    EXPECT_TRUE(waiting.waitForEnd());
}

TEST_F(HttpApiTest, ClearAllEmptiesRegistriesAndLeavesNotificationsOn) {
    ServerContext::instance().notificationManager = std::make_shared<WsNotificationManager>(Url(""));
    start();
    EXPECT_EQ(authorizedCurl("/api/clear_all").body, apiEnvelope(200, "OK"));
    EXPECT_TRUE(ServerContext::instance().notificationManager->isEnabled());
    EXPECT_TRUE(ServerContext::instance().liveConnections.empty());

    // Without a notification manager it works all the same.
    ServerContext::instance().notificationManager.reset();
    EXPECT_EQ(authorizedCurl("/api/clear_all").body, apiEnvelope(200, "OK"));
}

struct BodyCase {
    std::string name;
    std::string body;
    int status;
    std::string message; // the envelope's message, or the JSON reply when 200
};

class HttpApiBodyTest : public HttpApiTest, public testing::WithParamInterface<BodyCase> {};

TEST_P(HttpApiBodyTest, BadBodiesGetTheInvalidBodyReply) {
    start("kvr", "kelo", testRoutes);
    const BodyCase& c = GetParam();
    CurlReply reply = postBody("/api/test/echo", c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200)
        EXPECT_EQ(reply.body, "{\"status\": 200, \"message\": " + c.message + "}\n");
    else
        EXPECT_EQ(reply.body, apiEnvelope(c.status, c.message));
}

const std::string invalid = "Missing attribute, invalid type or JSON parse error";

INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpApiBodyTest,
    testing::Values(BodyCase{"Valid", R"({"name": "cam1", "count": 7})", 200,
                             R"({"name_length":4,"count":7,"flag":false})"},
                    BodyCase{"OptionalPresent", R"({"name": "", "count": -1, "flag": true})", 200,
                             R"({"name_length":0,"count":-1,"flag":true})"},
                    BodyCase{"OptionalOfOtherTypeIsAbsent", R"({"name": "a", "count": 1, "flag": "yes"})", 200,
                             R"({"name_length":1,"count":1,"flag":false})"},
                    BodyCase{"NulInsideString", std::string("{\"name\": \"a\\u0000b\", \"count\": 1}"), 400, invalid},
                    BodyCase{"Empty", "", 400, invalid}, BodyCase{"NotJson", "stream_name=cam1", 400, invalid},
                    BodyCase{"Array", R"([{"name": "a", "count": 1}])", 400, invalid},
                    BodyCase{"TrailingGarbage", R"({"name": "a", "count": 1} x)", 400, invalid},
                    BodyCase{"TrailingComma", R"({"name": "a", "count": 1,})", 400, invalid},
                    BodyCase{"MissingAttribute", R"({"count": 1})", 400, invalid},
                    BodyCase{"StringAsNumber", R"({"name": 5, "count": 1})", 400, invalid},
                    BodyCase{"NumberAsString", R"({"name": "a", "count": "1"})", 400, invalid},
                    BodyCase{"Fraction", R"({"name": "a", "count": 1.0})", 400, invalid},
                    BodyCase{"BeyondInt32", R"({"name": "a", "count": 2147483648})", 400, invalid},
                    BodyCase{"Null", R"({"name": null, "count": 1})", 400, invalid},
                    BodyCase{"NulByte", std::string("{\"name\": \"a\", \0\"count\": 1}", 27), 400, invalid},
                    BodyCase{"InvalidUtf8Refused", "{\"name\": \"\xff\xfe\", \"count\": 2}", 400, invalid},
                    BodyCase{"DeepNesting", "{\"name\": " + std::string(100000, '[') + "}", 400, invalid}),
    [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

TEST_F(HttpApiTest, BodyLimitAnswers413AndTheServerGoesOn) {
    start("kvr", "kelo", testRoutes);
    // Just below the limit the handler sees the whole body.
    std::string padded = R"({"name": ")" + std::string(HttpApi::maxBodySize - 40, 'n') + R"(", "count": 3})";
    ASSERT_LE(padded.size(), HttpApi::maxBodySize);
    CurlReply fits = postBody("/api/test/echo", padded);
    EXPECT_EQ(fits.status, 200);
    EXPECT_NE(fits.body.find("\"name_length\":" + std::to_string(HttpApi::maxBodySize - 40)), std::string::npos);

    const std::string tooBig(HttpApi::maxBodySize + 1, ' ');
    // With and without waiting for "100 Continue".
    EXPECT_EQ(postBody("/api/test/echo", tooBig).status, 413);
    EXPECT_EQ(postBody("/api/test/echo", tooBig, {"-H", "Expect:"}).status, 413);
    // Chunked: no length known in advance.
    EXPECT_EQ(postBody("/api/test/echo", tooBig, {"-H", "Transfer-Encoding: chunked"}).status, 413);
    // A request head above its limit is refused as well.
    CurlReply bigHead = curl("/api/version", {"-H", "X-Padding: " + std::string(HttpApi::maxHeadersSize, 'p')});
    EXPECT_TRUE(bigHead.status == 400 || bigHead.status == 413) << bigHead.status;
    CurlReply bigUri = curl("/api/" + std::string(HttpApi::maxHeadersSize, 'u'));
    EXPECT_TRUE(bigUri.status == 400 || bigUri.status == 413) << bigUri.status;
    EXPECT_EQ(curl("/api/version").status, 200);
}

// Far more than the socket buffers of both ends hold: the server has to read
// on after its 413 for the client to get to reading it.
constexpr size_t refusedBodySize = 16 * 1024 * 1024;
constexpr size_t pieceSize = 64 * 1024;

std::string uploadHead(const std::string& framing) {
    return "POST /api/test/echo HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + goodCredentials +
           "\r\nContent-Type: application/json\r\n" + framing + "\r\n\r\n";
}

// Runs the upload on a thread of its own while the server's loop runs;
// `meanwhile` runs here first, while it sends.
UploadOutcome uploadWhileTheLoopRuns(TestEventLoop& loop, int port, const Upload& upload,
                                     const std::function<void()>& meanwhile = {}) {
    std::atomic<bool> done{false};
    UploadOutcome outcome;
    std::thread client([&] {
        outcome = runUpload(port, upload);
        done = true;
    });
    if (meanwhile)
        meanwhile();
    EXPECT_TRUE(loop.runUntil([&] { return done.load(); }, std::chrono::seconds(60)));
    client.join();
    return outcome;
}

TEST_F(HttpApiTest, RefusedBodyStillBeingSentGetsIts413) {
    start("kvr", "kelo", testRoutes);
    struct Case {
        const char* name;
        Upload upload;
    };
    const Case cases[] = {
        {"Content-Length", {uploadHead("Content-Length: " + std::to_string(refusedBodySize)),
                            std::string(pieceSize, 'l'), refusedBodySize / pieceSize, "", {}}},
        {"chunked", {uploadHead("Transfer-Encoding: chunked"), chunk(pieceSize), refusedBodySize / pieceSize,
                     "0\r\n\r\n", {}}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const UploadOutcome outcome = uploadWhileTheLoopRuns(loop, port, item.upload);
        ASSERT_TRUE(outcome.connected);
        EXPECT_TRUE(outcome.sentAll) << outcome.sent << " bytes sent";
        EXPECT_EQ(outcome.answer.rfind("HTTP/1.1 413 ", 0), 0u) << outcome.answer;
        EXPECT_EQ(curl("/api/version").status, 200);
    }
}

TEST_F(HttpApiTest, ClientThatNeverStopsSendingIsCutOffAndOthersAreServed) {
    start("kvr", "kelo", testRoutes);
    const timeval timeLimit = {1, 0};
    const size_t byteLimit = 8 * 1024 * 1024;
    LingerLimits limits(timeLimit, byteLimit);
    // A body declared far above the limit is refused at its head.
    const std::string head = uploadHead("Content-Length: 1099511627776");
    struct Case {
        const char* name;
        Upload upload;
    };
    const Case cases[] = {
        // Cut off by the byte limit long before the time limit.
        {"flood", {head, std::string(pieceSize, 'f'), 0, "", {}}},
        // Cut off by the time limit: 100 kB/s never reaches the byte limit.
        {"trickle", {head, std::string(1024, 't'), 0, "", std::chrono::milliseconds(10)}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Others are served while it sends.
        const UploadOutcome outcome =
            uploadWhileTheLoopRuns(loop, port, item.upload, [&] { EXPECT_EQ(curl("/api/version").status, 200); });
        ASSERT_TRUE(outcome.connected);
        EXPECT_FALSE(outcome.sentAll);
        const double seconds = std::chrono::duration<double>(outcome.cutAfter).count();
        std::printf("%s: cut off after %.3f s and %zu bytes\n", item.name, seconds, outcome.sent);
        // The bytes the socket buffers of both ends hold come on top of the limit.
        EXPECT_LT(outcome.sent, byteLimit + 24 * 1024 * 1024);
        if (std::string(item.name) == "trickle") {
            EXPECT_GE(seconds, 1.0);
            EXPECT_LT(outcome.sent, byteLimit);
        }
        EXPECT_LT(seconds, 5.0);
        EXPECT_EQ(curl("/api/version").status, 200);
    }
}

TEST_F(HttpApiTest, StreamSwitchingGateComesBeforeTheBody) {
    start("kvr", "kelo", testRoutes);
    ServerContext::instance().config.stream_switching = false;
    EXPECT_EQ(curl("/api/test/switching").status, 401);
    CurlReply refused = postBody("/api/test/switching", "not json");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, apiEnvelope(400, "Stream switching is not allowed"));

    ServerContext::instance().config.stream_switching = true;
    EXPECT_EQ(postBody("/api/test/switching", "{}").body, apiEnvelope(200, "OK"));
    EXPECT_EQ(postBody("/api/test/switching", "not json").body, apiEnvelope(400, invalid));
}

TEST_F(HttpApiTest, HttpStatusEqualsEnvelopeStatusAndErrorsBecomeReplies) {
    start("kvr", "kelo", testRoutes);
    CurlReply conflict = authorizedCurl("/api/test/conflict");
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.body, apiEnvelope(409, "Stream name already exists"));

    CurlReply thrown = authorizedCurl("/api/test/throw");
    EXPECT_EQ(thrown.status, 500);
    EXPECT_EQ(thrown.body, apiEnvelope(500, "Cannot do that"));
    EXPECT_EQ(curl("/api/version").status, 200);
}

TEST_F(HttpApiTest, FailedRequestLogNeverShowsCredentials) {
    start("kvr", "kelo", testRoutes);
    testing::internal::CaptureStdout();
    postBody("/api/test/echo", R"({"rtsp_url": "rtsp://camuser:camsecret@10.0.0.5/axis-media", "count": "x"})");
    curl("/api/test/echo", {"-u", "kvr:wrongpass"});
    const std::string log = testing::internal::GetCapturedStdout();
    // The body is written again from its parsed values.
    EXPECT_NE(log.find("HttpApi - request: /api/test/echo data: {\"rtsp_url\":\"rtsp://***@10.0.0.5/axis-media\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("response: Missing attribute"), std::string::npos) << log;
    for (const char* secret : {"camsecret", "camuser", "wrongpass", "kelo"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
}

} // namespace
