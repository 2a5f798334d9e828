#pragma once

#include "communication/serverConnectionBase.h"

#include <memory>
#include <string>
#include <vector>

#include <event2/util.h>

class Timer;

// The server side of a WebSocket on the RTSP port (sub-protocols "rtp",
// "rtsp" and "audio-push"). Answers the opening handshake, creates the inner
// protocol object with the client's first text message and then carries its
// messages as unmasked frames.
class WsServerConnection : public ServerConnectionBase, public std::enable_shared_from_this<WsServerConnection> {
public:
    enum State { AwaitingHandshake = 0, Open = 1, InnerCreated = 2 };
    enum ProtocolKind { KindRtp = 0, KindRtsp = 1, KindAudioPush = 2 };

    // More buffered bytes than this without a complete frame end the
    // connection; so does a frame announcing a longer payload.
    static constexpr size_t maxBufferedInput = 500000;
    // A client that has not sent its first text message after this much
    // silence is dropped (tests shorten it).
    static timeval idleTimeout;

    explicit WsServerConnection(const std::string& name);
    ~WsServerConnection() override;

    // Keeps the connection below alive for as long as this object lives.
    void attach(const std::shared_ptr<ServerConnectionBase>& lower);

    void onEvent(const Id& source, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override;

    void close(const std::string& reason);

    void sendFrame(const MessageContainer& message, int opcode);
    void sendInterleavedFrame(const InterleavedMessageContainer& message);

    int getState() const { return state; }
    int getProtocolKind() const { return protocolKind; }

protected:
    void onMessage(const MessageContainer& message, const std::shared_ptr<UserData>& userData) override;
    void onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>& userData) override;
    void onInterleavedMessage(const InterleavedMessageContainer& message,
                              const std::shared_ptr<UserData>& userData) override;

private:
    bool answerHandshake();
    void processFrames();
    bool createInner();
    void deliver(const std::string& payload, bool binary);
    void armIdleTimer();
    std::string prefix() const;

    std::vector<std::shared_ptr<ServerConnectionBase>> attached;
    int state = AwaitingHandshake;
    int protocolKind = KindRtp;
    std::string buffer;
    std::shared_ptr<Timer> idleTimer;
    bool closed = false;
};
