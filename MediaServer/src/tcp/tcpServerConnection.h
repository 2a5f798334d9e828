#pragma once

#include "communication/serverConnectionBase.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <event2/bufferevent.h>
#include <event2/util.h>

class Timer;
struct event;
struct evbuffer;
struct evbuffer_cb_info;
struct evbuffer_cb_entry;
struct iovec;

// An accepted socket. It first identifies the protocol from the first
// request and hands the connection over to the protocol object; afterwards it
// is the byte transport underneath it and owns the graceful close.
class TcpServerConnection : public ServerConnectionBase, public std::enable_shared_from_this<TcpServerConnection> {
public:
    // What the first bytes of a connection are.
    struct Detection {
        enum class Verdict {
            NeedMore,  // no complete request head yet
            Rtsp,      // RTSP request (or any request mentioning RTSP)
            WebSocket, // WebSocket upgrade with a sub-protocol we serve
            Tunnel,    // HTTP request of the RTSP-over-HTTP tunnel
            Refused,   // anything else; reason says why
        };
        Verdict verdict = Verdict::NeedMore;
        std::string protocol; // WebSocket sub-protocol as received
        bool halfClose = true;
        std::string reason; // log text after "tcpServerConnection(<peer>) - "
    };

    // Input limit of the detection phase.
    static constexpr size_t maxDetectionInput = 1024 * 1024;

    // At most maxLoggedPeerInput characters of peer input, safe for one log line.
    static std::string logExcerpt(const std::string& input);

    // Pure: identifies the protocol of the bytes received so far.
    static Detection detect(const std::string& input);

    // A connection not identified within this time is closed (tests shorten it).
    static timeval detectionTimeout;
    // A graceful close ends the socket when the peer has taken nothing of
    // what is left to send for this long, whether or not it closes its side
    // (configurable; tests shorten it), and at the latest after closeLimit.
    static timeval closeTimeout;
    static constexpr int64_t closeLimitUs = 120 * 1000000LL;
    // A peer whose socket has taken no byte of waiting output for this long
    // is dropped (tests shorten it).
    static std::chrono::milliseconds stallTimeout;
    // Packets of a frame are gathered and go to the socket together when
    // the frame ends; a frame without its end goes out after gatherDelay, a
    // large one whenever maxGatheredBytes have come together (a packet of
    // that size or more goes on its own).
    static constexpr size_t maxGatheredBytes = 32 * 1024;
    static constexpr timeval gatherDelay = {0, 2000};
    // Held-back payloads from this size on are referenced, not copied.
    static constexpr size_t minReferencedBytes = 256;
    // What the socket takes per write once output waits (libevent's own
    // bound is 16 KiB, a few writes per frame).
    static constexpr size_t maxSingleWrite = 256 * 1024;

    explicit TcpServerConnection(const std::string& name);
    ~TcpServerConnection() override;

    // Takes over the accepted descriptor; false (descriptor closed) when no
    // bufferevent can be made.
    bool start(evutil_socket_t fd);

    void close(const std::string& reason);

    void onEvent(const Id&, const unsigned&, const std::string&, const std::shared_ptr<EventMetadata>&) override {}
    // Goes out with what else this pass of the loop sends.
    void writePacket(const uint8_t* head, size_t headLength, const InterleavedMessageContainer& packet,
                     size_t bodyOffset) override;

    bool isDetecting() const { return detectionTimer != nullptr; }
    bool isClosing() const { return closing; }
    bool isHalfClose() const { return halfClose; }
    bool isShuttingDown() const { return shutdownPollTimer != nullptr; }

protected:
    void onMessage(const MessageContainer& message, const std::shared_ptr<UserData>& userData) override;
    void onInterleavedMessage(const InterleavedMessageContainer& message,
                              const std::shared_ptr<UserData>& userData) override;

private:
    static void onRead(bufferevent* bev, void* arg);
    static void onWrite(bufferevent* bev, void* arg);
    static void onBufferEvent(bufferevent* bev, short events, void* arg);
    static void onStalled(evutil_socket_t, short, void* arg);
    static void onOutputProgress(evbuffer* buffer, const evbuffer_cb_info* info, void* arg);
    static void onOutputPass(evutil_socket_t, short, void* arg);
    static void onGatherTimeout(evutil_socket_t, short, void* arg);
    static void onDrainNotice(evutil_socket_t, short, void* arg);
    static std::shared_ptr<TcpServerConnection> fromUserData(const std::shared_ptr<UserData>& userData);

    void handleRead();
    void handleWrite();
    void handleBufferEvent(short events);
    void detectProtocol();
    bool handOver(const std::shared_ptr<ServerConnectionBase>& protocolObject);
    void checkStall();
    // Gathered bytes go to the socket: at once when nothing waits before
    // them, else behind what waits.
    void flushOutput();
    void flushAtEndOfPass();
    // Bytes to go out after what was gathered: gathered, or written (and
    // queued when the socket refuses them) when they do not fit.
    void gather(const void* head, size_t headLength, const void* body, size_t bodyLength);
    // Straight to the socket; returns what it took.
    size_t writeNow(const iovec* parts, int count);
    // Queues head and a shared message from bodyOffset on by reference;
    // false (nothing queued) when it cannot.
    bool addReference(evbuffer* output, const uint8_t* head, size_t headLength,
                      const InterleavedMessageContainer& message, size_t bodyOffset);
    // Queues head and the packet's body behind what waits.
    void queue(evbuffer* output, const uint8_t* head, size_t headLength, const InterleavedMessageContainer& message,
               size_t bodyOffset);
    void armGatherTimer();
    bool outputEmpty() const;
    void shutdownGracefully();
    void onDetectionTimeout();
    void onShutdownPoll();
    std::string prefix() const;

    std::shared_ptr<Timer> detectionTimer;
    bufferevent* bufferEvent = nullptr;
    // The drop of a stalled peer, outside the caller's send.
    event* stallDrop = nullptr;
    evbuffer_cb_entry* progressCallback = nullptr;
    // Output not yet handed to the socket or to the bufferevent. Its
    // capacity stays, so a player that keeps up costs no allocation per write.
    std::string gathered;
    bool gatherArmed = false;
    bool drainArmed = false;
    // Runs once the current loop pass has handled its events and flushes
    // what was gathered.
    event* outputPass = nullptr;
    event* gatherTimer = nullptr;
    // A direct write that left nothing behind is reported drained from the
    // next loop pass, as the bufferevent's own (deferred) write callback
    // would: a sender that answers the drain with more data (a recording
    // playback) must not keep the loop inside one pass.
    event* drainNotice = nullptr;
    bool drainDue = false;
    std::chrono::steady_clock::time_point lastOutputProgress;
    std::string input;
    size_t searchFrom = 0; // where the next search for the head's end starts
    bool closing = false;
    std::shared_ptr<Timer> shutdownPollTimer;
    int64_t shutdownStartUs = 0;
    int64_t shutdownProgressUs = 0; // last time the peer took some of the unsent bytes
    int shutdownUnsent = -1;
    bool written = false;
    bool halfClose = true;
    bool closed = false;
};
