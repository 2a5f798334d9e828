/*
 * Binds a listening socket on the loop's event base and turns each accepted descriptor into a
 * connection object, which the registry takes over once it has started. The listener's callbacks
 * reach the server through a raw pointer, so the destructor frees the listener by way of stop(). A
 * failed accept disables the listener and a timer enables it again, which is why stop() drops
 * both. After stop(), start() can bind anew.
 */
#include "tcp/tcpServer.h"

#include "tcp/serverConnections.h"
#include "tcp/tcpServerConnection.h"
#include "utils/logger.h"
#include "utils/eventLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

timeval TcpServer::acceptRetryDelay = {1, 0};

TcpServer::TcpServer(const std::string& address, int port) : address(address), port(port) {}

TcpServer::~TcpServer() {
    stop();
}

bool TcpServer::start() {
    const std::string where = "TcpServer (" + address + ":" + std::to_string(port) + ")";
    if (listener)
        return true;

    // Numeric IPv4 only: a host name or an IPv6 address is refused here.
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    // The range check has to precede the cast to uint16_t below: 65536 would become 0 and bind a
    // port picked by the system.
    if (port < 0 || port > 65535 || inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1) {
        LOG_ERROR(where + " - get socket address error");
        return false;
    }
    socketAddress.sin_port = htons(static_cast<uint16_t>(port));

    event_base* base = loopEventBase();
    if (base)
        listener = evconnlistener_new_bind(base, &TcpServer::onAccept, this,
                                           LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC, -1,
                                           reinterpret_cast<sockaddr*>(&socketAddress), sizeof(socketAddress));
    // Without an event base the listener is still null, so that case ends here with the same
    // message as a failed bind.
    if (!listener) {
        LOG_ERROR(where + " - bind socket error");
        return false;
    }
    evconnlistener_set_error_cb(listener, &TcpServer::onAcceptError);
    return true;
}

void TcpServer::stop() {
    resumeTimer.reset();
    if (listener) {
        evconnlistener_free(listener);
        listener = nullptr;
    }
}

int TcpServer::getPort() const {
    if (!listener)
        return 0;
    // With port 0 the system picks the port, so the number is read back from the socket and not
    // from the port member.
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    if (getsockname(evconnlistener_get_fd(listener), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return 0;
    return ntohs(bound.sin_port);
}

void TcpServer::onAcceptError(evconnlistener* listener, void* arg) {
    auto* server = static_cast<TcpServer*>(arg);
    // Read first, because building the log text may change errno.
    const int error = EVUTIL_SOCKET_ERROR();
    LOG_ERROR("TcpServer (" + server->address + ":" + std::to_string(server->port) +
              ") - accept error: " + evutil_socket_error_to_string(error));
    evconnlistener_disable(listener);
    // The Timer belongs to the server, so the callback never outlives it.
    server->resumeTimer = std::make_shared<Timer>(
        acceptRetryDelay,
        [server](const std::shared_ptr<UserData>&) {
            if (server->listener)
                evconnlistener_enable(server->listener);
        },
        nullptr);
}

void TcpServer::onAccept(evconnlistener*, evutil_socket_t fd, sockaddr* address, int length, void*) {
    char text[INET_ADDRSTRLEN] = {};
    if (address && address->sa_family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in)))
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(address)->sin_addr, text, sizeof(text));
    const std::string peer = text;
    LOG_DEBUG("TcpServer - new tcp connection from: " + peer);

    auto connection = std::make_shared<TcpServerConnection>(peer);
    // On failure start() has already closed fd, and the unregistered connection is freed on
    // return.
    if (!connection->start(fd))
        return;
    insertServerConnection(connection);
}
