#pragma once

#include "communication/carriedServerConnection.h"
#include "communication/messageContainer.h"
#include "rtsp/playerOutput.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <event2/util.h>
#include <rapidjson/document.h>

class Connection;
class Mp4Muxer;
class RtspSessionInfo;
class Timer;

// One stream pushed to a WebSocket client (sub-protocol "rtp"). The client
// names an alias in a JSON message; the stream comes back as binary messages
// of two header bytes (2, kind) and either RTP with a timing header, after
// the stream and session descriptions, or MP4 made on the fly. A keep-alive
// every 10 s finds dead clients; a slow one loses whole groups of pictures.
// Loop thread only.
class RtpServerConnection : public CarriedServerConnection,
                            public std::enable_shared_from_this<RtpServerConnection>,
                            private PlayerOutput::Owner {
public:
    enum Kind : uint8_t {
        KindSdp = 0,
        KindVideo = 1,
        KindAudio = 2,
        KindMetadata = 3,
        KindMp4 = 5,
        KindKeepAlive = 6,
        KindEnd = 7,
    };
    enum OutputFormat { FormatRtp = 0, FormatMp4 = 1, FormatMp4Fragmented = 2 };

    // Bytes of the 14-byte header before the RTP packet.
    static constexpr size_t rtpHeaderSize = 14;
    // Output not yet taken by the client (handed to the transport since it
    // last drained, plus held-back video): beyond this the client is dropped.
    static size_t maxUnsentBytes;
    // Tests shorten these.
    static timeval keepAliveInterval;
    static int64_t keepAliveTimeoutMs;

    explicit RtpServerConnection(const std::string& name);
    ~RtpServerConnection() override;

    void onStreamReady() override;
    void onEvent(const Id& source, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override;

    void close(const std::string& reason) { output.close(reason); }

    // 1 for "MP4", 2 for "MP4_FRAGMENTED", 0 for anything else.
    static int parseOutputFormat(const rapidjson::Value& object);
    // The stream description (kind 3 payload); empty when the description
    // has no SPS and PPS.
    static std::string buildStreamMetadata(RtspSessionInfo& info, double playbackSpeed);

    // Waiting for its alias; attached to its source; sending (from a key frame).
    enum State { StateUnattached = 0, StateAttached = 1, StateSending = 2 };

    State getState() const { return state; }
    int getOutputFormat() const { return outputFormat; }
    size_t getPendingCount() const { return output.getHeldCount(); }
    size_t getUnsentBytes() const { return output.getUnsentBytes(); }

protected:
    void doAddLink(const std::shared_ptr<CommunicatorBase>& target, const std::shared_ptr<UserData>& userData,
                   bool dataEnabled, bool messagesEnabled) override;
    void onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>& userData) override;
    void onInterleavedMessage(const InterleavedMessageContainer& message,
                              const std::shared_ptr<UserData>& userData) override;
    void endOutput(const std::shared_ptr<ServerConnectionBase>& output) override;

private:
    std::string prefix() const;
    bool createStream(const std::string& aliasName);
    void addAlias(const std::string& aliasName);
    void sendStreamMetadata();
    void sendRtpMessage(const InterleavedMessageContainer& container);
    void sendRtpPacket(const InterleavedMessageContainer& container);
    void sendMp4Message(const InterleavedMessageContainer& container);
    void sendBinary(uint8_t kind, const MessageContainer& payload);
    void onKeepAliveTimer();
    uint32_t clockRate(int index) const;

    // PlayerOutput::Owner
    bool playerClosed() const override { return closed; }
    // Held video is paced again: the client may still be behind.
    void sendHeld(const InterleavedMessageContainer& packet) override { sendRtpMessage(packet); }
    void endPlayer(const std::string& reason, bool graceful) override;

    State state = StateUnattached;
    int outputFormat = FormatRtp;
    std::weak_ptr<Connection> source;
    std::shared_ptr<RtspSessionInfo> sessionInfo;
    std::shared_ptr<Mp4Muxer> muxer;
    uint32_t lastTimestamps[2] = {0, 0};
    uint64_t elapsedTicks[2] = {0, 0};
    bool outputPending = false;
    bool pongReceived = true;
    int64_t keepAliveWaitStart = 0;
    std::unique_ptr<Timer> keepAliveTimer;
    PlayerOutput output;
};
