/*
 * Serves the control API on the event loop's HTTP server. After init has bound the socket, a
 * request goes through dispatch, which finds its route, checks authorization and the switching
 * setting, and calls the handler. Handlers mostly answer through sendResponse, which builds the
 * JSON envelope and logs failures with credentials masked; metrics instead parks its request until
 * a timer runs. dispatch counts requests and finishMetrics turns that count into a rate and resets
 * it. The destructor settles the waiting requests before it frees the server they belong to.
 */
#include "http/httpApi.h"

#include "http/aliasRoutes.h"
#include "http/apiConnectionTimeouts.h"
#include "http/apiJson.h"
#include "http/probeRoute.h"
#include "http/recordingRoutes.h"
#include "http/streamRoutes.h"
#include "http/switcherRoutes.h"
#include "recording/recordingAnalyser.h"
#include "utils/base64.h"
#include "utils/logger.h"
#include "serverContext.h"
#include "utils/stringUtils.h"
#include "utils/threadPool.h"
#include "utils/timeUtils.h"
#include "utils/timer.h"
#include "utils/url.h"
#include "serverStartup.h"
#include "websocket/wsNotificationManager.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

// The route table of the media server, in dispatch order. Every route needs
// authorization unless it is RouteOpen. Every switcher route except
// "/api/switcher/remove" and "/api/switcher/list" carries RouteStreamSwitching;
// alias routes never do. The stream and probe, recording, switcher and alias
// routes join the table between "/api/status" and "/api/preview/get_image",
// in that order.
const HttpApi::Route routeTable[] = {
    {"/api/version", &HttpApi::version, HttpApi::RouteOpen},
    {"/api/check", &HttpApi::check, HttpApi::RouteOpen},
    {"/api/status", &HttpApi::status, HttpApi::RouteOpen},
    {"/api/stream/add", &streamAdd, HttpApi::RouteAuthorized},
    {"/api/stream/remove", &streamRemove, HttpApi::RouteAuthorized},
    {"/api/stream/info", &streamInfo, HttpApi::RouteAuthorized},
    {"/api/stream/list", &streamList, HttpApi::RouteAuthorized},
    {"/api/rtsp_stream/info", &rtspStreamInfo, HttpApi::RouteAuthorized},
    {"/api/recording/add", &recordingAdd, HttpApi::RouteAuthorized},
    {"/api/recording/remove", &recordingRemove, HttpApi::RouteAuthorized},
    {"/api/recording/start_triggered", &recordingStartTriggered, HttpApi::RouteAuthorized},
    {"/api/recording/stop_triggered", &recordingStopTriggered, HttpApi::RouteAuthorized},
    {"/api/recording/get_trigger_state", &recordingGetTriggerState, HttpApi::RouteAuthorized},
    {"/api/recording/drop_miplevels", &recordingDropMiplevels, HttpApi::RouteAuthorized},
    {"/api/recording/info", &recordingInfo, HttpApi::RouteAuthorized},
    {"/api/recording/restore", &recordingRestore, HttpApi::RouteAuthorized},
    {"/api/recording/list", &recordingList, HttpApi::RouteAuthorized},
    {"/api/switcher/add", &switcherAdd, HttpApi::RouteStreamSwitching},
    {"/api/switcher/remove", &switcherRemove, HttpApi::RouteAuthorized},
    {"/api/switcher/list", &switcherList, HttpApi::RouteAuthorized},
    {"/api/switcher/set_master_audio", &switcherSetMasterAudio, HttpApi::RouteStreamSwitching},
    {"/api/switcher/set_secondary_audio", &switcherSetSecondaryAudio, HttpApi::RouteStreamSwitching},
    {"/api/switcher/playlist_switch", &switcherPlaylistSwitch, HttpApi::RouteStreamSwitching},
    {"/api/switcher/playlist_queue_push", &switcherPlaylistQueuePush, HttpApi::RouteStreamSwitching},
    {"/api/switcher/playlist_queue_clear", &switcherPlaylistQueueClear, HttpApi::RouteStreamSwitching},
    {"/api/switcher/playlist_queue_list", &switcherPlaylistQueueList, HttpApi::RouteStreamSwitching},
    {"/api/switcher/playlist_queue_play_next", &switcherPlaylistQueuePlayNext, HttpApi::RouteStreamSwitching},
    {"/api/switcher/automation_switch_stream", &switcherAutomationSwitchStream, HttpApi::RouteStreamSwitching},
    {"/api/alias/add_live", &aliasAddLive, HttpApi::RouteAuthorized},
    {"/api/alias/add_live_rtsp", &aliasAddLiveRtsp, HttpApi::RouteAuthorized},
    {"/api/alias/add_recording", &aliasAddRecording, HttpApi::RouteAuthorized},
    {"/api/alias/add_recording_push", &aliasAddRecordingPush, HttpApi::RouteAuthorized},
    {"/api/alias/add_switcher", &aliasAddSwitcher, HttpApi::RouteAuthorized},
    {"/api/alias/add_switcher_push_audio", &aliasAddSwitcherPushAudio, HttpApi::RouteAuthorized},
    {"/api/alias/remove", &aliasRemove, HttpApi::RouteAuthorized},
    {"/api/alias/list", &aliasList, HttpApi::RouteAuthorized},
    {"/api/alias/stop_live", &aliasStopLive, HttpApi::RouteAuthorized},
    {"/api/preview/get_image", &HttpApi::previewGetImage, HttpApi::RouteAuthorized},
    {"/api/clear_all", &HttpApi::clearAll, HttpApi::RouteAuthorized},
    {"/api/metrics", &HttpApi::metrics, HttpApi::RouteAuthorized},
};

