#include "tcp/tcpClient.h"

#include "communication/messageContainer.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"
#include "utils/serverContext.h"
#include "utils/timer.h"

#include <cerrno>
#include <cstring>

#include <event2/buffer.h>
#include <event2/event.h>

TcpClient::TcpClient(const std::string& host, unsigned port)
    : ClientConnectionBase(CommunicatorTypeTcpClient, host, port) {}

TcpClient::TcpClient(const TcpClient& other)
    : ClientConnectionBase(CommunicatorTypeTcpClient, other.host, other.port),
      std::enable_shared_from_this<TcpClient>(), timeoutMs(other.timeoutMs) {}

TcpClient::~TcpClient() {
    closeSocket();
    timeoutTimer.reset();
}

void TcpClient::closeSocket() {
    if (!bufferEvent)
        return;
    bufferevent_setcb(bufferEvent, nullptr, nullptr, nullptr, nullptr);
    bufferevent_free(bufferEvent);
    bufferEvent = nullptr;
}

void TcpClient::raiseWarning(const std::string& message, int line) {
    RuntimeError error("", __FILE__, line);
    notifyListeners(Warning, message, std::make_shared<MetadataError>(&error));
}

bool TcpClient::connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    std::string portText = std::to_string(port);
    if (evutil_getaddrinfo(host.c_str(), portText.c_str(), &hints, &addresses) != 0 || !addresses) {
        if (addresses)
            evutil_freeaddrinfo(addresses);
        raiseWarning("tcpClient - get socket address error", __LINE__);
        return false;
    }
    event_base* base = ServerContext::instance().eventBase;
    for (addrinfo* address = addresses; address && base; address = address->ai_next) {
        bufferevent* event = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
        if (!event)
            continue;
        bufferevent_setcb(event, &TcpClient::onRead, nullptr, &TcpClient::onBufferEvent, this);
        bufferevent_enable(event, EV_READ | EV_WRITE);
        if (bufferevent_socket_connect(event, address->ai_addr, int(address->ai_addrlen)) == 0) {
            bufferEvent = event;
            LOG_DEBUG("tcpClient - connecting to " + host + ":" + portText);
            break;
        }
        bufferevent_setcb(event, nullptr, nullptr, nullptr, nullptr);
        bufferevent_free(event);
    }
    evutil_freeaddrinfo(addresses);
    if (!bufferEvent) {
        raiseWarning("tcpClient - error connect to server", __LINE__);
        return false;
    }
    return true;
}

void TcpClient::onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) {
    // A Warning may make the owner drop this client while we are in here.
    auto self = weak_from_this().lock();
    if (stopped) {
        // The connection is over; queuing would only grow memory until the
        // owner replaces this client.
        LOG_DEBUG("tcpClient - connection to " + host + ":" + std::to_string(port) + " stopped, message dropped");
        return;
    }
    if (!bufferEvent && !connect())
        return;
    if (message.data.empty())
        return;
    bufferevent_write(bufferEvent, message.data.data(), message.data.size());
    bytesSent += message.data.size();
}

void TcpClient::stop(const std::string& reason) {
    closeSocket();
    timeoutTimer.reset();
    stopped = true;
    notifyListeners(Stopped, reason, nullptr);
}

void TcpClient::onRead(bufferevent* event, void* arg) {
    auto* client = static_cast<TcpClient*>(arg);
    // A link that receives these bytes may release this client.
    auto self = client->weak_from_this().lock();
    evbuffer* input = bufferevent_get_input(event);
    size_t length = evbuffer_get_length(input);
    if (length == 0)
        return;
    std::string data(length, '\0');
    evbuffer_remove(input, data.data(), length);
    client->bytesReceived += length;

    timeval timeout{client->timeoutMs / 1000, (client->timeoutMs % 1000) * 1000};
    client->timeoutTimer = std::make_shared<Timer>(
        timeout, &TcpClient::onTimeout,
        std::make_shared<UserDataCommunicatorWeak>(std::weak_ptr<CommunicatorBase>(client->weak_from_this())));

    client->sendMessage(MessageContainer(std::move(data)));
}

void TcpClient::onBufferEvent(bufferevent*, short what, void* arg) {
    auto* client = static_cast<TcpClient*>(arg);
    int error = EVUTIL_SOCKET_ERROR();
    auto self = client->weak_from_this().lock();
    std::string portText = std::to_string(client->port);
    if (what & BEV_EVENT_CONNECTED)
        LOG_DEBUG("tcpClient - connected to " + client->host + ":" + portText);
    std::string reason;
    if (what & BEV_EVENT_EOF)
        reason = "tcpClient - EOF";
    if (what & BEV_EVENT_ERROR)
        reason = std::string("tcpClient - communication error: ") + std::strerror(error);
    if (!reason.empty())
        client->stop(reason);
}

void TcpClient::onTimeout(const std::shared_ptr<UserData>& userData) {
    auto data = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
    if (!data)
        return;
    auto self = std::dynamic_pointer_cast<TcpClient>(data->communicator.lock());
    if (!self || self->stopped)
        return;
    self->stop("tcpClient - connection timeout");
}
