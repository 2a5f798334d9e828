/*
 * Carries a byte stream through two HTTP connections to one server, moved by libevent callbacks.
 * The first message from the link starts GET, and messages wait base64-encoded until the GET reply
 * is 200. Then POST opens to the same address, the waiting text goes out on it, and later messages
 * are written straight to it. Bytes arriving on GET after the reply head pass to the link
 * undecoded. A failed connect raises a warning, while a refused reply or a lost connection stops
 * the client for good.
 */
#include "http/httpClient.h"

#include "communication/messageContainer.h"
#include "tcp/clientSocket.h"
#include "utils/base64.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"
#include "utils/stringUtils.h"

#include <ctime>

#include <event2/buffer.h>

namespace {

// Keeps the cookies of clients made within the same second apart.
uint64_t cookieCounter = 0;

} // namespace

HttpClient::HttpClient(const std::string& host, unsigned port, const std::string& path, const std::string& user,
                       const std::string& password, const std::string& hostHeader)
    : ClientConnectionBase(CommunicatorTypeHttpClient, host, port), path(path), hostHeader(hostHeader) {
    authorization.scheme = HttpAuthorization::SchemeBasic;
    authorization.user = user;
    authorization.password = password;
    // Host header, counter and time are joined without separators: "cam:80" with counter 3 at time
    // 1000 gives "cam:8031000". Both request heads send this same value, so it must not change
    // during the client's life.
    sessionCookie = hostHeader + std::to_string(cookieCounter++) + std::to_string(time(nullptr));
}

// Delegating leaves channels, queued messages, the stopped flag and any challenge already received
// behind; the new object begins unconnected.
HttpClient::HttpClient(const HttpClient& other)
    : HttpClient(other.host, other.port, other.path, other.authorization.user, other.authorization.password,
                 other.hostHeader) {}

// The sockets hold this object as their callback argument, so they must be freed before it goes.
HttpClient::~HttpClient() { closeChannels(); }

// Each piece passed in must end with its own line break or be empty, because the break added after
// lastLines is the empty line that closes the head.
std::string HttpClient::buildRequest(const std::string& method, const std::string& typeLine,
                                     const std::string& lastLines) {
    std::string request = method + " " + path + " HTTP/1.1\r\n";
    request += "CSeq: 1\r\n";
    request += authorization.getHeader(method, path);
    request += "User-Agent: Tarnvik Media Server\r\n";
    request += "Host: " + hostHeader + "\r\n";
    request += "x-sessioncookie: " + sessionCookie + "\r\n";
    request += typeLine;
    request += "Pragma: no-cache\r\n";
    request += "Cache-Control: no-cache\r\n";
    request += lastLines + "\r\n";
    return request;
}

std::string HttpClient::buildGetRequest() {
    return buildRequest("GET", "Accept: application/x-rtsp-tunnelled\r\n", "");
}

std::string HttpClient::buildPostRequest() {
    return buildRequest("POST", "Content-Type: application/x-rtsp-tunnelled\r\n", "Content-Length: 32767\r\n");
}

// Works on everything received so far and keeps no state, so it can be called again after each
// read. For "HTTP/1.1 200 OK" and an empty line, the end is found at 15 and length is 19; bytes
// from 19 on already belong to the tunnel.
HttpClient::ReplyHead HttpClient::parseReplyHead(const std::string& received) {
    ReplyHead reply;
    size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos) {
        // Without an end, exactly maxReplyHeadSize bytes still count as incomplete; one more is
        // too long.
        if (received.size() > maxReplyHeadSize)
            reply.state = ReplyHead::TooLong;
        return reply;
    }
    reply.length = end + 4;
    if (reply.length > maxReplyHeadSize) {
        reply.state = ReplyHead::TooLong;
        return reply;
    }
    reply.state = ReplyHead::Complete;
    reply.head = received.substr(0, reply.length);
    // A head that does not split in two keeps the initial status 500, and so counts as a refusal.
    auto words = splitByChar(reply.head, ' ', 2);
    if (words.size() == 2)
        parseUnsigned(words[1], reply.status);
    reply.challenge = extractValue(reply.head, "www-authenticate:", "\r\n");
    return reply;
}

