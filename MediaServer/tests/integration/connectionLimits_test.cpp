// Peers that stall and never close by themselves: the real server must end
// each of them within its configured limit, and give back every descriptor.

#include "testSupport/loopbackConnect.h"
#include "testSupport/mediaServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// These limits are handed to the server as configuration and used again as each peer's expected
// limit, so both sides follow from the same constants.
constexpr int closeTimeoutMs = 1000;
constexpr int rtspRequestTimeoutMs = 1500;
constexpr int apiRequestTimeoutMs = 1500;
constexpr int apiIdleTimeoutMs = 2000;
// A loaded machine may run timers late, never early.
constexpr milliseconds lateSlack{6000};
// Tolerance for the lower bound: an idle API peer with a limit of 2000 ms must be held for at
// least 1700 ms.
constexpr milliseconds earlySlack{300};
// Between two bytes of a trickling peer: it is never silent for long.
constexpr milliseconds trickleInterval{100};

// Counts the entries of the process's fd directory. Errors go into `error` instead of being
// thrown, so a process that is gone gives 0, which the test rejects when it takes its baseline.
size_t openDescriptors(pid_t pid) {
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// Each kind stalls at a different point, so that the close, request and idle limits are all
// exercised.
enum class PeerKind { WebSocketRtp, RtspAfterOptions, ApiIdle, ApiTrickle, ApiKeptAlive };

const char* kindName(PeerKind kind) {
    switch (kind) {
    case PeerKind::WebSocketRtp:
        return "WebSocket rtp closed by the server";
    case PeerKind::RtspAfterOptions:
        return "RTSP trickling after OPTIONS";
    case PeerKind::ApiIdle:
        return "API idle";
    case PeerKind::ApiTrickle:
        return "API header a byte at a time";
    case PeerKind::ApiKeptAlive:
        return "API kept alive after a reply";
    }
    return "";
}

// One raw client: it answers nothing, never closes, and notes when the server
// ended the connection. armedAt is the peer's own last action before the
// server's limit starts (it may read the server's answer late, so that is no
// anchor); reached says it saw the answer that puts it in its stalled state.
struct Peer {
    // Must stay the first member: the test creates peers as Peer{kind} and leaves the rest to the
    // defaults.
    PeerKind kind;
    int fd = -1;
    std::string received;
    std::string trickle;
    size_t trickled = 0;
    // True while runPeers may send `trickle`. The WebSocket peer has nothing to trickle and uses
    // it to mark its bad message as sent.
    bool trickling = false;
    Clock::time_point nextByte;
    bool armed = false;
    Clock::time_point armedAt;
    bool reached = false;
    bool ended = false;
    Clock::time_point endedAt;
    milliseconds limit{0};
};

// Connects in blocking mode and only then switches to non-blocking, so that no single peer can
// hold up the loop that serves them all.
int connectTo(int port) {
    const int fd = connectToLoopback(port);
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Retries at once when the socket buffer is full, which is acceptable for these short requests.
// MSG_NOSIGNAL keeps a closed connection from killing the test with SIGPIPE. Other errors just
// return; the broken connection shows up later in recv.
void sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
    }
}

// Builds a single final text frame, masked as the protocol requires of clients. The length shares
// a byte with the mask bit, so the payload may have at most 125 bytes. For "not json" that byte is
// 0x80 | 8 = 0x88, and the first letter 'n' (0x6e) is sent as 0x6e ^ 0x11 = 0x7f.
std::string maskedTextFrame(const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x81);
    frame += static_cast<char>(0x80 | payload.size());
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i)
        frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

// At one byte every 100 ms these 400 bytes take 40 seconds, longer than the 20 seconds runPeers
// gets. The header therefore never completes and only the server's limit can end the connection.
std::string padding() {
    return std::string(400, 'a');
}

