/*
 * Serves the package's HTTP API on the loopback address with one library thread per connection.
 * For each request the library passes the URI, then calls the access handler once for the headers,
 * again for body data and a last time without data; that last call picks the route by name and
 * answers. A RequestData kept in the library's context pointer carries the state between these
 * calls until the completion callback deletes it. Connection callbacks feed the deadlines and the
 * lingering closer, so both must outlive the daemon. Most answers are JSON whose own status member
 * tells success from failure.
 */
#include "web/httpServer.h"

#include "runtime/http.h"
#include "runtime/logger.h"
#include "runtime/utilsString.h"
#include "web/clipPush.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

const char* const kClipUploadRoute = "clip_upload.cgi";
// The package's path on the camera's web server, which passes requests on
// with their path unchanged.
const char* const kPackagePath = "/local/kestrova/";

// The object is left open on purpose: sendResponse adds its "data" member before the closing
// brace, sendError only the brace.
std::string envelope(int status, const std::string& message) {
    return "{\"status\": " + std::to_string(status) + ", \"message\": \"" + Utils::jsonEscape(message) + "\"";
}

// The body is copied because callers pass temporaries that are gone before the library has sent
// them. Destroying the response gives up this function's reference; a queued response keeps the
// library's own.
MHD_Result queue(MHD_Connection* connection, unsigned status, const std::string& contentType, const std::string& body) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, "Content-Type", contentType.c_str());
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

// The request line's URI as the client wrote it. The library hands it over
// on the connection's own thread just before the request's first call of
// the access handler, which takes it.
struct RequestUri {
    MHD_Connection* connection = nullptr;
    std::string uri;
};
// One per thread is enough, since each connection has its own thread and handles its requests one
// after the other.
thread_local RequestUri requestUri;

// Gives the query still escaped, without the fragment. For "/x?a=1#t" the marks are at 2 and 6, so
// three characters from 3 are taken: "a=1". Without a "#" the count becomes huge and substr stops
// at the end. The stored URI is cleared so that a later request cannot pick it up.
std::string takeRawQuery(MHD_Connection* connection) {
    std::string query;
    if (requestUri.connection == connection) {
        const size_t mark = requestUri.uri.find('?');
        if (mark != std::string::npos)
            query = requestUri.uri.substr(mark + 1, requestUri.uri.find('#', mark) - mark - 1);
    }
    requestUri = {};
    return query;
}

} // namespace

void* HttpServer::onRequestUri(void*, const char* uri, MHD_Connection* connection) {
    requestUri.connection = connection;
    requestUri.uri = uri ? uri : "";
    // No context yet: the access handler's first call makes it.
    return nullptr;
}

HttpServer::HttpServer() : HttpServer(Limits(), Services()) {}

HttpServer::HttpServer(const Limits& limits) : HttpServer(limits, Services()) {}

// The member is read through `this`, because the parameter of the same name hands its contents
// over to it. Without a shared set of configuration files the server uses its own.
HttpServer::HttpServer(const Limits& limits, Services services)
    : limits(limits), services(std::move(services)),
      configurationFiles(this->services.configurationFiles ? *this->services.configurationFiles
                                                           : ownConfigurationFiles) {}

HttpServer::~HttpServer() {
    stop();
}

// Calling it on a running server changes nothing and succeeds, even with another port.
bool HttpServer::start(int port) {
    if (daemon)
        return true;
    stopping = false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both helpers are made before the daemon, because its connection callback may use them as
    // soon as it listens.
    deadlines = std::make_unique<ConnectionDeadlines>();
    closer = std::make_unique<LingeringCloser>(limits.lingerTime, limits.maxLingerBytes);
    daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, static_cast<uint16_t>(port),
        nullptr, nullptr, &HttpServer::onRequest, this, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_NOTIFY_COMPLETED,
        &HttpServer::onRequestCompleted, this, MHD_OPTION_NOTIFY_CONNECTION, &HttpServer::onConnection, this,
        MHD_OPTION_URI_LOG_CALLBACK, &HttpServer::onRequestUri, this, MHD_OPTION_CONNECTION_TIMEOUT,
        limits.idleTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        limits.maxHeaderBytes, MHD_OPTION_CONNECTION_LIMIT, limits.maxConnections, MHD_OPTION_END);
    if (!daemon) {
        deadlines.reset();
        closer.reset();
        return false;
    }
    return true;
}

// The library's stop waits for the connection threads, so the stop signals are given first. The
// helpers go last, since closing connections still call onConnection. A second call finds no
// daemon and does no harm, which lets the destructor call it too.
void HttpServer::stop() {
    if (daemon) {
        // A request that runs a tool, or waits for a camera, would hold the library's stop.
        stopping = true;
        ClipPush::beginStop();
        MHD_stop_daemon(daemon);
        ClipPush::endStop();
        daemon = nullptr;
    }
    deadlines.reset();
    closer.reset();
}