void HttpClient::raiseWarning(const std::string& message, int line) {
    RuntimeError error("", __FILE__, line);
    notifyListeners(Warning, message, std::make_shared<MetadataError>(&error));
}

// A null result means the warning has already been raised, so callers just return.
bufferevent* HttpClient::connect(const std::string& toHost, unsigned toPort, bool post) {
    const char* method = post ? "POST" : "GET";
    // These go into the request head verbatim.
    if (hasLineBreak(path) || hasLineBreak(hostHeader)) {
        raiseWarning("httpClient - invalid path or host", __LINE__);
        return nullptr;
    }
    ClientSocketStart start = startClientSocket(
        toHost, toPort, post ? &HttpClient::onPostChannelRead : &HttpClient::onGetChannelRead,
        &HttpClient::onChannelEvent, this, [this, post] { return post ? buildPostRequest() : buildGetRequest(); });
    if (start.status != ClientSocketStart::Connecting) {
        if (post)
            failTunnel(start.status == ClientSocketStart::NoAddress);
        else
            raiseConnectFailure(start.status == ClientSocketStart::NoAddress);
        return nullptr;
    }
    // The request counts as sent once queued; the failure paths take back what never left.
    bytesSent += start.requestSize;
    LOG_DEBUG("httpClient - connecting to " + toHost + ":" + std::to_string(toPort) + " " + method);
    return start.event;
}

void HttpClient::raiseConnectFailure(bool noAddress) {
    if (noAddress)
        raiseWarning("httpClient - get socket address error", __LINE__);
    else
        raiseWarning("httpClient - error connect to http server", __LINE__);
}

void HttpClient::failTunnel(bool noAddress) {
    // Must be read before closeChannels frees the buffers. The minimum keeps the total from
    // passing below zero: with 100 counted and 120 unsent, 100 is subtracted.
    const uint64_t unsent = unsentBytes(getChannel.event) + unsentBytes(postChannel.event);
    bytesSent -= std::min<uint64_t>(bytesSent, unsent);
    closeChannels();
    // Its GET half is of no use alone: the owner makes the tunnel again.
    stopped = true;
    raiseConnectFailure(noAddress);
}

void HttpClient::write(Channel& channel, const std::string& bytes) {
    if (!channel.event || bytes.empty())
        return;
    bufferevent_write(channel.event, bytes.data(), bytes.size());
    bytesSent += bytes.size();
}

// Pending text and authRetried are kept, so messages queued before a failed GET connect still go
// out if a later attempt succeeds.
void HttpClient::closeChannel(Channel& channel) {
    freeClientSocket(channel.event);
    channel.received.clear();
}

void HttpClient::closeChannels() {
    closeChannel(getChannel);
    closeChannel(postChannel);
}

void HttpClient::openPostChannel() {
    if (postChannel.event)
        return;
    // To the server that GET reached: a name may stand for several, and
    // each must see both halves of the tunnel.
    const std::string address = connectedAddress(getChannel.event);
    if (address.empty()) {
        failTunnel(false);
        return;
    }
    postChannel.event = connect(address, port, true);
    if (!postChannel.event)
        return;
    write(postChannel, postChannel.pending);
    postChannel.pending.clear();
}

// Code 0 reports an ended connection without error metadata; any other code is attached to the
// notification. The state is final before listeners are told.
void HttpClient::stop(const std::string& reason, int code, int line) {
    closeChannels();
    stopped = true;
    if (code == 0) {
        notifyListeners(Stopped, reason, nullptr);
        return;
    }
    RuntimeError error("", __FILE__, line);
    notifyListeners(Stopped, reason, std::make_shared<MetadataError>(&error, code));
}

