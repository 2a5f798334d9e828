#pragma once

#include "communication/communicatorBase.h"
#include "http/apiResponse.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include <rapidjson/document.h>

struct evhttp;
struct evhttp_bound_socket;
struct evhttp_request;
struct evkeyvalq;
class ApiConnectionTimeouts;
class RecordingAnalyser;
class Timer;

// The media server's control interface: an HTTP/1.1 server on the server's
// event loop that takes "/api/..." requests with JSON bodies, checks Basic
// authorization and answers every request with one JSON envelope
// {"status": <code>, "message": <text or JSON>} whose status is also the
// HTTP status. Loop thread only.
class HttpApi {
public:
    // Every handler runs on the loop thread and replies exactly once, before
    // it returns or later from a callback of its own (a request held for a
    // later reply must be answered before the HttpApi goes). A handler that
    // throws must not have replied: the exception becomes a 500 reply.
    using Handler = void (*)(evhttp_request* request, HttpApi& api);

    enum RouteFlags : unsigned {
        RouteAuthorized = 0,
        // Answered without credentials.
        RouteOpen = 1,
        // Refused while the configuration has "stream_switching" off.
        RouteStreamSwitching = 2,
    };

    struct Route {
        const char* uri;
        Handler handler;
        unsigned flags;
    };

    HttpApi(const std::string& host, int port, const std::string& user, const std::string& password);
    // Dispatches on another table (tests).
    HttpApi(const std::string& host, int port, const std::string& user, const std::string& password,
            std::span<const Route> routes);
    // Frees the server and its listening socket; pending metrics requests are
    // answered first. Must run before the event base is freed.
    ~HttpApi();

    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    // Creates the server on ServerContext's event base and starts listening.
    // False after one error line when the server cannot be made, the address
    // is not a numeric IPv4 address with port, or the bind fails.
    bool init();

    // The port actually listened on (port 0 binds any free one); 0 before init.
    int getBoundPort() const;
    int64_t getRequestCount() const { return requestCount; }
    size_t getPendingMetricsCount() const { return pendingMetrics.size(); }

    // Restores whose requests wait for their reply; those still running
    // when the API goes end without a block and answer first.
    void addPendingRestore(const Id& key, std::shared_ptr<RecordingAnalyser> analyser) {
        pendingRestores[key] = std::move(analyser);
    }
    void removePendingRestore(const Id& key) { pendingRestores.erase(key); }
    size_t getPendingRestoreCount() const { return pendingRestores.size(); }

    // The route table of the media server, in dispatch order.
    static std::span<const Route> defaultRoutes();

    // Source of the events the API delivers directly to connections.
    static const Id& eventSource();

    // Bodies above this size are refused with 413 before they are read.
    static constexpr size_t maxBodySize = 1024 * 1024;
    static constexpr size_t maxHeadersSize = 64 * 1024;

    static constexpr const char* invalidBodyText = "Missing attribute, invalid type or JSON parse error";

    // The HTTP server's request callback; arg is the HttpApi.
    static void onRequest(evhttp_request* request, void* arg);

    // The whole body, left in the request so it can be read again. False when
    // the request has no input buffer: the 500 reply has then been sent.
    static bool getRequestBody(evhttp_request* request, std::string& body);
    // The body parsed as one JSON object. False when there is no body buffer,
    // or the body is not a JSON object (replied 400 with errorText).
    static bool readJsonBody(evhttp_request* request, rapidjson::Document& document,
                             const char* errorText = invalidBodyText);

    static void sendResponse(evhttp_request* request, const ApiResponse& response);

    // Value of the first header named exactly `name` (case-sensitive); "".
    static std::string getHeader(const evkeyvalq* headers, const std::string& name);

    // True when the request carries "Authorization: Basic <user:password in
    // base64>"; otherwise it has replied 401.
    static bool checkAuthorization(evhttp_request* request, const std::string& user, const std::string& password);

    // The text with the user-info of every URL in it ("scheme://user:pass@")
    // replaced by "***", for logging request bodies that carry camera URLs.
    static std::string redactCredentials(const std::string& text);
    // A request body as the failure log shows it: a JSON body re-written from
    // its parsed values with the user-info of every URL in them hidden, so
    // that no escape spelling can hide one; any other body with its URLs
    // redacted, or not shown at all when it holds a backslash escape.
    static std::string loggableBody(const std::string& body);

    // Equality that takes the same time wherever the texts first differ.
    static bool constantTimeEquals(const std::string& given, const std::string& expected);

    // The small routes.
    static void version(evhttp_request* request, HttpApi& api);
    static void check(evhttp_request* request, HttpApi& api);
    static void status(evhttp_request* request, HttpApi& api);
    static void metrics(evhttp_request* request, HttpApi& api);
    static void previewGetImage(evhttp_request* request, HttpApi& api);
    static void clearAll(evhttp_request* request, HttpApi& api);

private:
    struct PendingMetrics {
        evhttp_request* request = nullptr;
        int64_t requestTime = 0;
        std::unique_ptr<Timer> timer;
    };

    void dispatch(evhttp_request* request);
    void finishMetrics(const Id key);

    std::string host;
    int port;
    std::string user;
    std::string password;
    evhttp* server = nullptr;
    // Outlives the server, which it makes the connections for.
    std::unique_ptr<ApiConnectionTimeouts> timeouts;
    evhttp_bound_socket* boundSocket = nullptr;
    int64_t startTime;
    int64_t requestCount = 0;
    std::span<const Route> routes;
    // Metrics requests waiting for their pass of the loop.
    std::map<Id, PendingMetrics> pendingMetrics;
    std::map<Id, std::shared_ptr<RecordingAnalyser>> pendingRestores;
};