// A body logged with a failed request is cut here.
constexpr size_t maxLoggedBodySize = 4096;

// Used when there is no thread pool, so that "recording_thread_pool" is an object in the status
// reply in that case too.
const char* const idlePoolStatus = "{\"limiter_count\":0,\"queue_list\":[]}";

std::string requestUri(evhttp_request* request) {
    const char* uri = evhttp_request_get_uri(request);
    return uri ? uri : "";
}

// Adding a header appends it and replaces nothing, so this must run once per reply.
void addCommonHeaders(evhttp_request* request, const char* contentType) {
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    evhttp_add_header(headers, "Content-Type", contentType);
    evhttp_add_header(headers, "Access-Control-Allow-Headers", "Authorization");
}

std::string copyBuffer(evbuffer* buffer) {
    // The bytes are copied, not drained: after a handler has read the body, sendResponse can still
    // read it from the same buffer for the log. A failed copy gives an empty text.
    std::string text(evbuffer_get_length(buffer), '\0');
    if (!text.empty() && evbuffer_copyout(buffer, text.data(), text.size()) < 0)
        text.clear();
    return text;
}

// Connections closed by clear_all must not report their end: the main
// application is the one that asked for it.
class NotificationPause {
public:
    // Holds its own reference to the manager, so the destructor enables the same object that was
    // disabled here, whatever happens to the context in between.
    NotificationPause() : manager(ServerContext::instance().notificationManager) {
        if (manager)
            manager->setEnabled(false);
    }
    // Enables without regard to the state before the pause, so pauses must not be nested: the
    // inner one would end the outer one early.
    ~NotificationPause() {
        if (manager)
            manager->setEnabled(true);
    }
    NotificationPause(const NotificationPause&) = delete;
    NotificationPause& operator=(const NotificationPause&) = delete;

private:
    std::shared_ptr<WsNotificationManager> manager;
};

} // namespace

HttpApi::HttpApi(const std::string& host, int port, const std::string& user, const std::string& password)
    : HttpApi(host, port, user, password, defaultRoutes()) {}