void HttpClient::onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) {
    // A Warning may make the owner drop this client while we are in here.
    auto self = weak_from_this().lock();
    if (stopped) {
        LOG_DEBUG("httpClient - tunnel to " + host + ":" + std::to_string(port) + " stopped, message dropped");
        return;
    }
    if (!getChannel.event) {
        getChannel.event = connect(host, port, false);
        if (!getChannel.event)
            return;
    }
    // An empty message only starts the GET connection.
    if (message.data.empty())
        return;
    // Each message is encoded by itself, so padding can occur inside the stream: messages of 4 and
    // 3 bytes give 8 and 4 characters, the first ending in "==".
    std::string encoded = base64Encode(message.data);
    if (connected)
        write(postChannel, encoded);
    else
        postChannel.pending += encoded;
}

void HttpClient::onGetChannelRead(bufferevent* event, void* arg) {
    auto* client = static_cast<HttpClient*>(arg);
    // A link or listener may release this client.
    auto self = client->weak_from_this().lock();
    std::string data = takeClientInput(event);
    if (data.empty())
        return;
    client->bytesReceived += data.size();
    if (client->connected) {
        client->sendMessage(MessageContainer(std::move(data)));
        return;
    }
    // The head may arrive over several reads, so it is gathered until its end is seen.
    client->getChannel.received += data;
    client->processGetReply();
}

void HttpClient::processGetReply() {
    ReplyHead reply = parseReplyHead(getChannel.received);
    if (reply.state == ReplyHead::Incomplete)
        return;
    if (reply.state == ReplyHead::TooLong) {
        stop("httpClient - invalid reply from http server", 500, __LINE__);
        return;
    }
    if (reply.status == 200) {
        connected = 1;
        std::string rest = getChannel.received.substr(reply.length);
        getChannel.received.clear();
        if (!rest.empty()) {
            sendMessage(MessageContainer(std::move(rest)));
            // The receiver may have caused a stop; opening POST then would revive a finished
            // tunnel.
            if (stopped)
                return;
        }
        openPostChannel();
        return;
    }
    // One retry, on the same connection; a second 401 falls through to the stop below. The parsed
    // challenge stays in authorization, so the POST head uses it too.
    if (reply.status == 401 && !getChannel.authRetried) {
        authorization.parseChallenge(reply.challenge);
        getChannel.authRetried = true;
        getChannel.received.clear();
        write(getChannel, buildGetRequest());
        return;
    }
    stop("httpClient - server rejected request: " + toLogText(reply.head, 1024), int(reply.status), __LINE__);
}

void HttpClient::onPostChannelRead(bufferevent* event, void*) {
    // Nothing is expected back on the POST connection; keep its input empty.
    evbuffer* input = bufferevent_get_input(event);
    evbuffer_drain(input, evbuffer_get_length(input));
}

void HttpClient::onChannelEvent(bufferevent* event, short what, void* arg) {
    auto* client = static_cast<HttpClient*>(arg);
    // Read first, before other calls can overwrite the socket error.
    int error = EVUTIL_SOCKET_ERROR();
    auto self = client->weak_from_this().lock();
    // Decided while the channels still hold their events, since closing them ends the comparison.
    const char* method = event == client->postChannel.event ? "POST" : "GET";
    if (what & (clientSocketNoAddress | clientSocketConnectFailed)) {
        if (event == client->postChannel.event) {
            client->failTunnel(what & clientSocketNoAddress);
            return;
        }
        // As when the connect could not be started: the tunnel has no
        // connection, and a later message starts it again.
        const uint64_t unsent = unsentBytes(client->getChannel.event) + unsentBytes(client->postChannel.event);
        client->bytesSent -= std::min<uint64_t>(client->bytesSent, unsent);
        client->closeChannels();
        client->raiseConnectFailure(what & clientSocketNoAddress);
        return;
    }
    // Either connection ending ends the tunnel: without GET nothing arrives,
    // without POST nothing can be asked.
    std::string reason =
        clientSocketEvent(event, "httpClient", client->host + ":" + std::to_string(client->port) + " " + method, what, error);
    // An empty reason leaves the tunnel running.
    if (!reason.empty())
        client->stop(reason, 0, __LINE__);
}
