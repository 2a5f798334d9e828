#pragma once

#include "communication/carriedServerConnection.h"
#include "communication/messageContainer.h"
#include "rtsp/playerOutput.h"
#include "rtsp/streamStatistics.h"
#include "rtsp/rtspMessage.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <event2/util.h>

class Connection;
class InterleavedMessage;
class KeyframeBuffer;
class RtspSessionInfo;
class TimestampsProcessor;
class Timer;

// One client of the RTSP port. A player resolves an alias with DESCRIBE and
// plays the stream (OPTIONS, DESCRIBE, SETUP, PLAY) as interleaved RTP on the
// same connection; a pusher sends ANNOUNCE and RECORD on a "recording_push"
// alias and its frames become a live stream. Carried by plain TCP, a
// WebSocket ("rtsp") or the HTTP tunnel, whose objects it keeps alive.
// Loop thread only.
class RtspServerConnection : public CarriedServerConnection,
                             public std::enable_shared_from_this<RtspServerConnection>,
                             private PlayerOutput::Owner {
public:
    struct PendingReply {
        PendingReply() = default;
        PendingReply(int code, std::string cseq) : code(code), cseq(std::move(cseq)) {}
        int code = RtspMethodUnknown;
        std::string cseq;
    };

    // The client's interleaved channel of one medium and its media time.
    struct ClientChannel {
        int channel = -1; // RTP channel; RTCP goes on channel + 1; -1 = not set up
        uint32_t lastRtpTimestamp = 0;
        uint64_t elapsedTicks = 0;
        uint64_t lastTimeUs = 0;
    };

    // What the PLAY reply says of each medium (index 0 video, 1 audio).
    struct RtpInfo {
        struct Medium {
            uint64_t span = 0; // microseconds from the first buffered packet to the last one received
            std::string seq;
            std::string rtptime;
        };
        Medium media[2];
    };

    // How long a source timed by its own clock may send a medium's packets
    // before its first sender report of it: RTCP's 5 s minimum interval and
    // a margin. Until then its players get no report made from the times
    // stamped on arrival.
    static constexpr int64_t firstReportWaitUs = 7000000;
    // A request text longer than this without its end closes the connection.
    static constexpr size_t maxRequestSize = 10000;
    // Frames of one medium held before the start of the playback.
    static constexpr uint32_t maxStartFrames = 1000;
    // Bytes held before the start of the playback.
    static constexpr size_t maxStartBytes = 64 * 1024 * 1024;
    // Output not yet taken by a player (handed to the transport since it last
    // drained, plus held-back video): beyond this the player is dropped.
    static size_t maxUnsentBytes;
    // Until PLAY or RECORD, each request must be complete within this time
    // of the previous one, not counting SETUPs refused for their transport
    // (configurable; tests shorten it).
    static timeval inactivityTimeout;
    // SETUPs refused for their transport (461) that a client may send; the
    // last of them ends the connection. Players retry over TCP after one or
    // two; a refusal does not restart the inactivity timeout either.
    static constexpr int maxRefusedSetups = 4;

    explicit RtspServerConnection(const std::string& name);
    ~RtspServerConnection() override;

    StreamStatistics getStatistics() const { return statistics; }

    void onStreamReady() override;
    void onEvent(const Id& source, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override;

    void close(const std::string& reason) { output.close(reason); }

    // No source yet; attached to its source (described, or pushing); playing.
    enum State { StateUnattached = 0, StateAttached = 1, StatePlaying = 2 };

    // Introspection for logs and tests.
    State getState() const { return state; }
    RtspMethod getHandshakeState() const { return handshakeState; }
    bool isRecordMode() const { return recordMode; }
    const ClientChannel& getChannel(int index) const { return channels[index & 1]; }
    size_t getSlowQueueSize() const { return output.getHeldCount(); }
    size_t getUnsentBytes() const { return output.getUnsentBytes(); }

    // Microseconds of media time of an RTP message (0 for anything else).
    uint64_t getMessageTime(const InterleavedMessageContainer& container);
    RtpInfo getRtpInfo();

protected:
    void onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>& userData) override;
    void onInterleavedMessage(const InterleavedMessageContainer& message,
                              const std::shared_ptr<UserData>& userData) override;

private:
    enum class InputKind { Undecided = 0, Request = 1, Frame = 2 };

    std::string prefix() const;
    void processInput();
    // False when the input loop has to stop (more bytes needed, or closed).
    bool processFrame(size_t& position);
    void handleRequest(const RtspMessage& request);
    void handleDescribe(const RtspMessage& request, const std::string& cseq, bool announce);
    void resolveSource(const std::string& cseq, const std::string& body);
    void startPush(const std::string& cseq, const std::string& body);
    void handleSetup(const RtspMessage& request, const std::string& transport, const std::string& cseq);
    // 461 for a SETUP that offers no interleaved transport; the connection stays.
    void refuseTransport(const std::string& cseq);
    void handlePlay(const RtspMessage& request, const std::string& cseq);
    MessageContainer buildReply(int code, const std::string& cseq, int media);
    void sendReply(int code, const std::string& cseq, int media = 0);
    // Sends "RTSP/1.0 <status>" and closes once it is written.
    void failRequest(const std::string& statusLine, const std::string& cseq, const std::string& warning);
    void processTimestamps(InterleavedMessageContainer& container);

    void startPlayback();
    // The rest of sendMediaMessage, with the client's channel set.
    void sendOnChannel(const InterleavedMessageContainer& container, int index, const InterleavedMessage& message);
    void addMissingSenderReports(std::vector<std::shared_ptr<InterleavedMessageContainer>>& held);
    void sendMediaMessage(const InterleavedMessageContainer& container);
    void sendToClient(const InterleavedMessageContainer& container);
    uint32_t clockRate(int mediaIndex);
    void armInactivityTimer();

    // PlayerOutput::Owner
    bool playerClosed() const override { return closed; }
    // Held video goes out as it is, on the client's channels as prepared.
    void sendHeld(const InterleavedMessageContainer& packet) override { sendToClient(packet); }
    void endPlayer(const std::string& reason, bool graceful) override;

    std::unique_ptr<Timer> inactivityTimer;
    bool mediaRequested = false;
    State state = StateUnattached;
    RtspMethod handshakeState = RtspMethodUnknown;
    InputKind inputKind = InputKind::Undecided;
    std::string inputBuffer;
    RtspMessage request;
    std::string requestUrl;
    std::vector<PendingReply> pendingReplies;
    bool recordMode = false;
    int refusedSetups = 0;
    std::weak_ptr<Connection> source;
    std::shared_ptr<RtspSessionInfo> sessionInfo;
    uint32_t lastInputTimestamps[2] = {0, 0};
    ClientChannel channels[2];
    std::shared_ptr<KeyframeBuffer> startBuffer;
    PendingReply pendingPlay;
    NptRange range;
    bool ended = false;
    std::unique_ptr<TimestampsProcessor> timestamps;
    StreamStatistics statistics;
    PlayerOutput output;
};