// Sends what the peer sends first; false when it could not connect.
bool open(Peer& peer, const MediaServerProcess& server) {
    const bool api = peer.kind == PeerKind::ApiIdle || peer.kind == PeerKind::ApiTrickle || peer.kind == PeerKind::ApiKeptAlive;
    peer.fd = connectTo(api ? server.apiPort() : server.rtspPort());
    if (peer.fd < 0)
        return false;
    // Taken before anything is sent, so the measured time may come out slightly long but not
    // short.
    const auto now = Clock::now();
    switch (peer.kind) {
    case PeerKind::WebSocketRtp:
        peer.limit = milliseconds(closeTimeoutMs);
        sendAll(peer.fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Protocol: rtp\r\n\r\n");
        break;
    case PeerKind::RtspAfterOptions:
        peer.limit = milliseconds(rtspRequestTimeoutMs);
        sendAll(peer.fd, "OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        peer.armed = true;
        peer.armedAt = now;
        peer.trickle = "DESCRIBE rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 2\r\nX-Pad: " + padding();
        break;
    // Connecting is this peer's only act, so it is armed and in its stalled state immediately.
    case PeerKind::ApiIdle:
        peer.limit = milliseconds(apiIdleTimeoutMs);
        peer.armed = true;
        peer.armedAt = now;
        peer.reached = true;
        break;
    // Not armed here: the request limit is measured from the first byte, which runPeers sends.
    case PeerKind::ApiTrickle:
        peer.limit = milliseconds(apiRequestTimeoutMs);
        peer.trickle = "POST /api/check HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + padding();
        peer.trickling = true;
        peer.nextByte = now;
        break;
    case PeerKind::ApiKeptAlive:
        peer.limit = milliseconds(apiIdleTimeoutMs);
        sendAll(peer.fd, "GET /api/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        peer.armed = true;
        peer.armedAt = now;
        break;
    }
    return true;
}

// The peer's reaction to what it has received so far.
void onReceived(Peer& peer) {
    const auto now = Clock::now();
    switch (peer.kind) {
    case PeerKind::WebSocketRtp:
        // Waits for the complete 101 reply before sending a frame. This runs again after each
        // read, so the `trickling` flag is what keeps the message from being sent twice.
        if (peer.received.find("\r\n\r\n") != std::string::npos && peer.fd >= 0 && !peer.trickling &&
            peer.received.rfind("HTTP/1.1 101", 0) == 0) {
            // Not JSON: the server closes with a close frame.
            sendAll(peer.fd, maskedTextFrame("not json"));
            peer.trickling = true; // sent: do not send again
            peer.trickle.clear();
            peer.armed = true;
            peer.armedAt = now;
        }
        if (!peer.reached) {
            // Looks for the close frame's first byte, 0x88, only behind the blank line that ends
            // the handshake. It may arrive together with the handshake or in a later read, so the
            // whole received text is searched again each time.
            const size_t head = peer.received.find("\r\n\r\n");
            peer.reached = head != std::string::npos && peer.received.find('\x88', head + 4) != std::string::npos;
        }
        break;
    case PeerKind::RtspAfterOptions:
        if (!peer.reached && peer.received.find("\r\n\r\n") != std::string::npos) {
            // The second request begins only after the OPTIONS reply, while armedAt stays at the
            // moment OPTIONS was sent.
            peer.reached = true;
            peer.trickling = true;
            peer.nextByte = now;
        }
        break;
    case PeerKind::ApiKeptAlive:
        // The envelope ends the body with a line break.
        if (peer.received.find("\r\n\r\n") != std::string::npos && peer.received.back() == '\n')
            peer.reached = true;
        break;
    default:
        break;
    }
}

// Drives all peers from one thread until each has ended or the deadline passes. Every round sends
// the trickle bytes that are due, polls the open sockets and records which of them the server
// closed. It closes no socket itself, so an end can only come from the server's side.
void runPeers(std::vector<Peer>& peers, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        std::vector<pollfd> fds;
        std::vector<Peer*> owners;
        auto now = Clock::now();
        for (Peer& peer : peers) {
            if (peer.ended)
                continue;
            if (peer.trickling && peer.trickled < peer.trickle.size() && now >= peer.nextByte) {
                // The first byte starts the limit, and from then on the peer counts as stalled.
                if (peer.kind == PeerKind::ApiTrickle && peer.trickled == 0) {
                    peer.armed = true;
                    peer.armedAt = now;
                    peer.reached = true;
                }
                // A byte that could not be sent isn't counted and is tried again after the next
                // interval.
                if (::send(peer.fd, peer.trickle.data() + peer.trickled, 1, MSG_NOSIGNAL) == 1)
                    ++peer.trickled;
                peer.nextByte = now + trickleInterval;
            }
            // The two vectors run in parallel: fds[i] belongs to *owners[i]. The pointers stay
            // valid because `peers` isn't resized here.
            fds.push_back(pollfd{peer.fd, POLLIN, 0});
            owners.push_back(&peer);
        }
        if (fds.empty())
            return;
        ::poll(fds.data(), fds.size(), 20);
        // Read again after the wait, so that endedAt doesn't lag by the time spent in poll.
        now = Clock::now();
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Peer& peer = *owners[i];
            char buffer[4096];
            const ssize_t n = ::recv(peer.fd, buffer, sizeof(buffer), 0);
            if (n > 0) {
                peer.received.append(buffer, static_cast<size_t>(n));
                onReceived(peer);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // An orderly close (0 bytes) and a reset both count as the server ending the
                // connection.
                peer.ended = true;
                peer.endedAt = now;
            }
        }
    }
}

} // namespace

