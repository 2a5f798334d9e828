#pragma once

#include "communication/communicatorBase.h"
#include "utils/httpAuthorization.h"
#include "rtsp/rtspMessage.h"
#include "rtsp/streamStatistics.h"
#include "utils/url.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class InterleavedMessageContainer;
class RtspSessionInfo;
class TimestampsProcessor;
class Timer;

// Pulls one stream from an RTSP server with the interleaved TCP transport.
// Opens no socket itself: requests leave through its default link (a TCP,
// HTTP tunnel or WebSocket client transport, which links back to it), and
// every received '$' frame goes to all its links stamped with a wall-clock
// time. The handshake is OPTIONS, DESCRIBE, one SETUP per medium, PLAY on
// the session's aggregate control URL;
// GET_PARAMETER keeps the session alive and SET_PARAMETER asks for a key
// frame. Reports StreamReady, Warning, Error and Stopped to its listeners and
// never closes anything itself. Loop thread only.
class RtspClient : public CommunicatorBase, public std::enable_shared_from_this<RtspClient> {
public:
    // The owner passes the credentials of the URL text and the session that
    // receives the description, session id and SSRCs. Sends nothing yet.
    RtspClient(const std::string& url, uint64_t rangeStart, uint64_t rangeEnd, const std::string& user,
               const std::string& password, const std::string& media, bool checkSenderReportClock,
               std::shared_ptr<RtspSessionInfo> session);
    // The client of a reconnection: same source, credentials, challenge and
    // settings, statistics carried over with one more restart; a fresh
    // handshake on the new session.
    RtspClient(const RtspClient& previous, std::shared_ptr<RtspSessionInfo> session);
    ~RtspClient() override;

    RtspClient& operator=(const RtspClient&) = delete;

    // Runs the handshake up to the last SETUP, without PLAY.
    void connect();
    // Runs the whole handshake, or sends PLAY when it is already set up.
    void play();
    // Asks the server for a key frame ("Renew-Stream: yes"). A server that
    // refused it once is not asked again: its next key frame comes when it
    // comes.
    void renewStream();
    bool isRenewRefused() const { return renewRefused; }

    // Range announced by the PLAY reply, microseconds; 0 when none.
    uint64_t getRangeStart() const { return playRange.start; }
    uint64_t getRangeEnd() const { return playRange.end; }
    StreamStatistics getStatistics() const { return statistics; }

    // Received bytes held without a complete reply before the input counts
    // as invalid.
    static constexpr size_t maxReplySize = 10000;
    static constexpr int defaultKeepAliveIntervalMs = 30000;
    // Silence of the server while a handshake request waits for its reply.
    static constexpr int defaultHandshakeTimeoutMs = 60000;

    // Tests shorten the timers; they apply from the next time they are armed.
    void setKeepAliveIntervalMs(int milliseconds) { keepAliveIntervalMs = milliseconds; }
    void setHandshakeTimeoutMs(int milliseconds) { handshakeTimeoutMs = milliseconds; }

    bool isStopped() const { return stopped; }

protected:
    void onMessage(const MessageContainer& chunk, const std::shared_ptr<UserData>& userData) override;

private:
    void init();
    // The request text; empty when the server's Public list refuses it.
    std::string buildRequest(RtspMethod request, int track);
    // Builds and sends; false when nothing went out.
    bool sendRequest(RtspMethod request, int track);
    uint64_t processTimestamps(InterleavedMessageContainer& container);

    std::string setupUrl(int track) const;
    // Where the requests on the whole session go: the aggregate control URL
    // once the description is in, the request URL before.
    const std::string& sessionUrl() const;
    // False when the call has to end (an event was raised).
    bool handleReply();
    bool handleDescribeReply();
    bool handleSetupReply();
    // True when the reply answers a key-frame request the server refused.
    bool isRefusedRenew(unsigned status) const;
    // 0 go on, 1 wait for more bytes, 2 the call has to end.
    int handleFrame(InterleavedMessageContainer& container);
    bool handshakeComplete() const;
    void sendPendingRenew();

    // Raises the event and stops reading for good.
    void fail(unsigned type, const std::string& message, int code, int line);
    void armHandshakeTimer();
    static void onKeepAliveTimer(const std::shared_ptr<UserData>& userData);
    static void onHandshakeTimer(const std::shared_ptr<UserData>& userData);

    Url url;
    NptRange requestedRange;
    HttpAuthorization authorization;
    std::string media;
    bool checkSenderReportClock;
    std::shared_ptr<RtspSessionInfo> session;
    bool stopped = false;
    int playRequested = 1;
    int mediaMask = 0;
    // OPTIONS and DESCRIBE; the fixed host and the query as configured.
    std::string requestUrl;
    // PLAY, GET_PARAMETER and SET_PARAMETER; set from the DESCRIBE reply.
    std::string aggregateUrl;
    // What the front of input holds.
    enum class InputKind { Undecided = 0, Reply = 1, Frame = 2 };
    InputKind inputKind = InputKind::Undecided;
    std::string input;
    // Bytes at the front of input already consumed in this call.
    size_t inputOffset = 0;
    RtspMessage reply;
    uint32_t lastTimestamps[2] = {0, 0};
    std::vector<bool> publicMethods;
    int cseq = 1;
    RtspMethod lastRequest{};
    int lastTrack = 0;
    bool authorizationRetried = false;
    // Control texts of the description's sections, as written there.
    std::string videoControl;
    std::string audioControl;
    // The URL the controls are relative to: the DESCRIBE reply's base.
    std::string controlBase;
    NptRange playRange;
    int byeCount = 0;
    std::shared_ptr<TimestampsProcessor> timestampsProcessor;
    std::unique_ptr<Timer> keepAliveTimer;
    std::unique_ptr<Timer> handshakeTimer;
    bool dataReceived = false;
    // A request went out and its reply has not come yet.
    bool awaitingReply = false;
    // The last SETUP has been answered.
    bool setUp = false;
    // A key frame was asked for while another request was unanswered.
    bool renewPending = false;
    // CSeq of the last key-frame request; 0 when none went out.
    int renewCseq = 0;
    // The server answered a key-frame request with an error. Kept across
    // reconnections: the same server will refuse again.
    bool renewRefused = false;
    StreamStatistics statistics;
    int keepAliveIntervalMs = defaultKeepAliveIntervalMs;
    int handshakeTimeoutMs = defaultHandshakeTimeoutMs;
};
