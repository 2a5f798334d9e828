#pragma once

// A TCP address on 127.0.0.1 that never answers a connection, as a camera
// behind a pulled cable: a listener with a backlog of 0 whose one queued
// connection is never accepted, so that the kernel drops every further SYN
// and a client's connect waits for its own time-out.
class UnansweredAddress {
public:
    // Port 0: a free port of the system's choice. A port a process has just
    // left is taken over (SO_REUSEADDR).
    explicit UnansweredAddress(int port = 0);
    ~UnansweredAddress();
    UnansweredAddress(const UnansweredAddress&) = delete;
    UnansweredAddress& operator=(const UnansweredAddress&) = delete;

    // It listens and a connection to it was seen to go unanswered.
    bool valid() const { return listener >= 0 && checked; }
    int port() const { return boundPort; }
    // Frees the port.
    void close();

private:
    int listener = -1;
    int filler = -1;
    int boundPort = 0;
    bool checked = false;
};