void HttpServer::onConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info)
            server->deadlines->add(connection, info->connect_fd, server->limits.headerTimeout);
    } else {
        // Forgotten while the descriptor is still open: once closed, its number may be given to a
        // new connection, and an old deadline would then shut down the wrong one.
        server->deadlines->remove(connection);
        // The library closes its descriptor after this returns; a duplicate
        // keeps the socket open for the lingering close.
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info)
            server->closer->close(::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0));
    }
}

// Called several times for one request. The first call has no context and only sets up limits or
// refuses; calls with data store it; the call with a size of zero means that the body is complete
// and runs the route. Setting the size to zero tells the library that the data was taken.
MHD_Result HttpServer::onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                 const char*, const char* uploadData, size_t* uploadDataSize, void** context) {
    auto* server = static_cast<HttpServer*>(cls);
    auto* request = static_cast<RequestData*>(*context);
    const std::string path = url ? url : "";
    if (!request) {
        // Owned by the library's context pointer from here on, and deleted in onRequestCompleted,
        // also for a refused request.
        request = new RequestData();
        *context = request;
        request->rawQuery = takeRawQuery(connection);
        const bool upload = routeName(path) == kClipUploadRoute;
        // An upload streams into a file and takes as long as the link needs,
        // as long as it makes progress: its bound is the archive's size,
        // checked as it arrives.
        server->deadlines->setLimit(connection,
                                    upload ? server->limits.uploadProgressTimeout : server->limits.bodyTimeout);
        request->maxUploadBytes = server->limits.maxClipArchiveBytes;
        if (upload) {
            // fetch_add returns the count before the addition, so two threads cannot both take the
            // last slot. With a limit of 2 and two uploads running, a third reads 2, takes its
            // addition back and is refused. Its countedUpload stays false, so completion does not
            // subtract a second time.
            if (server->uploads.fetch_add(1) >= server->limits.maxUploadsInFlight) {
                server->uploads.fetch_sub(1);
                request->uploadError = "Http API: too many clip uploads, try again later";
                // Answered before its body: the library closes the connection.
                return sendError(connection, 503, "Http API: too many clip uploads, try again later");
            }
            request->countedUpload = true;
        }
        // A body announced past the limit is refused before it is read.
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // This is only an early check. A length that is not a number converts to 0 and passes, and
        // a chunked body has none; the bytes that really arrive are counted below.
        if (!upload && length && std::strtoull(length, nullptr, 10) > server->limits.maxBodyBytes) {
            request->bodyTooLarge = true;
            return sendError(connection, 413, "Http API: request body too large");
        }
        return MHD_YES;
    }
    request->setMethod(method ? method : "");
    const std::string& verb = request->getMethod();
    if (*uploadDataSize != 0 && verb != "GET" && verb != "OPTIONS") {
        if (routeName(path) == kClipUploadRoute) {
            // Each piece of data starts the time anew, so the limit bounds the pause between
            // pieces and not the whole upload.
            server->deadlines->setLimit(connection, server->limits.uploadProgressTimeout);
            const MHD_Result result = server->onClipUploadData(connection, request, uploadData, *uploadDataSize);
            *uploadDataSize = 0;
            return result;
        }
        // A chunked body past the limit is read to its end and dropped, then
        // answered with an error; the body deadline bounds how long that takes.
        if (request->bodyTooLarge || request->getBody().size() + *uploadDataSize > server->limits.maxBodyBytes) {
            // The flag stays set for the rest of the request. With a limit of 1000, 900 bytes held
            // and 200 arriving, the piece is dropped, and so is a later one of 50 that would have
            // fitted.
            request->bodyTooLarge = true;
        } else {
            request->appendBody(uploadData, *uploadDataSize);
        }
        *uploadDataSize = 0;
        return MHD_YES;
    }
    // A body sent with GET or OPTIONS is taken and ignored.
    if (*uploadDataSize != 0) {
        *uploadDataSize = 0;
        return MHD_YES;
    }

    // The whole request is here, so no deadline may cut the connection while the route works.
    // Completion sets the next one.
    server->deadlines->setLimit(connection, std::chrono::milliseconds::zero());
    // Headers and query arguments are collected before the form check below, which reads the
    // content type from them.
    MHD_get_connection_values(connection, static_cast<MHD_ValueKind>(MHD_HEADER_KIND | MHD_GET_ARGUMENT_KIND),
                              &HttpServer::onConnectionValue, request);
    if (Logger::getLevel() > Logger::Debug)
        Logger::log("Path: " + path + "?" + getQueryString(request), Logger::Trace);
    if (request->bodyTooLarge)
        return sendError(connection, 413, "Http API: request body too large");
    // Form fields join the query's arguments, so a route reads both with getArgument.
    if (!request->getBody().empty() && getHeader(request, "Content-Type") == "application/x-www-form-urlencoded") {
        for (const auto& [key, value] : parseFormData(request->getBody()))
            request->addArgument(key, value);
    }
    // The C boundary: what a route lets escape is logged and answered with
    // an error instead of ending the process.
    try {
        return server->route(connection, path, request);
    } catch (const std::exception& error) {
        Logger::log(std::string("Http API: request failed: ") + error.what(), Logger::Error);
    } catch (...) {
        Logger::log("Http API: request failed", Logger::Error);
    }
    return sendError(connection, 500, "Http API: internal error");
}