// Opens nothing yet; init makes the server and binds the socket. The start time begins the first
// period over which the request rate is measured.
HttpApi::HttpApi(const std::string& host, int port, const std::string& user, const std::string& password,
                 std::span<const Route> routes)
    : host(host), port(port), user(user), password(password), startTime(currentTimeUs()), routes(routes) {}

HttpApi::~HttpApi() {
    // Probes hold requests of this server open: released now, they answer
    // them before the server frees its connections.
    {
        // Moved to a local first, so the connections are released at the end of this block and not
        // while the context's own container is being emptied. The clear gives the moved-from
        // container a definite state.
        auto probes = std::move(ServerContext::instance().apiConnections);
        ServerContext::instance().apiConnections.clear();
    }
    // Their timers and requests belong to the loop and the server freed below.
    while (!pendingMetrics.empty())
        finishMetrics(pendingMetrics.begin()->first);
    while (!pendingRestores.empty()) {
        // The local copy keeps the analyser usable once its entry is gone. The entry goes before
        // Abort, so a callback that looks it up would not find it, and the loop gets shorter with
        // each pass.
        auto analyser = pendingRestores.begin()->second;
        pendingRestores.erase(pendingRestores.begin());
        analyser->Abort();
    }
    // Last, because the steps above may still send replies. The timeouts member is destroyed after
    // this body and so outlives the server, as it requires. The pointer is null if init did not
    // run or could not make the server.
    if (server)
        evhttp_free(server);
}

// The table has static storage, so the span stays valid for the whole run.
std::span<const HttpApi::Route> HttpApi::defaultRoutes() {
    return routeTable;
}

const Id& HttpApi::eventSource() {
    // Made on the first call and shared by later ones, so events from this API carry the same id.
    static const Id source(CommunicatorTypeHttpApi);
    return source;
}

