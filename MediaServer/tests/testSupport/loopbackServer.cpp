/*
 * Plays the remote side for a client under test. Accepted connections go into `peers` in order of
 * arrival, and that position is the index the other methods take. Nothing is accepted or read in
 * the background: poll() does both, and the waiting methods call it from inside the loop's
 * runUntil.
 */
#include "testSupport/loopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

LoopbackServer::~LoopbackServer() {
    stopListening();
}

bool LoopbackServer::listen(const std::string& address) {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t length = sizeof(local);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        ::bind(listenFd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || ::listen(listenFd, 16) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        stopListening();
        return false;
    }
    boundPort = ntohs(local.sin_port);
    return true;
}

void LoopbackServer::stopListening() {
    if (listenFd >= 0)
        ::close(listenFd);
    // With -1 here poll() accepts nothing more but still reads the peers it has. boundPort keeps
    // its value, so a test can still connect to the old port and see it refused.
    listenFd = -1;
}

void LoopbackServer::poll() {
    // The listener is non-blocking, so accept4 fails once the queue is empty, which ends the loop.
    while (listenFd >= 0) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            break;
        auto p = std::make_unique<Peer>();
        p->fd = fd;
        peers.push_back(std::move(p));
    }
    for (auto& p : peers)
        p->read();
}

bool LoopbackServer::waitForConnections(size_t count, std::chrono::milliseconds limit) {
    return loop.runUntil(
        [&] {
            poll();
            return peers.size() >= count;
        },
        limit);
}

bool LoopbackServer::readUntil(size_t index, const std::function<bool(const std::string&)>& done,
                               std::chrono::milliseconds limit) {
    // The index may name a connection that has not arrived yet, hence the bounds check first.
    // After a timeout the && keeps peers[index] from being touched.
    return loop.runUntil(
        [&] {
            poll();
            return index < peers.size() && (done(peers[index]->data) || peers[index]->ended());
        },
        limit) &&
           done(peers[index]->data);
}

bool LoopbackServer::readUntilContains(size_t index, const std::string& needle, std::chrono::milliseconds limit) {
    return readUntil(
        index, [&](const std::string& data) { return data.find(needle) != std::string::npos; }, limit);
}

bool LoopbackServer::waitForEnd(size_t index, std::chrono::milliseconds limit) {
    return loop.runUntil(
        [&] {
            poll();
            return index < peers.size() && peers[index]->ended();
        },
        limit);
}

bool LoopbackServer::send(size_t index, const std::string& bytes) {
    // The poll() in the callback may add to `peers` while this peer is still sending; the peer
    // stays where it is because the vector holds pointers. An index not accepted yet makes peer()
    // throw std::out_of_range.
    return peer(index).send(bytes, [this] {
        loop.runOnce();
        poll();
    });
}

void LoopbackServer::shutdownWrite(size_t index) {
    peer(index).shutdownWrite();
}

void LoopbackServer::close(size_t index) {
    peer(index).close();
}
