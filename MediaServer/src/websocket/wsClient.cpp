/*
 * Opens a WebSocket connection when the first link message arrives, sends link messages as masked
 * text frames and passes received text and binary payloads on to the links. connect sends the HTTP
 * upgrade request and starts the ping and time-out timers. Until processHandshake accepts the
 * reply, sendFrame collects serialized frames in pending; after that they go straight to the
 * socket and incoming bytes go to processFrames. fail and stop end the client for good, whereas
 * connectFailed leaves it able to connect again.
 */
#include "websocket/wsClient.h"

#include "communication/messageContainer.h"
#include "tcp/clientSocket.h"
#include "utils/base64.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"
#include "utils/stringUtils.h"
#include "utils/timer.h"
#include "websocket/wsFrame.h"

#include <cerrno>
#include <random>

#include <sys/random.h>

namespace {

// Masks must not be predictable by the peer (RFC 6455 section 5.3), so they
// come from the kernel rather than rand().
std::string strongRandomBytes(size_t count) {
    // getrandom may return fewer bytes than asked for, so the loop requests the rest: after 3 of 4
    // it asks for 1. An interrupted call is repeated; on another failure random_device fills what
    // is missing.
    std::string bytes(count, '\0');
    size_t filled = 0;
    while (filled < count) {
        ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
        if (got > 0) {
            filled += size_t(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        std::random_device device;
        for (; filled < count; ++filled)
            bytes[filled] = char(device() & 0xff);
    }
    return bytes;
}

} // namespace

WsClient::WsClient(const std::string& host, unsigned port, const std::string& path, const std::string& user,
                   const std::string& password, const std::string& hostHeader, const std::string& protocol)
    : ClientConnectionBase(CommunicatorTypeWsClient, host, port), path(path), hostHeader(hostHeader),
      protocol(protocol) {
    authorization.scheme = HttpAuthorization::SchemeBasic;
    authorization.user = user;
    authorization.password = password;
    // Kept for the life of the object, because processHandshake checks the server's answer against
    // the same key that buildRequest sent.
    key = base64Encode(randomString(16));
}

// Copies the settings alone. The new client has its own key and starts without a socket, timers or
// queued frames.
WsClient::WsClient(const WsClient& other)
    : WsClient(other.host, other.port, other.path, other.authorization.user, other.authorization.password,
               other.hostHeader, other.protocol) {
    timeoutMs = other.timeoutMs;
    pingIntervalMs = other.pingIntervalMs;
}

WsClient::~WsClient() {
    // The bufferevent's callbacks hold a raw pointer to this object, so it has to be freed before
    // the object goes.
    disconnect();
    pingTimer.reset();
    timeoutTimer.reset();
}

void WsClient::disconnect() {
    freeClientSocket(bufferEvent);
}

void WsClient::raise(unsigned type, const std::string& message, int code, int line) {
    RuntimeError error("", __FILE__, line);
    notifyListeners(type, message, std::make_shared<MetadataError>(&error, code));
}

// Ends the client for good, as stopped makes connect refuse from now on. Listeners are told last,
// when the socket and the time-out are gone, because one of them may release this client. stop
// keeps the same order.
void WsClient::fail(unsigned type, const std::string& message, int code, int line) {
    disconnect();
    timeoutTimer.reset();
    stopped = true;
    raise(type, message, code, line);
}

void WsClient::stop(const std::string& reason) {
    disconnect();
    timeoutTimer.reset();
    stopped = true;
    notifyListeners(Stopped, reason, nullptr);
}

std::string WsClient::buildRequest() {
    std::string request = "GET " + path + " HTTP/1.1\r\n";
    // getHeader has to supply its own line end, since none is added here.
    request += authorization.getHeader("GET", path);
    request += "User-Agent: Tarnvik Media Server\r\n";
    request += "Host: " + hostHeader + "\r\n";
    request += "Pragma: no-cache\r\n";
    request += "Cache-Control: no-cache\r\n";
    request += "Connection: Upgrade\r\n";
    request += "Upgrade: websocket\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    request += "Sec-WebSocket-Key: " + key + "\r\n";
    request += "Sec-WebSocket-Protocol: " + protocol + "\r\n\r\n";
    return request;
}

// Replacing the timer restarts the wait. onRead does this whenever bytes arrive, so timeoutMs
// limits silence and not the length of the connection; replies to the pings keep an idle one open.
void WsClient::armTimeout() {
    timeoutTimer = makeClientTimer(timeoutMs, &WsClient::onTimeout, weak_from_this());
}

bool WsClient::connect() {
    if (bufferEvent)
        return true;
    if (stopped)
        return false;
    // These go into the request head verbatim.
    if (hasLineBreak(path) || hasLineBreak(hostHeader) || hasLineBreak(protocol)) {
        raise(Warning, "wsClient - invalid path, host or protocol", 500, __LINE__);
        return false;
    }
    ClientSocketStart start = startClientSocket(host, port, &WsClient::onRead, &WsClient::onBufferEvent, this,
                                                [this] { return buildRequest(); });
    if (start.status != ClientSocketStart::Connecting) {
        connectFailed(start.status == ClientSocketStart::NoAddress);
        return false;
    }
    bytesSent += start.requestSize;
    bufferEvent = start.event;
    LOG_DEBUG("wsClient - connecting to " + host + ":" + std::to_string(port));
    pingTimer = makeClientTimer(pingIntervalMs, &WsClient::onPingTimer, weak_from_this(), EV_PERSIST);
    // A server that accepts but never answers the handshake would otherwise
    // hold this client, and everything queued in it, for ever.
    armTimeout();
    return true;
}

void WsClient::connectFailed(bool noAddress) {
    // As before the connect: a later connect starts again.
    bytesSent -= std::min<uint64_t>(bytesSent, unsentBytes(bufferEvent));
    // pending is not cleared, so frames queued earlier go out if a later connect succeeds.
    disconnect();
    pingTimer.reset();
    timeoutTimer.reset();
    if (noAddress)
        raise(Warning, "wsClient - get socket address error", 500, __LINE__);
    else
        raise(Warning, "wsClient - error connect to server", 500, __LINE__);
}

// Sends the payload as one complete frame with a fresh mask, which RFC 6455 demands from clients.
// Before the handshake is done the frame is queued in pending; after it, a frame without a socket
// is dropped.
void WsClient::sendFrame(const std::string& payload, int opcode) {
    if (stopped)
        return;
    WsFrame frame;
    frame.setFin(1);
    frame.setOpcode(uint8_t(opcode));
    frame.setMasked(1);
    frame.setMaskKey(strongRandomBytes(4));
    frame.setPayload(payload);
    if (handshakeDone) {
        if (!bufferEvent)
            return;
        std::string bytes;
        frame.serialize(bytes);
        bufferevent_write(bufferEvent, bytes.data(), bytes.size());
        bytesSent += bytes.size();
    } else {
        frame.serialize(pending);
    }
}

void WsClient::onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) {
    // A Warning may make the owner drop this client while we are in here.
    auto self = weak_from_this().lock();
    // When connect fails the message is dropped, not queued.
    if (connect())
        sendFrame(message.data, WsFrame::OpcodeText);
}

void WsClient::onRead(bufferevent* event, void* arg) {
    auto* client = static_cast<WsClient*>(arg);
    auto self = client->weak_from_this().lock();
    std::string data = takeClientInput(event);
    if (data.empty())
        return;
    client->bytesReceived += data.size();
    client->armTimeout();
    // The bufferevent may be freed from here on (retry, failure, owner).
    client->onReceive(data);
}

void WsClient::onReceive(const std::string& data) {
    receiveBuffer += data;
    if (!handshakeDone) {
        processHandshake();
        // A refused login also ends up here, with a new connection under way and the buffer empty.
        // After success the code goes on, since the server's first frames may have arrived
        // together with its reply.
        if (!handshakeDone || stopped)
            return;
    }
    processFrames();
}

void WsClient::processHandshake() {
    size_t headEnd = receiveBuffer.find("\r\n\r\n");
    if (headEnd == std::string::npos || receiveBuffer.find("HTTP") == std::string::npos) {
        if (receiveBuffer.size() > maxHandshakeReplySize)
            fail(Error, "wsClient - invalid handshake reply", 500, __LINE__);
        return;
    }
    if (headEnd > maxHandshakeReplySize) {
        fail(Error, "wsClient - invalid handshake reply", 500, __LINE__);
        return;
    }
    std::string header = receiveBuffer.substr(0, headEnd);
    unsigned status = 500;
    auto words = splitByChar(header, ' ', 2);
    if (words.size() == 2)
        parseUnsigned(words[1], status);

    if (status == 101) {
        if (extractValue(header, "sec-websocket-accept:", "\r\n") != makeWebSocketAccept(key)) {
            fail(Error, "wsClient - \"Sec-WebSocket-Accept:\" invalid or not found", 500, __LINE__);
            return;
        }
        if (extractValue(header, "sec-websocket-protocol:", "\r\n") != protocol) {
            fail(Error, "wsClient - unknown or not specified WS protocol", 500, __LINE__);
            return;
        }
        handshakeDone = 1;
        // Removes the head and its four closing bytes: with headEnd 120, the frames start at 124.
        receiveBuffer.erase(0, headEnd + 4);
        if (!pending.empty() && bufferEvent) {
            bufferevent_write(bufferEvent, pending.data(), pending.size());
            bytesSent += pending.size();
        }
        pending.clear();
        return;
    }
    // One retry with the server's challenge; a second 401 falls through to fail. disconnect must
    // come first, because connect returns at once while bufferEvent is set, and the old reply must
    // not be read as part of the new one.
    if (status == 401 && !authRetried) {
        authorization.parseChallenge(extractValue(header, "www-authenticate:", "\r\n"));
        authRetried = true;
        disconnect();
        receiveBuffer.clear();
        connect();
        return;
    }
    fail(status == 404 || status == 503 ? Stopped : Error,
         "wsClient - server rejected request: " + toLogText(header, 1024), int(status), __LINE__);
}

// Handles the complete frames in the buffer and keeps an unfinished one for the next read. With a
// 6-byte frame and 3 bytes of another, offset stops at 6 and the 3 bytes stay.
void WsClient::processFrames() {
    size_t offset = 0;
    while (offset < receiveBuffer.size()) {
        WsFrame frame;
        size_t consumed = 0;
        auto status = frame.parseFrom(reinterpret_cast<const uint8_t*>(receiveBuffer.data()) + offset,
                                      receiveBuffer.size() - offset, consumed);
        if (status == WsFrame::ParseStatus::TooLarge) {
            fail(Error, "wsClient - invalid input data", 500, __LINE__);
            return;
        }
        if (status == WsFrame::ParseStatus::NeedMore)
            break;
        offset += consumed;
        switch (frame.getOpcode()) {
        case WsFrame::OpcodeClose:
            stop("");
            return;
        case WsFrame::OpcodeText:
        case WsFrame::OpcodeBinary:
            sendMessage(MessageContainer(frame.getPayload()));
            break;
        case WsFrame::OpcodePing:
            sendFrame(frame.getPayload(), WsFrame::OpcodePong);
            break;
        // A pong needs no handling here: its bytes have already restarted the time-out in onRead.
        default:
            break;
        }
        // A link may have ended this client while it handled the message.
        if (stopped || !bufferEvent) {
            receiveBuffer.erase(0, offset);
            return;
        }
    }
    receiveBuffer.erase(0, offset);
    if (receiveBuffer.size() > maxBufferedSize)
        fail(Error, "wsClient - invalid input data", 500, __LINE__);
}

void WsClient::onBufferEvent(bufferevent* event, short what, void* arg) {
    auto* client = static_cast<WsClient*>(arg);
    // Read before anything else, as later calls could overwrite the socket error.
    int error = EVUTIL_SOCKET_ERROR();
    auto self = client->weak_from_this().lock();
    if (what & (clientSocketNoAddress | clientSocketConnectFailed)) {
        client->connectFailed(what & clientSocketNoAddress);
        return;
    }
    std::string reason = clientSocketEvent(event, "wsClient", client->host + ":" + std::to_string(client->port), what, error);
    if (!reason.empty())
        client->stop(reason);
}

// A ping that fires before the handshake is done waits in pending like other frames, and after
// stop sendFrame ignores it.
void WsClient::onPingTimer(const std::shared_ptr<UserData>& userData) {
    if (auto self = clientTimerOwner<WsClient>(userData))
        self->sendFrame("PING", WsFrame::OpcodePing);
}

void WsClient::onTimeout(const std::shared_ptr<UserData>& userData) {
    auto self = clientTimerOwner<WsClient>(userData);
    if (!self || self->stopped)
        return;
    self->stop("wsClient - connection timeout");
}
