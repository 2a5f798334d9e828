/*
 * Carries messages over one outgoing TCP connection, opened by the first message rather than by
 * the constructor. Socket callbacks pass received bytes up the link and restart a silence timer. A
 * failed connect raises a Warning and leaves the client usable, so the next message tries again;
 * an ended connection or a timeout goes through stop, which is final.
 */
#include "tcp/tcpClient.h"

#include "communication/messageContainer.h"
#include "tcp/clientSocket.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"
#include "utils/timer.h"

TcpClient::TcpClient(const std::string& host, unsigned port)
    : ClientConnectionBase(CommunicatorTypeTcpClient, host, port) {}

// Takes over only the address and the timeout; socket, timer and stopped state stay with the other
// client.
TcpClient::TcpClient(const TcpClient& other)
    : ClientConnectionBase(CommunicatorTypeTcpClient, other.host, other.port),
      std::enable_shared_from_this<TcpClient>(), timeoutMs(other.timeoutMs) {}

TcpClient::~TcpClient() {
    // The socket callbacks hold a raw pointer to this object, so the bufferevent must not outlive
    // it.
    closeSocket();
    timeoutTimer.reset();
}

void TcpClient::closeSocket() {
    freeClientSocket(bufferEvent);
}

void TcpClient::raiseWarning(const std::string& message, int line) {
    RuntimeError error("", __FILE__, line);
    notifyListeners(Warning, message, std::make_shared<MetadataError>(&error));
}

bool TcpClient::connect() {
    ClientSocketStart start = startClientSocket(host, port, &TcpClient::onRead, &TcpClient::onBufferEvent, this);
    if (start.status != ClientSocketStart::Connecting) {
        connectFailed(start.status == ClientSocketStart::NoAddress);
        return false;
    }
    bufferEvent = start.event;
    LOG_DEBUG("tcpClient - connecting to " + host + ":" + std::to_string(port));
    return true;
}

void TcpClient::connectFailed(bool noAddress) {
    // Counted before the close discards the queue: 300 bytes sent with 120 still queued leaves
    // 180. The minimum keeps the unsigned counter from wrapping.
    bytesSent -= std::min<uint64_t>(bytesSent, unsentBytes(bufferEvent));
    closeSocket();
    if (noAddress)
        raiseWarning("tcpClient - get socket address error", __LINE__);
    else
        raiseWarning("tcpClient - error connect to server", __LINE__);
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
    // An empty message still opens the connection, and is dropped only after that.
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
    // Set before the listeners run, so a message sent from inside their callback is dropped
    // instead of reconnecting.
    stopped = true;
    notifyListeners(Stopped, reason, nullptr);
}

void TcpClient::onRead(bufferevent* event, void* arg) {
    auto* client = static_cast<TcpClient*>(arg);
    // A link that receives these bytes may release this client.
    auto self = client->weak_from_this().lock();
    std::string data = takeClientInput(event);
    if (data.empty())
        return;
    client->bytesReceived += data.size();
    // Replaced at each read, so the limit runs from the latest bytes; no timer is started here
    // before the first ones arrive.
    client->timeoutTimer = makeClientTimer(client->timeoutMs, &TcpClient::onTimeout, client->weak_from_this());
    client->sendMessage(MessageContainer(std::move(data)));
}

void TcpClient::onBufferEvent(bufferevent* event, short what, void* arg) {
    auto* client = static_cast<TcpClient*>(arg);
    // Read first, before another call can overwrite the socket error.
    int error = EVUTIL_SOCKET_ERROR();
    auto self = client->weak_from_this().lock();
    // A late look-up failure ends like an immediate one, without setting stopped.
    if (what & (clientSocketNoAddress | clientSocketConnectFailed)) {
        client->connectFailed(what & clientSocketNoAddress);
        return;
    }
    std::string reason = clientSocketEvent(event, "tcpClient", client->host + ":" + std::to_string(client->port), what, error);
    if (!reason.empty())
        client->stop(reason);
}

void TcpClient::onTimeout(const std::shared_ptr<UserData>& userData) {
    auto self = clientTimerOwner<TcpClient>(userData);
    if (!self || self->stopped)
        return;
    self->stop("tcpClient - connection timeout");
}
