#pragma once

#include "communication/stackedServerConnection.h"

#include <memory>
#include <string>

#include <event2/util.h>

// The server side of a WebSocket on the RTSP port (sub-protocols "rtp",
// "rtsp" and "audio-push"). Answers the opening handshake, creates the inner
// protocol object with the client's first text message and then carries its
// messages as unmasked frames.
class WsServerConnection : public StackedServerConnection<WsServerConnection> {
public:
    enum class State { AwaitingHandshake = 0, Open = 1, InnerCreated = 2 };
    enum class ProtocolKind { Rtp = 0, Rtsp = 1, AudioPush = 2 };

    // More buffered bytes than this without a complete frame end the
    // connection; so does a frame announcing a longer payload.
    static constexpr size_t maxBufferedInput = 500000;
    // A client that has not sent its first text message after this much
    // silence is dropped (tests shorten it).
    static timeval idleTimeout;

    explicit WsServerConnection(const std::string& name);
    ~WsServerConnection() override;

    void sendFrame(const MessageContainer& message, int opcode);
    void sendInterleavedFrame(const InterleavedMessageContainer& message);
    // One binary frame around head and the shared packet's bytes.
    void writePacket(const uint8_t* head, size_t headLength, const InterleavedMessageContainer& packet,
                     size_t bodyOffset) override;

    State getState() const { return state; }
    ProtocolKind getProtocolKind() const { return protocolKind; }

protected:
    void onMessage(const MessageContainer& message, const std::shared_ptr<UserData>& userData) override;
    void onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>& userData) override;
    void onInterleavedMessage(const InterleavedMessageContainer& message,
                              const std::shared_ptr<UserData>& userData) override;
    // A client is timed out until its first text message.
    void onAttached() override;

private:
    bool answerHandshake();
    void processFrames();
    bool createInner();
    void deliver(const std::string& payload, bool binary);
    void armIdleTimer();

    State state = State::AwaitingHandshake;
    ProtocolKind protocolKind = ProtocolKind::Rtp;
    std::string buffer;
};