TEST(ConnectionLimits, StalledPeersAreClosedWithinTheLimitsAndDescriptorsComeBack) {
    MediaServerProcess server;
    ASSERT_TRUE(server.start("", "info",
                             ",\"connection_close_timeout_ms\":" + std::to_string(closeTimeoutMs) +
                                 ",\"RTSP_request_timeout_ms\":" + std::to_string(rtspRequestTimeoutMs) +
                                 ",\"API_request_timeout_ms\":" + std::to_string(apiRequestTimeoutMs) +
                                 ",\"API_idle_timeout_ms\":" + std::to_string(apiIdleTimeoutMs)));
    // Taken before any peer connects; both the peak and the final count are compared with it.
    const size_t baseline = openDescriptors(server.pid());
    ASSERT_GT(baseline, 0u);

    // 300 peers in total, so the server must hold at least 300 descriptors above the baseline at
    // the peak.
    std::vector<Peer> peers;
    for (int i = 0; i < 100; ++i)
        peers.push_back(Peer{PeerKind::WebSocketRtp});
    for (int i = 0; i < 100; ++i)
        peers.push_back(Peer{PeerKind::RtspAfterOptions});
    for (int i = 0; i < 40; ++i)
        peers.push_back(Peer{PeerKind::ApiIdle});
    for (int i = 0; i < 40; ++i)
        peers.push_back(Peer{PeerKind::ApiTrickle});
    for (int i = 0; i < 20; ++i)
        peers.push_back(Peer{PeerKind::ApiKeptAlive});
    for (Peer& peer : peers)
        ASSERT_TRUE(open(peer, server)) << kindName(peer.kind);

    // The server holds one descriptor per peer (the count also proves that
    // it is the server's descriptors that are counted).
    const auto connectedBy = Clock::now() + lateSlack;
    // The server accepts connections on its own time, so the count is polled until it catches up
    // or the slack runs out.
    while (openDescriptors(server.pid()) < baseline + peers.size() && Clock::now() < connectedBy)
        std::this_thread::sleep_for(milliseconds(10));
    const size_t peak = openDescriptors(server.pid());

    // 2000 ms plus three times 6000 ms gives 20 seconds, beyond the latest end accepted below.
    runPeers(peers, Clock::now() + milliseconds(apiIdleTimeoutMs) + 3 * lateSlack);
    // Closed only after runPeers has recorded every end, so the test's own close can't be mistaken
    // for the server's.
    for (Peer& peer : peers)
        ::close(peer.fd);

    for (const Peer& peer : peers) {
        // Checked first, because an early end means nothing for a peer that never got as far as
        // stalling.
        ASSERT_TRUE(peer.armed && peer.reached)
            << kindName(peer.kind) << " never reached its stalled state; received:\n"
            << peer.received;
        ASSERT_TRUE(peer.ended) << kindName(peer.kind) << " was never closed by the server";
        const auto held = std::chrono::duration_cast<milliseconds>(peer.endedAt - peer.armedAt);
        // A WebSocket peer, for example, may be held for 1000 + 6000 = 7000 ms.
        EXPECT_LE(held, peer.limit + lateSlack) << kindName(peer.kind);
        // Only where the server's limit starts with the peer's own act is
        // an early close measurable.
        if (peer.kind == PeerKind::ApiIdle || peer.kind == PeerKind::ApiTrickle) {
            EXPECT_GE(held, peer.limit - earlySlack) << kindName(peer.kind);
        }
    }
    EXPECT_GE(peak, baseline + peers.size());

    // A peer can see its connection end before the server has released the descriptor, so the
    // count gets time to fall. It must then equal the baseline exactly: one leaked descriptor
    // among 300 fails the test.
    const auto releasedBy = Clock::now() + lateSlack;
    while (openDescriptors(server.pid()) > baseline && Clock::now() < releasedBy)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(openDescriptors(server.pid()), baseline);
    EXPECT_TRUE(server.stop());
}
