#pragma once

#include "testSupport/loopbackStream.h"
#include "testSupport/testEventLoop.h"

#include <chrono>
#include <string>

// A plain TCP client socket for driving the server from the test thread: it
// never blocks, and runs the test's loop whenever it has to wait.
class LoopbackClient {
public:
    explicit LoopbackClient(TestEventLoop& loop) : loop(loop) {}
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connect(int port, const std::string& address = "127.0.0.1");
    // Sends everything, running the loop while the socket is full; false
    // when the server ended the connection first.
    bool send(const std::string& bytes);
    void shutdownWrite();
    void close();

    // Reads what has arrived; notes the end of stream or a reset.
    void poll();
    // Pumps the loop and reads until the predicate holds (or the safety limit).
    bool readUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool readUntilContains(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool readUntilSize(size_t size, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Pumps until the server has ended the stream (FIN or reset).
    bool waitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(20));

    std::string& received() { return stream.data; }
    bool endOfStream() const { return stream.eof; } // orderly FIN
    bool wasReset() const { return stream.reset; }  // ECONNRESET or another error
    bool ended() const { return stream.ended(); }

private:
    TestEventLoop& loop;
    LoopbackStream stream;
};
