#pragma once

#include "communication/clientConnectionBase.h"
#include "utils/httpAuthorization.h"

#include <memory>
#include <string>

#include <event2/bufferevent.h>
#include <event2/util.h>

class Timer;

// Client transport over a WebSocket (RFC 6455, version 13) that requires one
// sub-protocol: what its producer sends leaves as masked text frames, the
// payload of every text or binary frame received goes to its links.
// Fragmented messages are not reassembled and no close frame is sent.
class WsClient : public ClientConnectionBase, public std::enable_shared_from_this<WsClient> {
public:
    WsClient(const std::string& host, unsigned port, const std::string& path, const std::string& user,
             const std::string& password, const std::string& hostHeader, const std::string& protocol);
    // Same target and credentials with a new key: the replacement after a failure.
    WsClient(const WsClient& other);
    ~WsClient() override;

    WsClient& operator=(const WsClient&) = delete;

    bool connect();
    void disconnect();

    // Builds one masked frame; held until the handshake is done.
    void sendFrame(const std::string& payload, int opcode);

    static constexpr int defaultTimeoutMs = 60000;
    static constexpr int defaultPingIntervalMs = 30000;
    // A reply head that has not ended within this many bytes is refused.
    static constexpr size_t maxHandshakeReplySize = 64 * 1024;
    // Bytes held without a complete frame before the input counts as invalid.
    static constexpr size_t maxBufferedSize = 500000;

    // Tests shorten the timers; they apply to the next connect.
    void setTimeoutMs(int milliseconds) { timeoutMs = milliseconds; }
    void setPingIntervalMs(int milliseconds) { pingIntervalMs = milliseconds; }

    bool isHandshakeDone() const { return handshakeDone != 0; }
    bool isStopped() const { return stopped; }
    const std::string& getKey() const { return key; }

protected:
    void onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>& userData) override;

private:
    // Undoes connect() and says why no connect could start.
    void connectFailed(bool noAddress);
    std::string buildRequest();
    void onReceive(const std::string& data);
    void processHandshake();
    void processFrames();
    void armTimeout();
    // Ends the connection for good and raises the event once.
    void fail(unsigned type, const std::string& message, int code, int line);
    void stop(const std::string& reason);
    void raise(unsigned type, const std::string& message, int code, int line);

    static void onRead(bufferevent* event, void* arg);
    static void onBufferEvent(bufferevent* event, short what, void* arg);
    static void onPingTimer(const std::shared_ptr<UserData>& userData);
    static void onTimeout(const std::shared_ptr<UserData>& userData);

    std::string path;
    HttpAuthorization authorization;
    std::string hostHeader;
    std::string protocol;
    int handshakeDone = 0;
    bool authRetried = false;
    std::string key;
    std::string receiveBuffer;
    std::string pending;
    bufferevent* bufferEvent = nullptr;
    std::shared_ptr<Timer> pingTimer;
    std::shared_ptr<Timer> timeoutTimer;

    int timeoutMs = defaultTimeoutMs;
    int pingIntervalMs = defaultPingIntervalMs;
    bool stopped = false;
};
