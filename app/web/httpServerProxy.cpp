#include "web/httpServer.h"

#include "output/networkScanner.h"
#include "runtime/http.h"
#include "runtime/logger.h"
#include "runtime/utilsString.h"
#include "web/cameraSlots.h"
#include "web/mappedBuffer.h"
#include "web/urlParts.h"

#include <curl/curl.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

namespace {

constexpr long kProxyTimeoutSeconds = 10;
constexpr size_t kLoggedBodyLength = 1000;

// Connections to one camera at once: small cameras keep few sessions and
// drop the rest, and the media server's own session to the camera needs
// one. A request takes its camera's turn before it connects and waits for
// one within its time-out; a camera that never answers holds only its own
// turns. With the cap on each answer, this bounds what one camera's answers
// hold.
constexpr int kConnectionsPerCamera = 2;
CameraSlots cameraSlots(kConnectionsPerCamera);

// A proxied answer's body, held by the server library until it is sent;
// the request's turn at its camera goes back with it.
struct SentBody {
    MappedBuffer bytes;
    std::string turnAt; // the camera whose turn this holds; empty: none
    ~SentBody() {
        if (!turnAt.empty())
            cameraSlots.give(turnAt);
    }
};

void freeSentBody(void* cls) {
    delete static_cast<SentBody*>(cls);
}

MHD_Result queueProxyAnswer(MHD_Connection* connection, int status, const std::vector<std::string>& headerLines,
                            std::unique_ptr<SentBody> sent);

const char* const kMissingTarget =
    "Http API: missing parameter target_camera_ip, target_camera_port or cannot resolve mDNS name";

// Request headers a browser relies on end to end; hop-by-hop ones, Host, the
// client's own cookies and authorization and the proxy's instructions stay here.
const char* const kForwardedRequestHeaders[] = {
    "Accept",   "Accept-Encoding", "Accept-Language",     "Content-Type", "If-Match",
    "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range", "Range",
};

// Headers of the camera's answer that belong to its connection with us, and
// the body length, which the server library writes for the body it sends.
const char* const kHopByHopHeaders[] = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
    "trailer",    "transfer-encoding", "upgrade", "content-length",
};

bool isHopByHop(const std::string& lowerName, const std::vector<std::string>& connectionOptions) {
    for (const char* name : kHopByHopHeaders)
        if (lowerName == name)
            return true;
    for (const std::string& option : connectionOptions)
        if (lowerName == option)
            return true;
    return false;
}

// Header names listed in the final block's "Connection" header.
std::vector<std::string> connectionOptions(const std::vector<std::string>& lines, size_t first) {
    std::vector<std::string> options;
    for (size_t i = first; i < lines.size(); ++i) {
        std::string name, value;
        if (!Http::parseHeaderLine(lines[i], name, value) || Utils::toLower(name) != "connection")
            continue;
        std::vector<std::string> parts;
        Utils::splitAny(value, ",", parts);
        for (std::string& part : parts)
            if (!Utils::trim(part).empty())
                options.push_back(Utils::toLower(part));
    }
    return options;
}

