/*
 * Keeps a loopback port occupied with two sockets: a listener that is never accepted from and a
 * client connection that fills its queue. open() either sets up both or undoes everything through
 * close().
 */
#include "testSupport/deafAddress.h"

#include "testSupport/loopbackConnect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

DeafAddress::~DeafAddress() {
    close();
}

bool DeafAddress::open(int port) {
    close();
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        return false;
    const int yes = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(local);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || ::listen(listenFd, 0) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        close();
        return false;
    }
    // With port 0 the kernel picks the number at bind, so the value getsockname read back is the
    // one to connect to.
    boundPort = ntohs(local.sin_port);
    // The one connection a backlog of 0 queues; with it there, SYNs are dropped.
    fillerFd = connectToLoopback(boundPort);
    if (fillerFd < 0) {
        close();
        return false;
    }
    return true;
}

void DeafAddress::close() {
    if (fillerFd >= 0)
        ::close(fillerFd);
    if (listenFd >= 0)
        ::close(listenFd);
    // Resetting to -1 makes a second close(), such as the destructor's, do nothing.
    fillerFd = listenFd = -1;
    boundPort = 0;
}
