#include "websocket/wsClient.h"

#include "communication/messageContainer.h"
#include "utils/base64.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"
#include "utils/serverContext.h"
#include "utils/stringUtils.h"
#include "utils/timer.h"
#include "websocket/wsFrame.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <event2/buffer.h>
#include <event2/event.h>
#include <sys/random.h>

namespace {

// Masks must not be predictable by the peer (RFC 6455 section 5.3), so they
// come from the kernel rather than rand().
std::string strongRandomBytes(size_t count) {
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

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

timeval toTimeval(int milliseconds) { return timeval{milliseconds / 1000, (milliseconds % 1000) * 1000}; }

} // namespace

WsClient::WsClient(const std::string& host, unsigned port, const std::string& path, const std::string& user,
                   const std::string& password, const std::string& hostHeader, const std::string& protocol)
    : ClientConnectionBase(CommunicatorTypeWsClient, host, port), path(path), hostHeader(hostHeader),
      protocol(protocol) {
    authorization.scheme = HttpAuthorization::SchemeBasic;
    authorization.user = user;
    authorization.password = password;
    key = base64Encode(randomString(16));
}

WsClient::WsClient(const WsClient& other)
    : WsClient(other.host, other.port, other.path, other.authorization.user, other.authorization.password,
               other.hostHeader, other.protocol) {
    timeoutMs = other.timeoutMs;
    pingIntervalMs = other.pingIntervalMs;
}

WsClient::~WsClient() {
    disconnect();
    pingTimer.reset();
    timeoutTimer.reset();
}

void WsClient::disconnect() {
    if (!bufferEvent)
        return;
    bufferevent_setcb(bufferEvent, nullptr, nullptr, nullptr, nullptr);
    bufferevent_free(bufferEvent);
    bufferEvent = nullptr;
}

void WsClient::raise(unsigned type, const std::string& message, int code, int line) {
    RuntimeError error("", __FILE__, line);
    notifyListeners(type, message, std::make_shared<MetadataError>(&error, code));
}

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

void WsClient::armTimeout() {
    timeoutTimer = std::make_shared<Timer>(
        toTimeval(timeoutMs), &WsClient::onTimeout,
        std::make_shared<UserDataCommunicatorWeak>(std::weak_ptr<CommunicatorBase>(weak_from_this())));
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
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    std::string portText = std::to_string(port);
    if (evutil_getaddrinfo(host.c_str(), portText.c_str(), &hints, &addresses) != 0 || !addresses) {
        if (addresses)
            evutil_freeaddrinfo(addresses);
        raise(Warning, "wsClient - get socket address error", 500, __LINE__);
        return false;
    }
    event_base* base = ServerContext::instance().eventBase;
    for (addrinfo* address = addresses; address && base; address = address->ai_next) {
        bufferevent* event = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
        if (!event)
            continue;
        bufferevent_setcb(event, &WsClient::onRead, nullptr, &WsClient::onBufferEvent, this);
        bufferevent_enable(event, EV_READ | EV_WRITE);
        std::string request = buildRequest();
        bufferevent_write(event, request.data(), request.size());
        if (bufferevent_socket_connect(event, address->ai_addr, int(address->ai_addrlen)) == 0) {
            bytesSent += request.size();
            bufferEvent = event;
            LOG_DEBUG("wsClient - connecting to " + host + ":" + portText);
            break;
        }
        bufferevent_setcb(event, nullptr, nullptr, nullptr, nullptr);
        bufferevent_free(event);
    }
    evutil_freeaddrinfo(addresses);
    if (!bufferEvent) {
        raise(Warning, "wsClient - error connect to server", 500, __LINE__);
        return false;
    }
    auto owner = std::make_shared<UserDataCommunicatorWeak>(std::weak_ptr<CommunicatorBase>(weak_from_this()));
    pingTimer = std::make_shared<Timer>(toTimeval(pingIntervalMs), short(EV_PERSIST), &WsClient::onPingTimer, owner);
    // A server that accepts but never answers the handshake would otherwise
    // hold this client, and everything queued in it, for ever.
    armTimeout();
    return true;
}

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
    if (connect())
        sendFrame(message.data, WsFrame::OpcodeText);
}

void WsClient::onRead(bufferevent* event, void* arg) {
    auto* client = static_cast<WsClient*>(arg);
    auto self = client->weak_from_this().lock();
    evbuffer* input = bufferevent_get_input(event);
    size_t length = evbuffer_get_length(input);
    if (length == 0)
        return;
    std::string data(length, '\0');
    evbuffer_remove(input, data.data(), length);
    client->bytesReceived += length;
    client->armTimeout();
    // The bufferevent may be freed from here on (retry, failure, owner).
    client->onReceive(data);
}

void WsClient::onReceive(const std::string& data) {
    receiveBuffer += data;
    if (!handshakeDone) {
        processHandshake();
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
        receiveBuffer.erase(0, headEnd + 4);
        if (!pending.empty() && bufferEvent) {
            bufferevent_write(bufferEvent, pending.data(), pending.size());
            bytesSent += pending.size();
        }
        pending.clear();
        return;
    }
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

void WsClient::onBufferEvent(bufferevent*, short what, void* arg) {
    auto* client = static_cast<WsClient*>(arg);
    int error = EVUTIL_SOCKET_ERROR();
    auto self = client->weak_from_this().lock();
    if (what & BEV_EVENT_CONNECTED)
        LOG_DEBUG("wsClient - connected to " + client->host + ":" + std::to_string(client->port));
    std::string reason;
    if (what & BEV_EVENT_EOF)
        reason = "wsClient - EOF";
    if (what & BEV_EVENT_ERROR)
        reason = std::string("wsClient - communication error: ") + std::strerror(error);
    if (!reason.empty())
        client->stop(reason);
}

void WsClient::onPingTimer(const std::shared_ptr<UserData>& userData) {
    auto data = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
    if (!data)
        return;
    if (auto self = std::dynamic_pointer_cast<WsClient>(data->communicator.lock()))
        self->sendFrame("PING", WsFrame::OpcodePing);
}

void WsClient::onTimeout(const std::shared_ptr<UserData>& userData) {
    auto data = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
    if (!data)
        return;
    auto self = std::dynamic_pointer_cast<WsClient>(data->communicator.lock());
    if (!self || self->stopped)
        return;
    self->stop("wsClient - connection timeout");
}
