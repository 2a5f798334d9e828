#pragma once

#include "testSupport/loopbackStream.h"
#include "testSupport/testEventLoop.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A listening TCP socket on loopback for tests of client transports: it
// accepts from the test thread and plays a scripted peer, running the test's
// loop whenever it has to wait, so the client under test makes progress.
class LoopbackServer {
public:
    // An accepted connection; its data holds everything received so far.
    using Peer = LoopbackStream;

    explicit LoopbackServer(TestEventLoop& loop) : loop(loop) {}
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Binds port 0 on the address; false when that failed.
    bool listen(const std::string& address = "127.0.0.1");
    int port() const { return boundPort; }
    // Stops listening (later connects are refused); accepted peers stay.
    void stopListening();

    // Accepts what is waiting and reads every peer.
    void poll();
    // Pumps until the n-th connection (counting from 1) has been accepted.
    bool waitForConnections(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
    size_t connectionCount() const { return peers.size(); }
    Peer& peer(size_t index) { return *peers.at(index); }

    bool readUntil(size_t index, const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool readUntilContains(size_t index, const std::string& needle,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool waitForEnd(size_t index, std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool send(size_t index, const std::string& bytes);
    void shutdownWrite(size_t index);
    void close(size_t index);

private:
    TestEventLoop& loop;
    int listenFd = -1;
    int boundPort = 0;
    std::vector<std::unique_ptr<Peer>> peers;
};
