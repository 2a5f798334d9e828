/*
 * One thread accepts clients and starts a thread for each; `mutex` guards `stopping` and `open`,
 * through which the accept loop and the shutdown agree on who closes or wakes a client.
 */
#include "testSupport/connectionThreads.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

void ConnectionThreads::startAccepting() {
    acceptor = std::thread([this] { acceptLoop(); });
}

void ConnectionThreads::acceptLoop() {
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // Kept before the lock is taken, as later calls may change errno.
        const int error = errno;
        std::lock_guard lock(mutex);
        // A client accepted once stopping is set is closed here: endConnections has already gone
        // through `open` and would not wake it.
        if (stopping || client < 0) {
            if (client >= 0)
                ::close(client);
            if (client < 0 && !stopping && (error == EINTR || error == ECONNABORTED))
                continue;
            return;
        }
        // Entered before its thread starts, so that serve can rely on finding its client in
        // `open`.
        open.insert(client);
        onAccepted();
        connections.emplace_back([this, client] { serve(client); });
    }
}

void ConnectionThreads::endConnections() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
        for (const int fd : open)
            ::shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    if (listener >= 0)
        ::shutdown(listener, SHUT_RDWR);
    if (acceptor.joinable())
        acceptor.join();
    // No connection is added once the acceptor has ended.
    for (std::thread& connection : connections)
        connection.join();
    connections.clear();
    if (listener >= 0)
        ::close(listener);
    listener = -1;
}
