#include "runtime/http.h"
#include "runtime/logger.h"

#include "testSupport/freePort.h"
#include "testSupport/httpPeers.h"
#include "testSupport/stdoutCapture.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

namespace {

class HttpClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Http::init(); }
    static void TearDownTestSuite() { Http::cleanup(); }
    void SetUp() override { Http::trimCache(0); }
    void TearDown() override {
        Http::trimCache(0);
        Logger::setLevel(Logger::Info);
    }
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

// The If-None-Match values the Python server received for a path, in order
// ("" for none).
std::vector<std::string> conditionsSeen(const PythonHttpServer& server, const std::string& path) {
    const auto reply = Http::get(server.url("/requests"), "", 10);
    rapidjson::Document seen;
    seen.Parse(reply->body.c_str());
    std::vector<std::string> conditions;
    if (!seen.IsArray())
        return {"(no request list: " + reply->body + ")"};
    for (const auto& request : seen.GetArray())
        if (request[0].GetString() == path)
            conditions.push_back(request[1].IsString() ? request[1].GetString() : "");
    return conditions;
}

// The request as the Python server's /echo saw it.
struct Echo {
    std::string method, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name)
                return v;
        return "(none)";
    }
};

Echo echoOf(const Http::Response& response) {
    rapidjson::Document json;
    json.Parse(response.body.c_str());
    Echo echo;
    if (!json.IsObject())
        return echo;
    echo.method = json["method"].GetString();
    echo.body = json["body"].GetString();
    for (const auto& pair : json["headers"].GetArray())
        echo.headers.emplace_back(pair[0].GetString(), pair[1].GetString());
    return echo;
}

// The nginx access log lines for one URI: "<status> <If-None-Match>". nginx
// logs a request after its reply went out: waits (bounded) for `count` lines.
std::vector<std::string> servedAs(const NginxServer& nginx, const std::string& uri, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::vector<std::string> result;
        for (const std::string& line : lines(nginx.accessLog())) {
            std::istringstream fields(line);
            std::string method, path, status, condition;
            fields >> method >> path >> status >> condition;
            if (path == uri)
                result.push_back(status + " " + condition);
        }
        if (result.size() >= count || std::chrono::steady_clock::now() > deadline)
            return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

TEST_F(HttpClient, EtagIsCachedAndA304GivesTheCachedResponse) {
    PythonHttpServer server;
    ASSERT_TRUE(server.started()) << server.standardError();
    struct Case {
        std::string path, tagInUrl, sentBack;
    };
    const Case cases[] = {
        {"/etag/strong", "%22abc%22", "\"abc\""},
        {"/etag/weak", "W/%22w1%22", "\"w1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string url = server.url(c.path + "?tag=" + c.tagInUrl);
        const auto first = Http::get(url, "", 10);
        ASSERT_EQ(first->status, 200);
        EXPECT_EQ(first->body, c.path + " reply 1");
        const auto second = Http::get("  " + url + "\n", "", 10);
        EXPECT_EQ(second->curlCode, 0);
        EXPECT_EQ(second->status, 200);
        EXPECT_EQ(second->body, first->body);
        EXPECT_EQ(second->headers, first->headers);
        EXPECT_EQ(conditionsSeen(server, c.path), (std::vector<std::string>{"", c.sentBack}));
    }
}

TEST_F(HttpClient, NginxFileRevalidatesAndFollowsChanges) {
    NginxServer nginx;
    ASSERT_TRUE(nginx.started()) << nginx.errorLog();
    nginx.writeServedFile("page.txt", "first version");
    const std::string url = nginx.url("/page.txt");
    EXPECT_EQ(Http::get(url, "", 10)->body, "first version");
    const auto again = Http::get(url, "", 10);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, "first version");
    // A changed file (another size, so another ETag) comes in full and replaces the entry.
    nginx.writeServedFile("page.txt", "second, longer version");
    EXPECT_EQ(Http::get(url, "", 10)->body, "second, longer version");
    EXPECT_EQ(Http::get(url, "", 10)->body, "second, longer version");

    const std::vector<std::string> served = servedAs(nginx, "/page.txt", 4);
    ASSERT_EQ(served.size(), 4u) << nginx.accessLog();
    EXPECT_EQ(served[0], "200 \"-\"");
    EXPECT_EQ(served[1].substr(0, 5), "304 \"");
    EXPECT_EQ(served[2].substr(0, 5), "200 \"");
    EXPECT_NE(served[2], "200 \"-\"");
    EXPECT_EQ(served[3].substr(0, 5), "304 \"");
    EXPECT_NE(served[3].substr(4), served[1].substr(4));
}

TEST_F(HttpClient, CacheKeepsTheFiveLastStored) {
    NginxServer nginx;
    ASSERT_TRUE(nginx.started()) << nginx.errorLog();
    for (int i = 1; i <= 6; ++i)
        nginx.writeServedFile("f" + std::to_string(i), "file " + std::to_string(i));
    // Stored within the same second, in an order that is neither the URLs'
    // nor its reverse: the order of storing decides which one goes.
    const std::vector<int> stored = {3, 5, 1, 6, 2, 4};
    for (const int i : stored)
        ASSERT_EQ(Http::get(nginx.url("/f" + std::to_string(i)), "", 10)->status, 200);
    // Revalidations store nothing, so the first one stored is the one gone.
    for (int i = 6; i >= 1; --i)
        EXPECT_EQ(Http::get(nginx.url("/f" + std::to_string(i)), "", 10)->body, "file " + std::to_string(i));
    for (size_t k = 1; k < stored.size(); ++k) {
        const auto served = servedAs(nginx, "/f" + std::to_string(stored[k]), 2);
        ASSERT_EQ(served.size(), 2u);
        EXPECT_EQ(served[1].substr(0, 5), "304 \"") << stored[k];
    }
    EXPECT_EQ(servedAs(nginx, "/f" + std::to_string(stored[0]), 2),
              (std::vector<std::string>{"200 \"-\"", "200 \"-\""}));
}

TEST_F(HttpClient, RequestShapeAndRedirects) {
    PythonHttpServer server;
    ASSERT_TRUE(server.started()) << server.standardError();
    const Echo get = echoOf(*Http::get(server.url("/echo"), "", 10));
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.header("User-Agent"), "Orvelle");
    EXPECT_EQ(get.header("Content-Type"), "(none)");
    EXPECT_EQ(get.header("If-None-Match"), "(none)");

    const Echo emptyPost = echoOf(*Http::post(server.url("/echo"), "", "application/json", "", 10));
    EXPECT_EQ(emptyPost.method, "GET");
    EXPECT_EQ(emptyPost.header("Content-Type"), "(none)");

    const Echo post = echoOf(*Http::post(server.url("/echo"), "{\"a\":1}", "application/json", "", 10));
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.body, "{\"a\":1}");

    // A redirect is followed; its own ETag is not the final response's and is not cached.
    const auto redirected = Http::get(server.url("/redirect?etag=%22r1%22"), "", 10);
    EXPECT_EQ(redirected->status, 200);
    EXPECT_EQ(echoOf(*redirected).method, "GET");
    EXPECT_EQ(std::count_if(redirected->headers.begin(), redirected->headers.end(),
                            [](const std::string& h) { return h.rfind("HTTP/", 0) == 0; }),
              2);
    Http::get(server.url("/redirect?etag=%22r1%22"), "", 10);
    EXPECT_EQ(conditionsSeen(server, "/redirect"), (std::vector<std::string>{"", ""}));

    EXPECT_EQ(Http::urlEscape("a b&c/\xc3\xbc"), "a%20b%26c%2F%C3%BC");
}