// The camera is named by its parts alone: a part that would reach into
// another (a host with "@" or "/", a path without its leading "/") could
// point the request, and the credentials, at another server.
bool isHostText(const std::string& host) {
    for (unsigned char c : host)
        if (c <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\')
            return false;
    return true;
}

bool isPortText(const std::string& port) {
    if (port.empty() || port.size() > 5)
        return false;
    for (unsigned char c : port)
        if (!std::isdigit(c))
            return false;
    const long value = std::stol(port);
    return value > 0 && value <= 65535;
}

void proxyCurlOptions(CURL* handle) {
    // The transfer framing is undone here (the server library frames what it
    // sends); a content encoding stays, with its header, for the client to undo.
    curl_easy_setopt(handle, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

bool isPathText(const std::string& path) {
    if (path.empty())
        return true;
    if (path[0] != '/')
        return false;
    for (unsigned char c : path)
        if (c <= ' ' || c == 0x7f || c == '#')
            return false;
    return true;
}

} // namespace

MHD_Result HttpServer::onProxyRequest(MHD_Connection* connection, RequestData* request) {
    UrlParts target;
    target.scheme = Utils::toLower(getHeader(request, "x-target-camera-protocol"));
    if (target.scheme.empty())
        target.scheme = "http";
    if (target.scheme != "http" && target.scheme != "https")
        return sendMessage(connection, 400, "Http API: target_camera_protocol must be http or https");
    target.host = getHeader(request, "x-target-camera-ip");
    const std::string mdnsName = getHeader(request, "x-target-camera-mdns");
    if (!mdnsName.empty()) {
        target.host = services.networkScanner ? services.networkScanner->getIp(mdnsName) : std::string();
    }
    target.port = getHeader(request, "x-target-camera-port");
    const std::string user = getHeader(request, "x-target-camera-user");
    const std::string password = getHeader(request, "x-target-camera-pass");
    if (!user.empty() && !password.empty()) {
        target.user = Http::urlEscape(user);
        target.password = Http::urlEscape(password);
    }
    target.path = getHeader(request, "x-target-camera-path");
    if (target.host.empty() || target.port.empty())
        return sendMessage(connection, 400, kMissingTarget);
    if (!isHostText(target.host) || !isPortText(target.port) || !isPathText(target.path))
        return sendMessage(connection, 400, "Http API: invalid target_camera_ip, target_camera_port or target_camera_path");
    if (!request->rawQuery.empty())
        target.path += "?" + request->rawQuery;

    Http::ForwardRequest forwarded;
    forwarded.method = request->getMethod();
    forwarded.url = target.compose(UrlParts::All);
    forwarded.body = forwarded.method == "GET" || forwarded.method == "HEAD" ? std::string() : request->getBody();
    forwarded.timeoutSeconds = kProxyTimeoutSeconds;
    forwarded.maxBodyBytes = limits.maxProxyAnswerBytes;
    for (const char* name : kForwardedRequestHeaders) {
        const std::string value = getHeader(request, name);
        if (!value.empty())
            forwarded.headers.push_back(std::string(name) + ": " + value);
    }
    if (Logger::getLevel() > Logger::Debug)
        Logger::log("Http proxy " + forwarded.method + ": " + Http::redactSecrets(forwarded.url), Logger::Trace);

    // The turn first, and the transfer's own time from then on.
    const std::string camera = Utils::toLower(target.host) + ":" + target.port;
    if (!cameraSlots.take(camera, std::chrono::steady_clock::now() + std::chrono::seconds(kProxyTimeoutSeconds),
                          stopping))
        return sendMessage(connection, 503, "Http API: too many camera requests at once");
    auto sent = std::make_unique<SentBody>();
    sent->turnAt = camera;
    bool noMemory = false;
    forwarded.bodySink = [&](const char* bytes, size_t count) {
        noMemory = !sent->bytes.append(bytes, count);
        return !noMemory;
    };
    std::unique_ptr<Http::Response> answer = Http::forward(forwarded, [&](CURL* handle) {
        proxyCurlOptions(handle);
        Http::endWhenSet(handle, stopping);
    });
    if (answer->curlCode == CURLE_FILESIZE_EXCEEDED)
        return sendMessage(connection, 502,
                           "Http API: camera answer larger than " + std::to_string(forwarded.maxBodyBytes) + " bytes");
    if (noMemory)
        return sendMessage(connection, 502, "Http API: no memory for the camera answer");
    if (answer->curlCode != CURLE_OK)
        sent = std::make_unique<SentBody>(); // a part of an answer is no answer; the slot goes back now
    if (answer->status == 401)
        answer->status = 400;
    return queueProxyAnswer(connection, answer->status, answer->headers, std::move(sent));
}

MHD_Result HttpServer::sendProxyResponse(MHD_Connection* connection, int status,
                                         const std::vector<std::string>& headerLines, const std::string& body) {
    auto sent = std::make_unique<SentBody>();
    if (!sent->bytes.append(body.data(), body.size()))
        return MHD_NO;
    return queueProxyAnswer(connection, status, headerLines, std::move(sent));
}

namespace {

MHD_Result queueProxyAnswer(MHD_Connection* connection, int status, const std::vector<std::string>& headerLines,
                            std::unique_ptr<SentBody> sent) {
    const MappedBuffer& body = sent->bytes;
    if (status >= 300 && body.size() > 0) {
        std::string shown =
            Http::redactSecrets(std::string(body.data(), std::min(body.size(), kLoggedBodyLength)));
        if (body.size() > kLoggedBodyLength)
            shown += "...";
        Logger::log(shown, Logger::Error);
    }
    // The body is handed over, not copied, and unmapped once it is sent.
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        body.size(), const_cast<char*>(body.data()), &freeSentBody, sent.get());
    if (!response)
        return MHD_NO;
    sent.release();

    // Only the final answer's block counts: walk back from the line before
    // the closing blank line to the blank line of the block before it.
    size_t first = 0;
    const size_t end = headerLines.empty() ? 0 : headerLines.size() - 1;
    for (size_t i = end; i > 0; --i) {
        if (headerLines[i - 1] == "\r\n") {
            first = i;
            break;
        }
    }
    const std::vector<std::string> options = connectionOptions(headerLines, first);
    for (size_t i = first; i < end; ++i) {
        std::string name, value;
        if (!Http::parseHeaderLine(headerLines[i], name, value) || name.empty() || value.empty())
            continue;
        if (name == "Cache-Control" || isHopByHop(Utils::toLower(name), options))
            continue;
        MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    MHD_add_response_header(response, "Cache-Control", "no-store, max-age=0");
    const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    return result;
}

} // namespace
