#pragma once

#include "utils/timer.h"

#include <memory>
#include <string>

#include <event2/listener.h>
#include <event2/util.h>

// Listens on the server's one TCP port (RTSP, RTSP tunnelled in HTTP and
// WebSocket) and makes every accepted socket a TcpServerConnection owned by
// serverConnections.
class TcpServer {
public:
    // How long the listener rests after accepting failed (tests shorten it).
    static timeval acceptRetryDelay;

    TcpServer(const std::string& address, int port);
    ~TcpServer();

    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Binds and listens on the event base of ServerContext; false (logged)
    // when the address is not a numeric IPv4 address or the bind fails.
    bool start();
    // Closes the listening socket; accepted connections stay.
    void stop();

    // The bound port (the chosen one when started with port 0); 0 when not
    // listening.
    int getPort() const;
    const std::string& getAddress() const { return address; }
    bool isResting() const { return resumeTimer && resumeTimer->isPending(); }

private:
    static void onAccept(evconnlistener* listener, evutil_socket_t fd, sockaddr* address, int length, void* arg);
    static void onAcceptError(evconnlistener* listener, void* arg);

    std::string address;
    int port;
    evconnlistener* listener = nullptr;
    // While accepting fails (no descriptors left) the listener rests, so the
    // loop does not spin on a socket it cannot accept from.
    std::shared_ptr<Timer> resumeTimer;
};