// On failure a server already made stays in the member and is freed by the destructor. Call this
// once per object, since a second call would replace the server pointer.
bool HttpApi::init() {
    event_base* base = ServerContext::instance().eventBase;
    server = base ? evhttp_new(base) : nullptr;
    if (!server) {
        LOG_ERROR("Failed to init HTTP API server");
        return false;
    }

    // Numeric IPv4 only, no name resolution. Port 0 (any free port) is not a
    // port for the address parser, so the address is then parsed alone.
    sockaddr_in address{};
    int addressLength = sizeof(address);
    std::string text = port == 0 ? host : host + ":" + std::to_string(port);
    if (evutil_parse_sockaddr_port(text.c_str(), reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 ||
        address.sin_family != AF_INET) {
        LOG_ERROR("Http API Server - get socket address error");
        return false;
    }

    // Made without a callback, because evhttp_bind_listener installs the server's own. The
    // close-on-free option ties the socket to the listener, so freeing the listener closes it.
    evconnlistener* listener =
        evconnlistener_new_bind(base, nullptr, nullptr, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                reinterpret_cast<sockaddr*>(&address), addressLength);
    if (!listener) {
        LOG_ERROR("Http API Server - bind socket error");
        return false;
    }
    boundSocket = evhttp_bind_listener(server, listener);
    if (!boundSocket) {
        // The server takes over the listener only on success; until then it has to be freed here.
        evconnlistener_free(listener);
        LOG_ERROR("Http API Server - bind socket error");
        return false;
    }

    // Must be in place before the loop accepts a connection: one made earlier would have no slot
    // and therefore no time limits.
    timeouts = std::make_unique<ApiConnectionTimeouts>(server);
    evhttp_set_max_body_size(server, maxBodySize);
    evhttp_set_max_headers_size(server, maxHeadersSize);
    // An oversized body is refused at once; the connection's lingering close
    // (ApiConnectionTimeouts) lets the client read the 413 while it still sends.
    evhttp_set_allowed_methods(server, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_OPTIONS);
    // No callback is registered for a single path, so requests with an allowed method arrive here
    // and dispatch does the matching itself.
    evhttp_set_gencb(server, &HttpApi::onRequest, this);
    return true;
}

// The port the system really assigned, which differs from the configured one when that is 0. Gives
// 0 when nothing is bound or the socket cannot be asked.
int HttpApi::getBoundPort() const {
    if (!boundSocket)
        return 0;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(evhttp_bound_socket_get_fd(boundSocket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

void HttpApi::onRequest(evhttp_request* request, void* arg) {
    auto* api = static_cast<HttpApi*>(arg);
    if (request && api)
        api->dispatch(request);
}

void HttpApi::dispatch(evhttp_request* request) {
    // Must come before any reply: it ends the limit on receiving the request and installs the
    // callback that starts the idle limit once the reply is sent.
    if (timeouts)
        timeouts->requestArrived(request);
    // Answered before authorization, because a browser's preflight request carries no credentials.
    // It is not counted in the request rate either.
    if (evhttp_request_get_command(request) == EVHTTP_REQ_OPTIONS) {
        sendResponse(request, ApiResponse(200, ""));
        return;
    }

    const std::string uri = requestUri(request);
    LOG_DEBUG("HttpApi - new request: " + uri);
    ++requestCount;

    const Route* route = nullptr;
    for (const Route& candidate : routes) {
        // The whole URI is compared, query included, so "/api/version?x=1" matches no route.
        if (uri == candidate.uri) {
            route = &candidate;
            break;
        }
    }

    // An unknown path counts as not open. Without credentials it gets the same 401 as a known
    // path, and the "Method not found" reply comes only after authorization.
    const bool open = route && (route->flags & RouteOpen);
    // Credentials are asked for only when both user and password are configured. On false,
    // checkAuthorization has already replied, so nothing more may be sent.
    if (!open && !user.empty() && !password.empty() && !checkAuthorization(request, user, password))
        return;
    if (!route) {
        sendResponse(request, ApiResponse(400, "Method not found: " + uri));
        return;
    }
    if ((route->flags & RouteStreamSwitching) && !ServerContext::instance().config.stream_switching) {
        sendResponse(request, ApiResponse(400, "Stream switching is not allowed"));
        return;
    }

    // Handlers throw only before they reply: the error is the reply.
    try {
        // A handler may return without having replied: metrics keeps the request and answers it
        // from a timer.
        route->handler(request, *this);
    } catch (const RuntimeError& error) {
        // The source position goes to the log only; the client gets just the error text.
        LOG_ERROR("HttpApi - " + uri + ": " + error.what() + " (" + error.fileName() + ":" +
                  std::to_string(error.line) + ")");
        sendResponse(request, ApiResponse(500, error.what()));
    } catch (const std::exception& error) {
        LOG_ERROR("HttpApi - " + uri + ": " + error.what());
        sendResponse(request, ApiResponse(500, error.what()));
    }
}

// False means that a reply has already been sent and the handler must simply return. The body
// stays in the request's buffer.
bool HttpApi::getRequestBody(evhttp_request* request, std::string& body) {
    evbuffer* input = evhttp_request_get_input_buffer(request);
    if (!input) {
        sendResponse(request, ApiResponse(500, "Cannot get input buffer"));
        return false;
    }
    body = copyBuffer(input);
    return true;
}

// Like getRequestBody, this has already replied when it returns false; errorText is the message of
// the 400 for a body that is refused.
bool HttpApi::readJsonBody(evhttp_request* request, rapidjson::Document& document, const char* errorText) {
    std::string body;
    if (!getRequestBody(request, body))
        return false;
    if (!parseApiJsonObject(body, document)) {
        sendResponse(request, ApiResponse(400, errorText));
        return false;
    }
    return true;
}

void HttpApi::sendResponse(evhttp_request* request, const ApiResponse& response) {
    if (response.status != 200) {
        std::string body;
        if (evbuffer* input = evhttp_request_get_input_buffer(request))
            body = loggableBody(copyBuffer(input));
        // Cut only after masking. Cutting first could leave invalid JSON or split a URL before its
        // '@', and the masking would then miss the credentials. A masked body of 5000 bytes is
        // logged as its first 4096 and "...".
        if (body.size() > maxLoggedBodySize)
            body = body.substr(0, maxLoggedBodySize) + "...";
        LOG_WARNING("HttpApi - request: " + requestUri(request) + " data: " + body +
                    "\nresponse: " + redactUrls(redactCredentials(response.message)));
    }

    addCommonHeaders(request, "application/json; charset=UTF-8");
    evbuffer* output = evhttp_request_get_output_buffer(request);
    if (!output) {
        LOG_ERROR("HttpApi - cannot get output buffer");
        return;
    }

    // For example {"status": 400, "message": "Method not found: /x"} and a line feed. A message
    // marked as JSON goes in without quotes, so it must be a complete JSON value or the whole
    // reply is malformed.
    std::string text = "{\"status\": " + std::to_string(response.status) + ", \"message\": ";
    if (response.messageIsJson)
        text += response.message;
    else
        text += "\"" + jsonEscape(response.message) + "\"";
    text += "}\n";
    evbuffer_add(output, text.data(), text.size());
    // The null buffer means that the body is what the output buffer already holds. The request
    // belongs to the server from here on and must not be used again.
    evhttp_send_reply(request, response.status, "", nullptr);
}

// Walks libevent's linked list and takes the first match. An absent header and an empty one both
// give "", which checkAuthorization treats as no credentials.
std::string HttpApi::getHeader(const evkeyvalq* headers, const std::string& name) {
    if (!headers)
        return "";
    for (const evkeyval* header = headers->tqh_first; header; header = header->next.tqe_next) {
        if (header->key && name == header->key)
            return header->value ? header->value : "";
    }
    return "";
}

// Each path that returns false has sent its 401, so callers only need to stop.
bool HttpApi::checkAuthorization(evhttp_request* request, const std::string& user, const std::string& password) {
    const evkeyvalq* headers = evhttp_request_get_input_headers(request);
    if (!headers) {
        sendResponse(request, ApiResponse(401, "Unauthorized"));
        return false;
    }
    const std::string value = getHeader(headers, "Authorization");
    if (value.empty()) {
        sendResponse(request, ApiResponse(401, "Unauthorized"));
        return false;
    }
    const std::vector<std::string> pieces = splitByChar(value, ' ');
    if (pieces.size() < 2) {
        sendResponse(request, ApiResponse(401, "Unauthorized"));
        return false;
    }
    if (pieces[0] != "Basic") {
        sendResponse(request, ApiResponse(401, "Authorization method not supported"));
        return false;
    }
    // The expected text is encoded instead of the given one being decoded, so malformed base64
    // needs no handling: it just differs. User "a" with password "b" is expected as "YTpi".
    if (!constantTimeEquals(pieces[1], base64Encode(user + ":" + password))) {
        sendResponse(request, ApiResponse(401, "Unauthorized"));
        return false;
    }
    return true;
}

bool HttpApi::constantTimeEquals(const std::string& given, const std::string& expected) {
    // Every byte of the expected text is visited whatever the given text is;
    // only the length of the given text, which its sender knows, shows.
    unsigned difference = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Positions past the end of a short text read as 0. They cannot produce a match, because
        // the unequal lengths have already set a bit in difference.
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        // Bits are only added: "YTpj" against "YTpi" leaves 3 from the last character, and no
        // later byte can clear it.
        difference |= a ^ static_cast<unsigned char>(expected[i]);
    }
    return difference == 0;
}

std::string HttpApi::redactCredentials(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        // "://" as written, or with JSON-escaped slashes.
        const size_t plain = text.find("://", pos);
        const size_t escaped = text.find(":\\/\\/", pos);
        // Takes whichever form comes first. npos is the largest value, so a form that was not
        // found loses to one that was, and the result is npos only when both are missing.
        const size_t mark = plain < escaped ? plain : escaped;
        if (mark == std::string::npos) {
            result.append(text, pos, std::string::npos);
            break;
        }
        // Skips the mark itself: three characters for "://", five when both slashes are escaped.
        const size_t authority = mark + (mark == plain ? 3 : 5);

        // The authority runs to the first slash (plain or escaped), the end of
        // the JSON string or of the line; its user-info to the last '@'.
        size_t end = authority;
        size_t at = std::string::npos;
        while (end < text.size()) {
            const char c = text[end];
            if (c == '/' || c == '"' || c == '\r' || c == '\n')
                break;
            if (c == '\\' && end + 1 < text.size()) {
                const char next = text[end + 1];
                if (next == '/')
                    break;
                // An escaped quote or backslash does not end the JSON string.
                if (next == '"' || next == '\\') {
                    // Steps over both characters, so that the quote of an escaped pair is not
                    // taken for the end of the string on the next pass.
                    end += 2;
                    continue;
                }
            }
            // Overwritten by each further '@', so a password that holds one is masked whole:
            // "u:p@ss@cam" leaves "@cam".
            if (c == '@')
                at = end;
            ++end;
        }

        result.append(text, pos, authority - pos);
        if (at != std::string::npos) {
            result += "***";
            // Resumes at the '@', which the next pass copies after the stars. Either way the
            // position moves past the mark just found, so the loop ends.
            pos = at;
        } else {
            pos = authority;
        }
    }
    return result;
}

namespace {

void redactStrings(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator) {
    if (value.IsString()) {
        const std::string text(value.GetString(), value.GetStringLength());
        const std::string redacted = redactUrls(text);
        // The allocator makes SetString copy the text, which is needed because redacted is a
        // local. Unchanged strings are left alone and take no new memory.
        if (redacted != text)
            value.SetString(redacted.data(), static_cast<rapidjson::SizeType>(redacted.size()), allocator);
    } else if (value.IsArray()) {
        for (auto& element : value.GetArray())
            redactStrings(element, allocator);
    } else if (value.IsObject()) {
        // By index: clang finds the member iterators' != ambiguous in C++20.
        for (rapidjson::SizeType i = 0; i < value.MemberCount(); ++i) {
            auto member = value.MemberBegin() + i;
            // Keys are masked too, since a client can put a URL there.
            redactStrings(member->name, allocator);
            redactStrings(member->value, allocator);
        }
    }
}

} // namespace

// Gives a form of the body fit for the log. Valid JSON is written out again from the masked
// document, so its spacing may differ from what the client sent.
std::string HttpApi::loggableBody(const std::string& body) {
    // The same bounded parse as the routes: a refused body may be nested
    // deep enough to exhaust the stack of an unbounded one.
    rapidjson::Document document;
    if (parseApiJsonObject(body, document)) {
        redactStrings(document, document.GetAllocator());
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    }
    // Without a parse, an escaped character could hide a URL or its '@' from the text search, so
    // such a body is withheld entirely.
    if (body.find('\\') != std::string::npos)
        return "(not shown: not valid JSON and holds escapes)";
    // Reached by plain text without a backslash, and also by the empty body of a GET, since an
    // empty text is not a JSON object.
    return redactUrls(redactCredentials(body));
}

void HttpApi::version(evhttp_request* request, HttpApi&) {
    sendResponse(request, ApiResponse(200, kServerVersion));
}

void HttpApi::check(evhttp_request* request, HttpApi&) {
    sendResponse(request, ApiResponse(200, "OK"));
}

void HttpApi::status(evhttp_request* request, HttpApi&) {
    const auto& pool = ServerContext::instance().threadPool;
    const std::string poolStatus = pool ? pool->getStatusJson() : idlePoolStatus;
    // Marked as JSON, so the client gets a nested object and not a quoted string.
    sendResponse(request, ApiResponse(200, "{\"recording_thread_pool\":" + poolStatus + "}", true));
}

void HttpApi::previewGetImage(evhttp_request* request, HttpApi&) {
    sendResponse(request, ApiResponse(400, "Feature is not enabled (compile without IMAGE_PREVIEW_DISABLED)"));
}

void HttpApi::clearAll(evhttp_request* request, HttpApi&) {
    {
        // The inner block ends the pause before the reply is sent. If clear throws, the destructor
        // still enables notifications and dispatch answers with 500.
        NotificationPause pause;
        ServerContext::instance().clear();
    }
    sendResponse(request, ApiResponse(200, "OK"));
}

void HttpApi::metrics(evhttp_request* request, HttpApi& api) {
    addCommonHeaders(request, "text/plain; charset=UTF-8");
    if (!evhttp_request_get_output_buffer(request)) {
        LOG_ERROR("HttpApi - cannot get output buffer");
        return;
    }
    // Answered on the next pass of the loop, so that the reply shows how long
    // a request waits for the loop.
    const Id key(CommunicatorTypeHttpApi);
    HttpApi* self = &api;
    PendingMetrics& pending = api.pendingMetrics[key];
    pending.request = request;
    pending.requestTime = currentTimeUs();
    // The entry owns its timer: erasing the entry, as the destructor does through finishMetrics,
    // takes the timer along.
    pending.timer =
        std::make_unique<Timer>([self, key](const std::shared_ptr<UserData>&) { self->finishMetrics(key); }, nullptr);
}

// Sends a parked metrics reply, from the timer or from the destructor. The key is taken by value
// because the destructor passes the one stored in the entry that is erased here.
void HttpApi::finishMetrics(const Id key) {
    auto it = pendingMetrics.find(key);
    if (it == pendingMetrics.end())
        return;
    evhttp_request* request = it->second.request;
    const int64_t requestTime = it->second.requestTime;

    const int64_t now = currentTimeUs();
    const double loopDelay = static_cast<double>(now - requestTime) / 1e6;
    const double elapsed = static_cast<double>(now - startTime) / 1e6;
    // The period runs from the previous metrics reply, or from construction, and the count
    // includes this metrics request. 30 requests in 10 seconds give 3; an elapsed time of zero
    // gives 0 instead of a division by zero.
    const double rate = elapsed > 0 ? static_cast<double>(requestCount) / elapsed : 0;

    char delayText[64];
    // Six decimals keep the microseconds: a delay of 1500 microseconds prints as 0.001500.
    snprintf(delayText, sizeof(delayText), "%f", loopDelay);
    const ServerContext& context = ServerContext::instance();
    std::string text;
    text += "ms_event_loop_duration_seconds " + std::string(delayText) + "\n";
    // Rounded to a whole number: 25 requests in 10 seconds show as 3, and 4 in 10 seconds as 0.
    text += "ms_http_requests_per_second " + std::to_string(static_cast<unsigned long long>(std::llround(rate))) + "\n";
    text += "ms_live_connection_count " + std::to_string(context.liveConnections.size()) + "\n";
    text += "ms_recording_connections_count " + std::to_string(context.recordingConnections.size()) + "\n";
    text += "ms_switcher_connections_count " + std::to_string(context.switchers.size()) + "\n";

    // Plain text without the JSON envelope; metrics has already set the headers and checked that
    // this buffer exists.
    evbuffer_add(evhttp_request_get_output_buffer(request), text.data(), text.size());
    evhttp_send_reply(request, 200, "", nullptr);
    // Starts a new period for everyone who asks. When two metrics requests wait together, the
    // second is measured from the reply to the first and shows a rate of 0.
    startTime = now;
    requestCount = 0;
    // Safe inside the timer's own callback: the timer runs a copy of it.
    pendingMetrics.erase(it);
}