TEST_F(HttpClient, TraceLogsWithoutSecrets) {
    PythonHttpServer server;
    ASSERT_TRUE(server.started()) << server.standardError();
    const std::string credentialsUrl = "http://kvr:kelo-secret@" + server.url("/echo").substr(7);
    const std::string longBody = std::string(1000, 'a') + std::string(500, 'b');
    std::string printed;
    {
        StdoutCapture capture;
        Logger::setLevel(Logger::Debug);
        Http::post(server.url("/echo"), "debug level: not logged", "text/plain", "", 10);
        Logger::setLevel(Logger::Trace);
        Http::get(credentialsUrl, "", 10);
        Http::post(server.url("/echo"), longBody, "text/plain", "", 10);
        Http::post(credentialsUrl, R"({"user":"kvr","password":"hunter2","url":"rtsp://root:camPass@cam/"})",
                   "application/json", "", 10);
        printed = capture.text();
    }
    EXPECT_EQ(printed.find("not logged"), std::string::npos);
    EXPECT_NE(printed.find("[ Trace   ] Http GET: http://***@127.0.0.1:"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[ Trace   ] Http POST: " + server.url("/echo") + "\n" + std::string(1000, 'a') + "...\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("ab"), std::string::npos);
    EXPECT_NE(printed.find(R"("password":"***")"), std::string::npos) << printed;
    for (const char* secret : {"kelo-secret", "hunter2", "camPass"})
        EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " in " << printed;
}

TEST_F(HttpClient, TransferFailures) {
    const int closedPort = findFreeTcpPort();
    std::string printed;
    {
        StdoutCapture capture;
        const auto refused = Http::get("http://127.0.0.1:" + std::to_string(closedPort) + "/", "", 5);
        EXPECT_EQ(refused->curlCode, CURLE_COULDNT_CONNECT);
        EXPECT_EQ(refused->status, 500);
        printed = capture.text();
    }
    ASSERT_EQ(lines(printed).size(), 1u) << printed;
    EXPECT_NE(printed.find("[ Warning ] Curl error: 7 - "), std::string::npos) << printed;

    // Only HTTP and HTTPS are fetched.
    EXPECT_EQ(Http::get("file:///etc/hostname", "", 5)->curlCode, CURLE_UNSUPPORTED_PROTOCOL);

    PythonHttpServer server;
    ASSERT_TRUE(server.started()) << server.standardError();
    struct Case {
        std::string what;
        long timeout;
        Http::OptionsCallback options;
    };
    const Case cases[] = {
        {"time-out argument", 1, nullptr},
        {"options callback runs last", 100, [](CURL* handle) { curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 1000L); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        const auto timedOut = Http::get(server.url("/hang"), "", c.timeout, c.options);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(timedOut->curlCode, CURLE_OPERATION_TIMEDOUT);
        EXPECT_EQ(timedOut->status, 500);
        EXPECT_GE(elapsed, std::chrono::milliseconds(900));
        EXPECT_LT(elapsed, std::chrono::seconds(30));
    }
}

TEST_F(HttpClient, TlsWithExtraCaCertificates) {
    TestCertificates certificates;
    ASSERT_TRUE(certificates.ok);
    NginxServer::Options options;
    options.certificatePath = certificates.serverCertPath;
    options.keyPath = certificates.serverKeyPath;
    NginxServer nginx(options);
    ASSERT_TRUE(nginx.started()) << nginx.errorLog();
    nginx.writeServedFile("secure.txt", "over tls");
    const std::string url = nginx.httpsUrl("/secure.txt");
    const std::string broken = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";

    struct Case {
        std::string what, caText;
        int curlCode;
        bool logsBrokenCertificate;
    };
    const Case cases[] = {
        {"the authority", certificates.caPem, CURLE_OK, false},
        {"no extra certificate", "", CURLE_PEER_FAILED_VERIFICATION, false},
        {"another authority", certificates.otherCaPem, CURLE_PEER_FAILED_VERIFICATION, false},
        {"a broken certificate, then the authority", broken + certificates.caPem, CURLE_OK, true},
        {"another authority, then the authority", certificates.otherCaPem + certificates.caPem, CURLE_OK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string printed;
        std::unique_ptr<Http::Response> response;
        {
            StdoutCapture capture;
            response = Http::get(url, c.caText, 10);
            printed = capture.text();
        }
        EXPECT_EQ(response->curlCode, c.curlCode) << printed;
        EXPECT_EQ(response->status, c.curlCode == CURLE_OK ? 200 : 500);
        if (c.curlCode == CURLE_OK) {
            EXPECT_EQ(response->body, "over tls");
        }
        const bool logged = printed.find("[ Error   ] PEM_read_bio_X509 failed.") != std::string::npos &&
                            printed.find("[ Error   ] Error adding certificate.") != std::string::npos;
        EXPECT_EQ(logged, c.logsBrokenCertificate) << printed;
    }
    EXPECT_EQ(Http::get(nginx.url("/secure.txt"), "", 10)->body, "over tls");
}

TEST_F(HttpClient, BasicAuthorization) {
    NginxServer::Options options;
    options.basicUser = "kvr";
    options.basicPassword = "p@ss:w/rd%";
    NginxServer nginx(options);
    ASSERT_TRUE(nginx.started()) << nginx.errorLog();
    nginx.writeServedFile("basic/data.json", "{\"ok\":true}");
    const std::string hostPath = nginx.url("/basic/data.json").substr(7);
    auto basicOnly = [](CURL* handle) {
        curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    };
    struct Case {
        std::string what, url;
        Http::OptionsCallback options;
        int status;
    };
    const Case cases[] = {
        {"credentials in the URL", "http://kvr:p%40ss%3Aw%2Frd%25@" + hostPath, nullptr, 200},
        {"Basic only", "http://kvr:p%40ss%3Aw%2Frd%25@" + hostPath, basicOnly, 200},
        {"wrong password", "http://kvr:wrong@" + hostPath, nullptr, 401},
        {"no credentials", "http://" + hostPath, nullptr, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto response = Http::get(c.url, "", 10, c.options);
        EXPECT_EQ(response->curlCode, 0);
        EXPECT_EQ(response->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(response->body, "{\"ok\":true}");
        }
    }
}

TEST_F(HttpClient, DigestAuthorization) {
    PythonHttpServer server("dig", "s3cr:t@");
    ASSERT_TRUE(server.started()) << server.standardError();
    const std::string hostPath = server.url("/digest/area").substr(7);
    const std::string good = "http://dig:s3cr%3At%40@" + hostPath;

    const auto get = Http::get(good, "", 10);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, "digest ok ");
    const auto post = Http::post(good, "payload", "text/plain", "", 10);
    EXPECT_EQ(post->status, 200);
    EXPECT_EQ(post->body, "digest ok payload");
    EXPECT_EQ(Http::get("http://dig:wrong@" + hostPath, "", 10)->status, 401);
    EXPECT_EQ(Http::get("http://" + hostPath, "", 10)->status, 401);
}

TEST_F(HttpClient, ConcurrentRequestsShareTheCache) {
    NginxServer nginx;
    ASSERT_TRUE(nginx.started()) << nginx.errorLog();
    for (int i = 0; i < 8; ++i)
        nginx.writeServedFile("c" + std::to_string(i), std::string(1000 + i, static_cast<char>('a' + i)));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < 25; ++n) {
                const int i = (t + n) % 8;
                const auto response = Http::get(nginx.url("/c" + std::to_string(i)), "", 10);
                if (response->status != 200 || response->body != std::string(1000 + i, static_cast<char>('a' + i)))
                    ++wrong;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
