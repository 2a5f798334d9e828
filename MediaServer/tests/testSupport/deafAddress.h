#pragma once

// A loopback port that takes no connection, as a host gone away or a
// listener whose backlog is full: a listener with a backlog of 0 whose one
// queued connection is never accepted, so the kernel drops further SYNs and
// a connect to it neither completes nor fails.
class DeafAddress {
public:
    DeafAddress() = default;
    ~DeafAddress();
    DeafAddress(const DeafAddress&) = delete;
    DeafAddress& operator=(const DeafAddress&) = delete;

    // Listens on 127.0.0.1:port (0: any free port) and fills the queue;
    // false when that failed.
    bool open(int port = 0);
    // Frees the port (a server may bind it again).
    void close();
    int port() const { return boundPort; }

private:
    int listenFd = -1;
    int fillerFd = -1;
    int boundPort = 0;
};
