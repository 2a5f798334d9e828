#pragma once

#include <functional>
#include <string>

// One end of a test's own TCP connection on loopback, driven from the test
// thread without blocking. Closes its socket when destroyed.
struct LoopbackStream {
    LoopbackStream() = default;
    ~LoopbackStream() { close(); }
    LoopbackStream(const LoopbackStream&) = delete;
    LoopbackStream& operator=(const LoopbackStream&) = delete;

    int fd = -1;
    std::string data;   // received and not taken yet
    bool eof = false;   // orderly FIN
    bool reset = false; // ECONNRESET or another error
    bool ended() const { return eof || reset; }

    // A blocking IPv4 connect to address:port in place of the current socket;
    // receiveBufferBytes > 0 sets the receive buffer first (a small one fills
    // sooner). false when it failed.
    bool connect(int port, const std::string& address, int receiveBufferBytes = 0);
    // Appends what has arrived, without waiting; notes the end of stream or a
    // reset.
    void read();
    // Sends everything; while the socket is full, calls whileFull (which pumps
    // the test's loop) for at most 20 seconds. false when the peer ended the
    // connection first or the time ran out.
    bool send(const std::string& bytes, const std::function<void()>& whileFull);
    void shutdownWrite();
    void close();
};