// Runs for answered and broken-off requests alike, which makes it the one place where an accepted
// upload's slot is given back. The context is null when the request ended before the access
// handler's first call.
void HttpServer::onRequestCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    auto* server = static_cast<HttpServer*>(cls);
    auto* request = static_cast<RequestData*>(*context);
    if (request && request->countedUpload)
        server->uploads.fetch_sub(1);
    delete request;
    *context = nullptr;
    // The next request on a kept-alive connection gets a header deadline of its own.
    server->deadlines->setLimit(connection, server->limits.headerTimeout);
}

// An argument without "=" comes with a null value and is left out. MHD_YES makes the library go on
// to the next pair.
MHD_Result HttpServer::onConnectionValue(void* cls, MHD_ValueKind kind, const char* key, const char* value) {
    if (!key || !value)
        return MHD_YES;
    auto* request = static_cast<RequestData*>(cls);
    if (kind == MHD_GET_ARGUMENT_KIND)
        request->addArgument(key, value);
    else
        request->addHeader(key, value);
    return MHD_YES;
}

// Accepts the path with or without the package's prefix: "/local/kestrova/clips.cgi" and
// "/clips.cgi" both give "clips.cgi". "/local/other/clips.cgi" keeps its inner slashes and gives
// an empty name, which matches no route.
std::string HttpServer::routeName(const std::string& path) {
    std::string name;
    if (path.rfind(kPackagePath, 0) == 0)
        name = path.substr(std::strlen(kPackagePath));
    else if (!path.empty() && path[0] == '/')
        name = path.substr(1);
    // One segment, nothing after the route's own name.
    if (name.find('/') != std::string::npos)
        return {};
    return name;
}

// OPTIONS is answered before the lookup, so a preflight request succeeds for an unknown path too.
MHD_Result HttpServer::route(MHD_Connection* connection, const std::string& url, RequestData* request) {
    if (request->getMethod() == "OPTIONS")
        return onOptionsRequest(connection, request);
    using Handler = MHD_Result (HttpServer::*)(MHD_Connection*, RequestData*);
    // Built on first use and only read afterwards, so connection threads share it without a lock.
    // A new route needs its entry here.
    static const std::map<std::string, Handler> routes = {
        {"api_check.cgi", &HttpServer::onApiCheckRequest},
        {"streams.cgi", &HttpServer::onStreamsRequest},
        {"clips.cgi", &HttpServer::onClipsRequest},
        {"playlists.cgi", &HttpServer::onPlaylistsRequest},
        {"trackers.cgi", &HttpServer::onTrackersRequest},
        {"output_info.cgi", &HttpServer::onOutputInfoRequest},
        {"audio_push_info.cgi", &HttpServer::onAudioPushInfoRequest},
        {"playlist_switch.cgi", &HttpServer::onPlaylistSwitchRequest},
        {"playlist_queue_push.cgi", &HttpServer::onPlaylistQueuePushRequest},
        {"playlist_queue_clear.cgi", &HttpServer::onPlaylistQueueClearRequest},
        {"playlist_queue_list.cgi", &HttpServer::onPlaylistQueueListRequest},
        {"playlist_queue_play_next.cgi", &HttpServer::onPlaylistQueuePlayNextRequest},
        {"clip_list.cgi", &HttpServer::onClipListRequest},
        {kClipUploadRoute, &HttpServer::onClipUploadRequest},
        {"clip_remove.cgi", &HttpServer::onClipRemoveRequest},
        {"clip_preview.cgi", &HttpServer::onClipPreviewRequest},
        {"get_storage.cgi", &HttpServer::onGetStorageRequest},
        {"generate_silence.cgi", &HttpServer::onGenerateSilenceRequest},
        {"proxy.cgi", &HttpServer::onProxyRequest},
        {"ws_authorization.cgi", &HttpServer::onWsAuthorizationRequest},
        {"network_camera_list.cgi", &HttpServer::onNetworkCameraListRequest},
        {"get_max_framerate.cgi", &HttpServer::onGetMaxFramerateRequest},
        {"report.cgi", &HttpServer::onReportRequest},
    };
    const auto found = routes.find(routeName(url));
    if (found == routes.end())
        return sendError(connection, 400, "Http API: unknown request: " + url);
    return (this->*found->second)(connection, request);
}

