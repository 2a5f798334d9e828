#pragma once

#include "communication/clientConnectionBase.h"

#include <memory>
#include <string>

#include <event2/bufferevent.h>
#include <event2/util.h>

class Timer;

// Plain TCP transport under an outgoing RTSP connection. Connects when the
// first bytes are to be sent, passes everything received to its links and
// reports the end of the connection as Stopped; it never reconnects (its
// owner replaces it with a copy).
class TcpClient : public ClientConnectionBase, public std::enable_shared_from_this<TcpClient> {
public:
    TcpClient(const std::string& host, unsigned port);
    // Takes only host and port: the replacement after a failure.
    TcpClient(const TcpClient& other);
    ~TcpClient() override;

    TcpClient& operator=(const TcpClient&) = delete;

    // Silence after the first received bytes that ends the connection.
    static constexpr int defaultTimeoutMs = 60000;
    // Tests shorten the inactivity time-out.
    void setTimeoutMs(int milliseconds) { timeoutMs = milliseconds; }

    bool isConnecting() const { return bufferEvent != nullptr; }
    bool isStopped() const { return stopped; }

protected:
    void onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>& userData) override;

private:
    bool connect();
    void closeSocket();
    void stop(const std::string& reason);
    void raiseWarning(const std::string& message, int line);
    // Frees the socket and says why no connect could start, as connect() does.
    void connectFailed(bool noAddress);

    static void onRead(bufferevent* event, void* arg);
    static void onBufferEvent(bufferevent* event, short what, void* arg);
    static void onTimeout(const std::shared_ptr<UserData>& userData);

    bufferevent* bufferEvent = nullptr;
    std::shared_ptr<Timer> timeoutTimer;
    int timeoutMs = defaultTimeoutMs;
    bool stopped = false;
};
