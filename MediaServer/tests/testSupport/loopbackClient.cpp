/*
 * Joins a LoopbackStream, which does the socket work, to the test's event loop, which lets the
 * server make progress. The waiting methods give the loop a predicate that first polls the socket
 * and then looks at what has been received.
 */
#include "testSupport/loopbackClient.h"

bool LoopbackClient::connect(int port, const std::string& address) {
    return stream.connect(port, address);
}

bool LoopbackClient::send(const std::string& bytes) {
    // Reading here too matters: a server stuck on writing its answers may not take more input
    // until they are drained.
    return stream.send(bytes, [this] {
        loop.runOnce();
        poll();
    });
}

void LoopbackClient::shutdownWrite() {
    stream.shutdownWrite();
}

void LoopbackClient::close() {
    stream.close();
}

void LoopbackClient::poll() {
    stream.read();
}

bool LoopbackClient::readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    // An ended stream also stops the wait, since no more data can come; the second done() then
    // tells a match from an early end.
    return loop.runUntil(
               [&] {
                   poll();
                   return done(stream.data) || ended();
               },
               limit) &&
           done(stream.data);
}

bool LoopbackClient::readUntilContains(const std::string& needle, std::chrono::milliseconds limit) {
    return readUntil([&](const std::string& text) { return text.find(needle) != std::string::npos; }, limit);
}

bool LoopbackClient::readUntilSize(size_t size, std::chrono::milliseconds limit) {
    return readUntil([&](const std::string& text) { return text.size() >= size; }, limit);
}

bool LoopbackClient::waitForEnd(std::chrono::milliseconds limit) {
    return loop.runUntil(
        [&] {
            poll();
            return ended();
        },
        limit);
}