// "a=1&b=x%20y&c" gives a as "1" and b as "x y"; c has no "=" and is skipped. The first "="
// separates, so a value may contain more of them. Names are stored as sent, and the last of
// several equal names counts.
std::map<std::string, std::string> HttpServer::parseFormData(const std::string& body) {
    std::map<std::string, std::string> fields;
    std::vector<std::string> pieces;
    Utils::splitAny(body, "&", pieces);
    for (const std::string& piece : pieces) {
        const size_t equals = piece.find('=');
        if (piece.empty() || equals == std::string::npos)
            continue;
        std::string value = piece.substr(equals + 1);
        // The text is unescaped in place and the new length returned; the resize cuts off what is
        // left behind it. "x%20y" shrinks from 5 characters to 3.
        value.resize(MHD_http_unescape(value.data()));
        fields[piece.substr(0, equals)] = value;
    }
    return fields;
}

// A missing argument and an empty one both come back as an empty string, so callers cannot tell
// them apart.
std::string HttpServer::getArgument(const RequestData* request, std::string name) {
    Utils::toLowerInPlace(name);
    auto found = request->getArgs().find(name);
    return found == request->getArgs().end() ? std::string() : found->second;
}

std::string HttpServer::getHeader(const RequestData* request, std::string name) {
    Utils::toLowerInPlace(name);
    auto found = request->getHeaders().find(name);
    return found == request->getHeaders().end() ? std::string() : found->second;
}

// Rebuilt from the parsed arguments and escaped again, so an "&" inside a value does not look like
// a separator. Order and spelling may differ from what the client sent; rawQuery holds that text.
std::string HttpServer::getQueryString(const RequestData* request) {
    std::string query;
    for (const auto& [key, value] : request->getArgs()) {
        if (!query.empty())
            query += '&';
        query += Http::urlEscape(key) + "=" + Http::urlEscape(value);
    }
    return query;
}

// `data` goes into the answer as it is, so it must already be valid JSON; a plain string needs its
// quotes.
MHD_Result HttpServer::sendResponse(MHD_Connection* connection, int status, const std::string& message,
                                    const std::string& data) {
    return queue(connection, MHD_HTTP_OK, "application/json", envelope(status, message) + ", \"data\": " + data + "}");
}

// The HTTP status is 200 here as well: an error of 413 shows only in the JSON's "status", which
// clients have to read.
MHD_Result HttpServer::sendError(MHD_Connection* connection, int status, const std::string& message) {
    Logger::log(message, Logger::Error);
    return queue(connection, MHD_HTTP_OK, "application/json", envelope(status, message) + "}");
}

// Unlike sendError, this puts `status` on the HTTP response itself and leaves it out of the body.
MHD_Result HttpServer::sendMessage(MHD_Connection* connection, int status, const std::string& message) {
    Logger::log(message, Logger::Error);
    return queue(connection, static_cast<unsigned>(status), "application/json",
                 "{\"message\": \"" + Utils::jsonEscape(message) + "\"}");
}

MHD_Result HttpServer::sendBuffer(MHD_Connection* connection, const std::string& contentType, const std::string& body) {
    // The library writes "Content-Length" itself and refuses one of ours.
    return queue(connection, MHD_HTTP_OK, contentType, body);
}

// Takes over `fd` in every case: the library closes it together with the response, and the failure
// path closes it here. Callers must not use or close it afterwards.
MHD_Result HttpServer::sendFile(MHD_Connection* connection, int status, uint64_t size, int fd) {
    MHD_Response* response = MHD_create_response_from_fd64(size, fd);
    if (!response) {
        ::close(fd);
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "image/*");
    const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    return result;
}

// `successData` replaces the result's value when given. When it is null the value itself becomes
// the "data" member, so it must then be JSON.
MHD_Result HttpServer::sendOutputResult(MHD_Connection* connection, const Result<std::string>& result,
                                        const char* successData) {
    if (!result)
        return sendError(connection, 500, "Http API: " + result.error());
    return sendResponse(connection, 200, "OK", successData ? std::string(successData) : result.value());
}

MHD_Result HttpServer::onOptionsRequest(MHD_Connection* connection, RequestData* request) {
    const std::string allowHeaders = getHeader(request, "Access-Control-Request-Headers");
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, "Content-Type", "text/plain charset=UTF-8");
    // The headers the client asks for are granted by repeating its own list; without such a list
    // the answer leaves the header out.
    if (!allowHeaders.empty())
        MHD_add_response_header(response, "Access-Control-Allow-Headers", allowHeaders.c_str());
    MHD_add_response_header(response, "Access-Control-Max-Age", "172800");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}
