/*
 * Carries one accepted TCP connection: it collects the first bytes until they show which protocol
 * is spoken, lets a protocol object take its place in the registry, and from then on passes input
 * to that object and writes out what it sends. While the socket keeps up, output is gathered and
 * written directly; once bytes wait in the bufferevent's output buffer, later output queues behind
 * them, so order is kept. A last message starts a polled shutdown that ends in close(), which also
 * serves errors, time-outs and refused input.
 */
#include "tcp/tcpServerConnection.h"

#include "communication/messageContainer.h"
#include "communication/protocolFactory.h"
#include "http/httpServerConnection.h"
#include "rtp/interleavedMessage.h"
#include "tcp/serverConnections.h"
#include "utils/logger.h"
#include "utils/eventLoop.h"
#include "utils/stringUtils.h"
#include "utils/timer.h"
#include "websocket/wsServerConnection.h"

#include <event2/buffer.h>
#include <event2/event.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

// Time a client has, counted from start(), to send a head that detect() can judge.
timeval TcpServerConnection::detectionTimeout = {60, 0};
// Longest time the shutdown poll accepts without the socket's unsent byte count getting smaller.
timeval TcpServerConnection::closeTimeout = {10, 0};
// Longest time waiting output may go without progress before checkStall() has the connection
// dropped.
std::chrono::milliseconds TcpServerConnection::stallTimeout{30000};

namespace {

constexpr timeval shutdownPollInterval = {0, 50 * 1000};
constexpr timeval nextPass = {0, 0};

int64_t steadyNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The first cut bounds the work of the replacements on a large input. The final limit is applied
// after them, because each escaped line break grows from one character to two.
std::string TcpServerConnection::logExcerpt(const std::string& input) {
    // Line breaks are written out, so a peer cannot start log lines of its own.
    std::string text = input.substr(0, 4 * maxLoggedPeerInput);
    text = replaceAll(replaceAll(text, "\r", "\\r"), "\n", "\\n");
    return toLogText(text, maxLoggedPeerInput);
}

// Judges the bytes collected so far without touching the connection, so it can be asked again when
// more have come. A head without its closing blank line gives back the Detection with its initial
// values.
TcpServerConnection::Detection TcpServerConnection::detect(const std::string& input) {
    Detection result;
    // The size check comes first, so input that reaches the limit is refused even if its head is
    // complete.
    if (input.size() >= maxDetectionInput) {
        result.verdict = Detection::Verdict::Refused;
        result.reason = "invalid input found: connection closed";
        return result;
    }
    if (input.size() < 4 || input.find("\r\n\r\n") == std::string::npos)
        return result;

    // The order of the two searches decides: input that contains both words counts as RTSP.
    if (input.find("RTSP") != std::string::npos) {
        result.verdict = Detection::Verdict::Rtsp;
        return result;
    }
    if (input.find("HTTP") == std::string::npos) {
        result.verdict = Detection::Verdict::Refused;
        result.reason = "unknown protocol: " + logExcerpt(input);
        return result;
    }

    const std::string upgrade = extractValue(input, "upgrade:", "\r", true);
    const std::string key = extractValue(input, "sec-websocket-key:", "\r");
    const std::string protocol = extractValue(input, "sec-websocket-protocol:", "\r");
    // One of the three signs is enough, so a request that only names a WebSocket protocol still
    // gets a WebSocket verdict and not the tunnel check below.
    if (upgrade == "websocket" || !protocol.empty() || !key.empty()) {
        result.protocol = protocol;
        // For rtp and webrtc this is false, and shutdownGracefully() then leaves the sending side
        // open and waits for the peer to close.
        result.halfClose = !(protocol == "rtp" || protocol == "webrtc");
        ServerProtocol served = ServerProtocol::Rtsp;
        // Only the answer whether the name is known matters here; served merely receives the value
        // the call has to store somewhere.
        if (serverProtocolFromName(protocol, served)) {
            result.verdict = Detection::Verdict::WebSocket;
        } else if (protocol == "webrtc") {
            result.verdict = Detection::Verdict::Refused;
            result.reason = "WebRTC protocol is not compiled in";
        } else {
            result.verdict = Detection::Verdict::Refused;
            result.reason = "unknown websocket protocol: " + logExcerpt(protocol);
        }
        return result;
    }

    // RTSP over HTTP uses two requests, a GET that names the type in Accept and a POST that names
    // it in Content-Type, so either header marks a tunnel.
    if (extractValue(input, "accept:", "\r", true) == HttpServerConnection::tunnelContentType ||
        extractValue(input, "content-type:", "\r", true) == HttpServerConnection::tunnelContentType) {
        result.verdict = Detection::Verdict::Tunnel;
        return result;
    }
    result.verdict = Detection::Verdict::Refused;
    result.reason = "unknown protocol: " + logExcerpt(input);
    return result;
}

TcpServerConnection::TcpServerConnection(const std::string& name)
    : ServerConnectionBase(CommunicatorTypeTcpServerConnection, name) {}

// The events and callbacks hold a raw pointer to this object, so they must be gone before its
// memory is. The bufferevent's callbacks are cleared before it is freed because libevent may
// complete the freeing later. Freeing it also closes the socket, as BEV_OPT_CLOSE_ON_FREE was set.
TcpServerConnection::~TcpServerConnection() {
    if (stallDrop)
        event_free(stallDrop);
    if (outputPass)
        event_free(outputPass);
    if (gatherTimer)
        event_free(gatherTimer);
    if (drainNotice)
        event_free(drainNotice);
    if (bufferEvent && progressCallback)
        evbuffer_remove_cb_entry(bufferevent_get_output(bufferEvent), progressCallback);
    if (bufferEvent) {
        bufferevent_setcb(bufferEvent, nullptr, nullptr, nullptr, nullptr);
        bufferevent_free(bufferEvent);
        bufferEvent = nullptr;
    }
}

std::string TcpServerConnection::prefix() const {
    return "tcpServerConnection(" + name + ") - ";
}

// The timers carry only a weak reference, so they do not keep the connection alive. The result is
// null once the connection is gone, and the timer callbacks then do nothing.
std::shared_ptr<TcpServerConnection> TcpServerConnection::fromUserData(const std::shared_ptr<UserData>& userData) {
    auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
    if (!weak)
        return nullptr;
    return std::dynamic_pointer_cast<TcpServerConnection>(weak->communicator.lock());
}

// Takes over fd whatever the result: it is closed here on failure and by the bufferevent
// otherwise. The object must already be held by a shared_ptr, since the detection timer gets its
// weak reference from weak_from_this().
bool TcpServerConnection::start(evutil_socket_t fd) {
    event_base* base = loopEventBase();
    if (base)
        bufferEvent = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    if (!bufferEvent) {
        LOG_ERROR(prefix() + "cannot create bufferevent");
        evutil_closesocket(fd);
        return false;
    }
    // Output is written when a frame or message is complete, so Nagle's
    // wait for more would only delay the end of each frame.
    const int noDelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    bufferevent_setcb(bufferEvent, &TcpServerConnection::onRead, &TcpServerConnection::onWrite,
                      &TcpServerConnection::onBufferEvent, this);
    // Zero marks mean that input is delivered in any amount, that it has no ceiling, and that the
    // write callback comes once the output buffer has run empty.
    bufferevent_setwatermark(bufferEvent, EV_READ | EV_WRITE, 0, 0);
    // Limits only what libevent writes from its own buffer; writeNow() hands its bytes to the
    // socket directly.
    bufferevent_set_max_single_write(bufferEvent, maxSingleWrite);
    bufferevent_enable(bufferEvent, EV_READ | EV_WRITE);
    // An event without descriptor or flags fires only when it is activated by hand. It moves the
    // work into the loop, so a stalled connection is not closed in the middle of the sender's call
    // that noticed it.
    stallDrop = event_new(base, -1, 0, &TcpServerConnection::onStalled, this);
    outputPass = event_new(base, -1, 0, &TcpServerConnection::onOutputPass, this);
    gatherTimer = evtimer_new(base, &TcpServerConnection::onGatherTimeout, this);
    drainNotice = evtimer_new(base, &TcpServerConnection::onDrainNotice, this);
    progressCallback =
        evbuffer_add_cb(bufferevent_get_output(bufferEvent), &TcpServerConnection::onOutputProgress, this);
    lastOutputProgress = std::chrono::steady_clock::now();

    auto self = std::make_shared<UserDataCommunicatorWeak>(std::weak_ptr<CommunicatorBase>(weak_from_this().lock()));
    detectionTimer = std::make_shared<Timer>(
        detectionTimeout,
        [](const std::shared_ptr<UserData>& data) {
            if (auto connection = fromUserData(data))
                connection->onDetectionTimeout();
        },
        self);
    return true;
}

void TcpServerConnection::onRead(bufferevent*, void* arg) {
    auto* connection = static_cast<TcpServerConnection*>(arg);
    // A close during the call may erase the registry entry that owns us.
    auto keep = connection->weak_from_this().lock();
    connection->handleRead();
}

void TcpServerConnection::onWrite(bufferevent*, void* arg) {
    auto* connection = static_cast<TcpServerConnection*>(arg);
    auto keep = connection->weak_from_this().lock();
    connection->handleWrite();
}

void TcpServerConnection::onBufferEvent(bufferevent*, short events, void* arg) {
    auto* connection = static_cast<TcpServerConnection*>(arg);
    auto keep = connection->weak_from_this().lock();
    connection->handleBufferEvent(events);
}

void TcpServerConnection::onStalled(evutil_socket_t, short, void* arg) {
    auto* connection = static_cast<TcpServerConnection*>(arg);
    auto keep = connection->weak_from_this().lock();
    if (connection->closed || !connection->bufferEvent)
        return;
    const std::string reason = connection->prefix() + "client does not read: " +
                               std::to_string(evbuffer_get_length(bufferevent_get_output(connection->bufferEvent))) +
                               " bytes not sent";
    LOG_WARNING(reason);
    connection->close(reason);
}

void TcpServerConnection::onOutputPass(evutil_socket_t, short, void* arg) {
    auto* connection = static_cast<TcpServerConnection*>(arg);
    auto keep = connection->weak_from_this().lock();
    if (!connection->closed)
        connection->flushOutput();
}

// Stands in for the write callback, which libevent does not raise for bytes that writeNow() sent
// past its buffer. If handleWrite() has reported the drain in the meantime, drainDue is false and
// nothing is reported twice.
void TcpServerConnection::onDrainNotice(evutil_socket_t, short, void* arg) {
    auto* connection = static_cast<TcpServerConnection*>(arg);
    auto keep = connection->weak_from_this().lock();
    connection->drainArmed = false;
    if (connection->drainDue)
        connection->handleWrite();
}

// Bounds the wait for the end of a video frame: what is gathered leaves after gatherDelay even if
// the closing packet never comes.
void TcpServerConnection::onGatherTimeout(evutil_socket_t, short, void* arg) {
    auto* connection = static_cast<TcpServerConnection*>(arg);
    auto keep = connection->weak_from_this().lock();
    connection->gatherArmed = false;
    if (!connection->closed)
        connection->flushOutput();
}

namespace {

// What one held-back packet of a shared message keeps: the message, and
// the player's own first bytes of it, until both chains are freed (loop
// thread only).
struct HeldReference {
    std::shared_ptr<InterleavedMessage> message;
    uint8_t head[ServerConnectionBase::maxPacketHeadSize];
    int chains = 0;
};

// libevent calls this once for each chain that refers to the message. With head and body queued
// the count goes from 2 to 1 to 0, and only the second call deletes.
void releaseHeld(const void*, size_t, void* extra) {
    auto* held = static_cast<HeldReference*>(extra);
    if (--held->chains == 0)
        delete held;
}

} // namespace

// Returns false only when nothing was queued, so the caller can then copy the whole packet without
// sending a part twice. Once the head is in the buffer the result is true, even if the body had to
// be copied.
bool TcpServerConnection::addReference(evbuffer* output, const uint8_t* head, size_t headLength,
                                       const InterleavedMessageContainer& message, size_t bodyOffset) {
    const InterleavedMessage& packet = *message.message;
    if (headLength > maxPacketHeadSize || bodyOffset > packet.GetSize())
        return false;
    auto* held = new HeldReference{message.message, {}, 2};
    if (!headLength)
        --held->chains;
    else {
        // The head is copied because the caller's bytes may lie on its stack, while the output
        // buffer reads them later.
        std::memcpy(held->head, head, headLength);
        if (evbuffer_add_reference(output, held->head, headLength, &releaseHeld, held) != 0) {
            delete held;
            return false;
        }
    }
    const uint8_t* rest = packet.GetData() + bodyOffset;
    const size_t restLength = packet.GetSize() - bodyOffset;
    if (evbuffer_add_reference(output, rest, restLength, &releaseHeld, held) != 0) {
        // Whatever was queued stays valid: the rest goes as a copy behind it.
        evbuffer_add(output, rest, restLength);
        // Gives back the count of the body reference that was not accepted. If a head was queued,
        // its chain still keeps held alive.
        releaseHeld(nullptr, 0, held);
    }
    return true;
}

// head stands in for the first bodyOffset bytes of the shared packet. Gathered bytes are older
// than this packet, so they are flushed into the output buffer ahead of it.
void TcpServerConnection::queue(evbuffer* output, const uint8_t* head, size_t headLength,
                                const InterleavedMessageContainer& message, size_t bodyOffset) {
    // A player that cannot take more holds a reference to the source's one
    // copy, shared by every such player, with its own header bytes beside
    // it, instead of a copy of its own.
    if (!gathered.empty())
        flushOutput();
    const InterleavedMessage& packet = *message.message;
    // An offset beyond the packet gives an empty body instead of an unsigned difference that wraps
    // around.
    const size_t bodyLength = packet.GetSize() > bodyOffset ? packet.GetSize() - bodyOffset : 0;
    // Only an immutable message may be referred to, since the bytes are read when the socket takes
    // them, which can be much later. Short bodies are copied.
    if (message.immutable && bodyLength >= minReferencedBytes &&
        addReference(output, head, headLength, message, bodyOffset))
        return;
    if (headLength)
        evbuffer_add(output, head, headLength);
    if (bodyLength)
        evbuffer_add(output, packet.GetData() + bodyOffset, bodyLength);
}

// Only removed bytes count as progress. If added ones did too, a steady sender would hide a peer
// that reads nothing.
void TcpServerConnection::onOutputProgress(evbuffer*, const evbuffer_cb_info* info, void* arg) {
    if (info->n_deleted > 0)
        static_cast<TcpServerConnection*>(arg)->lastOutputProgress = std::chrono::steady_clock::now();
}

void TcpServerConnection::handleRead() {
    evbuffer* in = bufferevent_get_input(bufferEvent);
    const size_t length = evbuffer_get_length(in);
    if (length == 0)
        return;
    if (closed) {
        evbuffer_drain(in, length);
        return;
    }

    // detectionTimer doubles as the mark that the protocol is still unknown. Once detectProtocol()
    // has reset it, input goes straight to the default link.
    if (!detectionTimer) {
        MessageContainer message;
        message.data.resize(length);
        evbuffer_remove(in, message.data.data(), length);
        sendToDefaultLink(message);
        return;
    }

    const size_t previous = input.size();
    input.resize(previous + length);
    evbuffer_remove(in, input.data() + previous, length);

    // Only the new bytes (and the three before them) can complete the head,
    // so a request dripping in byte by byte is not rescanned every time.
    if (input.size() < maxDetectionInput && input.find("\r\n\r\n", searchFrom) == std::string::npos) {
        // After 100 bytes without a blank line the next search starts at index 97, so a terminator
        // whose first three bytes are at 97 to 99 is still found when its last byte arrives at
        // 100.
        searchFrom = input.size() >= 3 ? input.size() - 3 : 0;
        return;
    }
    detectProtocol();
}

// Runs when the head is complete or the input has reached its limit. Any verdict but NeedMore is
// final: the timer goes, and the connection is either handed to a protocol object or closed.
void TcpServerConnection::detectProtocol() {
    const Detection detection = detect(input);
    if (detection.verdict == Detection::Verdict::NeedMore)
        return;

    detectionTimer.reset();
    halfClose = detection.halfClose;

    std::shared_ptr<ServerConnectionBase> protocolObject;
    auto self = shared_from_this();
    switch (detection.verdict) {
    case Detection::Verdict::Rtsp:
        protocolObject = ProtocolFactory::create(ServerProtocol::Rtsp, name, self);
        if (!protocolObject) {
            LOG_ERROR(prefix() + "no handler for the rtsp protocol");
            input.clear();
            close(prefix() + "no handler for the rtsp protocol");
            return;
        }
        break;
    case Detection::Verdict::WebSocket: {
        auto webSocket = std::make_shared<WsServerConnection>(name);
        webSocket->attach(self);
        protocolObject = webSocket;
        break;
    }
    case Detection::Verdict::Tunnel: {
        auto tunnel = std::make_shared<HttpServerConnection>(name);
        tunnel->attach(self);
        protocolObject = tunnel;
        break;
    }
    default:
        input.clear();
        close(prefix() + detection.reason);
        return;
    }

    // The links must be in place before the collected bytes are sent, because sendToDefaultLink()
    // delivers them to the object set here.
    handOver(protocolObject);
    // Detection only looked at the input, so the protocol object gets all of it, including bytes
    // that followed the blank line.
    MessageContainer message(std::move(input));
    input.clear();
    sendToDefaultLink(message);
}

// self is taken before the registry entry changes, since that entry may be the owner that keeps
// this object alive. Adding the protocol object as a listener makes close() report to it instead
// of erasing an entry.
bool TcpServerConnection::handOver(const std::shared_ptr<ServerConnectionBase>& protocolObject) {
    auto self = shared_from_this();
    replaceServerConnection(getId(), protocolObject);
    protocolObject->addLink(self, nullptr, true, true);
    setDefaultLink(protocolObject, nullptr, true, true);
    addListener(protocolObject);
    return true;
}

// Runs only when something new is to be sent, so a silent connection is not dropped here. With a
// limit of 30 s and output waiting since second 0, the first packet after second 30 triggers the
// drop; if the socket took some bytes at second 20, that moves to after second 50.
void TcpServerConnection::checkStall() {
    // What a peer that reads nothing makes the server hold is bounded by
    // time: it is dropped once its socket has taken nothing for a while.
    // The time runs from when output began to wait, so a peer that keeps up
    // costs no clock read per packet.
    if (evbuffer_get_length(bufferevent_get_output(bufferEvent)) == 0)
        return;
    if (stallDrop && std::chrono::steady_clock::now() - lastOutputProgress > stallTimeout &&
        !event_pending(stallDrop, EV_TIMEOUT, nullptr))
        event_active(stallDrop, EV_TIMEOUT, 0);
}

// Leaves gathered empty unless the connection is closed or has no bufferevent. The gather timer is
// disarmed too, as nothing is left for it to send.
void TcpServerConnection::flushOutput() {
    if (!bufferEvent || closed)
        return;
    if (gatherArmed) {
        evtimer_del(gatherTimer);
        gatherArmed = false;
    }
    if (gathered.empty())
        return;
    evbuffer* output = bufferevent_get_output(bufferEvent);
    // A direct write is allowed only while the output buffer is empty, or these bytes would
    // overtake the waiting ones.
    if (evbuffer_get_length(output) == 0) {
        iovec part{gathered.data(), gathered.size()};
        const size_t sent = writeNow(&part, 1);
        if (sent < gathered.size())
            evbuffer_add(output, gathered.data() + sent, gathered.size() - sent);
    } else {
        // Behind bytes that wait, in order.
        evbuffer_add(output, gathered.data(), gathered.size());
    }
    gathered.clear();
}

// The caller must have found the output buffer empty and must queue whatever lies beyond the
// returned count. MSG_NOSIGNAL keeps a connection closed by the peer from raising SIGPIPE, and a
// failed write counts as 0 bytes sent.
size_t TcpServerConnection::writeNow(const iovec* parts, int count) {
    // The write event is armed only for what the socket refuses now (the
    // caller queues that); the drain that follows is raised from the loop,
    // never inside a send. A write error surfaces as the bufferevent's
    // error event once it tries the rest.
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = static_cast<size_t>(count);
    size_t length = 0;
    for (int i = 0; i < count; ++i)
        length += parts[i].iov_len;
    const ssize_t written = ::sendmsg(bufferevent_getfd(bufferEvent), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    const size_t sent = written > 0 ? static_cast<size_t>(written) : 0;
    // The rest waits from now on (the caller queues it).
    if (sent < length)
        lastOutputProgress = std::chrono::steady_clock::now();
    // Nothing is left for libevent to write, so the drain has to be announced by hand. drainArmed
    // limits this to one notice, however many complete writes happen before the loop gets to it.
    if (sent == length) {
        drainDue = true;
        if (!drainArmed) {
            drainArmed = true;
            evtimer_add(drainNotice, &nextPass);
        }
    }
    return sent;
}

// Afterwards gathered either holds this packet too, or is empty because the packet was written or
// queued here. Callers test for that to decide whether a later flush is needed.
void TcpServerConnection::gather(const void* head, size_t headLength, const void* body, size_t bodyLength) {
    const size_t length = headLength + bodyLength;
    // Gathered output never outgrows its capacity, so it is never given
    // back and taken again (a heap that shrinks and grows with every key
    // frame costs more than the writes it saves).
    evbuffer* output = bufferevent_get_output(bufferEvent);
    if (!gathered.empty() && (gathered.size() + length > maxGatheredBytes || evbuffer_get_length(output) != 0))
        flushOutput();
    // The flush above may itself have left bytes in the output buffer, so its length is read
    // again.
    if (length > maxGatheredBytes || evbuffer_get_length(output) != 0) {
        const auto* headBytes = static_cast<const char*>(head);
        const auto* bodyBytes = static_cast<const char*>(body);
        size_t sent = 0;
        if (evbuffer_get_length(output) == 0) {
            iovec parts[2] = {{const_cast<char*>(headBytes), headLength}, {const_cast<char*>(bodyBytes), bodyLength}};
            sent = writeNow(parts, 2);
        }
        if (sent < headLength)
            evbuffer_add(output, headBytes + sent, headLength - sent);
        // With a head of 12 and a body of 1000 bytes, 500 sent means 488 of the body are gone and
        // 512 are queued. If only 5 were sent, 7 head bytes and the whole body are queued.
        const size_t bodySent = sent > headLength ? sent - headLength : 0;
        if (bodySent < bodyLength)
            evbuffer_add(output, bodyBytes + bodySent, bodyLength - bodySent);
        return;
    }
    if (gathered.capacity() < maxGatheredBytes)
        gathered.reserve(maxGatheredBytes);
    gathered.append(static_cast<const char*>(head), headLength);
    gathered.append(static_cast<const char*>(body), bodyLength);
}

// Later packets do not restart a running timer, so the delay counts from the first packet that
// waits.
void TcpServerConnection::armGatherTimer() {
    if (!gatherArmed) {
        gatherArmed = true;
        evtimer_add(gatherTimer, &gatherDelay);
    }
}

// Activating the event queues it in the loop behind callbacks that are already active, so what
// they send can join the same write.
void TcpServerConnection::flushAtEndOfPass() {
    if (!event_pending(outputPass, EV_TIMEOUT, nullptr))
        event_active(outputPass, EV_TIMEOUT, 0);
}

// Bytes can wait in two places and both must be empty. A connection without a bufferevent counts
// as empty, so a last message can still end it.
bool TcpServerConnection::outputEmpty() const {
    return !bufferEvent || (evbuffer_get_length(bufferevent_get_output(bufferEvent)) == 0 && gathered.empty());
}

void TcpServerConnection::onMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) {
    // Set before the state is checked, so a message that is dropped because the connection is
    // closing also counts as handled.
    if (message.info.handled)
        *message.info.handled = true;
    if (!closing && !closed) {
        written = true;
        if (bufferEvent && !message.data.empty()) {
            checkStall();
            // What one pass of the loop sends goes out in one write.
            gather(nullptr, 0, message.data.data(), message.data.size());
            if (!gathered.empty())
                flushAtEndOfPass();
        }
    }
    // Data carried by the last message was gathered above and still goes out. If the socket does
    // not take everything now, handleWrite() starts the shutdown after the drain.
    if (message.info.last && !closed) {
        closing = true;
        flushOutput();
        if (outputEmpty())
            shutdownGracefully();
    }
}

void TcpServerConnection::onInterleavedMessage(const InterleavedMessageContainer& message,
                                               const std::shared_ptr<UserData>&) {
    if (message.info.handled)
        *message.info.handled = true;
    if (closed)
        return;
    // Unlike in onMessage(), a packet that comes with the last mark is not sent; the mark only
    // ends the connection.
    if (message.info.last) {
        closing = true;
        flushOutput();
        if (outputEmpty())
            shutdownGracefully();
        return;
    }
    if (closing || !message.message)
        return;
    written = true;
    if (!bufferEvent || !message.message->GetSize())
        return;
    checkStall();
    const InterleavedMessage& packet = *message.message;
    evbuffer* output = bufferevent_get_output(bufferEvent);
    if (evbuffer_get_length(output) != 0) {
        // The socket has not taken what waits, so this queues behind it.
        uint8_t head[InterleavedMessageContainer::kOutputHeadSize];
        // outputHead() fills in this player's own first bytes. Their number is also the offset
        // into the shared packet, so they replace its beginning and the packet itself stays
        // unchanged.
        const size_t headLength = message.outputHead(head);
        queue(output, head, headLength, message, headLength);
        return;
    }
    // A player that keeps up copies into its gathered output, since its
    // bytes leave at once.
    uint8_t head[InterleavedMessageContainer::kOutputHeadSize];
    const size_t headLength = message.outputHead(head);
    gather(head, headLength, packet.GetData() + headLength, packet.GetSize() - headLength);
    // Video waits for the end of its frame; anything else goes at once.
    const bool frameOpen = packet.GetMediaType() == MediaTypeVideo && !packet.IsRtcp() && !packet.IsFrameEnd();
    // The first packets of a video frame wait and the one that ends the frame sends them all. An
    // audio packet in between sends the part gathered so far along with itself, since both share
    // one buffer.
    if (frameOpen && !gathered.empty())
        armGatherTimer();
    else
        flushOutput();
}

// Here the caller supplies the head and chooses how much of the packet it replaces. Packets are
// held until the end of the loop pass, whether or not a frame is complete.
void TcpServerConnection::writePacket(const uint8_t* head, size_t headLength, const InterleavedMessageContainer& packet,
                                      size_t bodyOffset) {
    if (packet.info.handled)
        *packet.info.handled = true;
    if (closing || closed || !packet.message)
        return;
    written = true;
    if (!bufferEvent)
        return;
    checkStall();
    const InterleavedMessage& message = *packet.message;
    const size_t bodyLength = message.GetSize() > bodyOffset ? message.GetSize() - bodyOffset : 0;
    evbuffer* output = bufferevent_get_output(bufferEvent);
    if (evbuffer_get_length(output) != 0) {
        queue(output, head, headLength, packet, bodyOffset);
        return;
    }
    gather(head, headLength, message.GetData() + bodyOffset, bodyLength);
    if (!gathered.empty())
        flushAtEndOfPass();
}

// Reached from the write callback and from the drain notice. New output may have been added since
// either was raised, hence the check for emptiness. Without written, listeners could hear of a
// drain before anything was sent.
void TcpServerConnection::handleWrite() {
    if (closed || !outputEmpty())
        return;
    drainDue = false;
    if (closing)
        shutdownGracefully();
    else if (written)
        notifyListeners(OutputDrained, "", nullptr);
}

void TcpServerConnection::handleBufferEvent(short events) {
    std::string reason;
    if (events & BEV_EVENT_EOF)
        reason = prefix() + "EOF";
    if (events & BEV_EVENT_ERROR) {
        // Read before prefix() builds its string, which could change errno.
        const int error = EVUTIL_SOCKET_ERROR();
        reason = prefix() + "communication error: " + std::strerror(error);
    }
    if (reason.empty())
        return;
    bufferevent_setcb(bufferEvent, nullptr, nullptr, nullptr, nullptr);
    close(reason);
}

// Expects the output to be empty, because after SHUT_WR nothing more can be sent. The poll timer
// also marks a shutdown in progress, so a second call does nothing.
void TcpServerConnection::shutdownGracefully() {
    if (shutdownPollTimer || closed)
        return;
    auto self = std::make_shared<UserDataCommunicatorWeak>(std::weak_ptr<CommunicatorBase>(shared_from_this()));
    if (halfClose && bufferEvent)
        ::shutdown(bufferevent_getfd(bufferEvent), SHUT_WR);
    // Without a half-close the peer is expected to close after our last
    // bytes; a peer that never does (or never reads) must not keep the socket.
    shutdownStartUs = steadyNowUs();
    shutdownProgressUs = shutdownStartUs;
    // -1 means not measured yet, so the first poll counts as progress whatever number it finds.
    shutdownUnsent = -1;
    shutdownPollTimer = std::make_shared<Timer>(
        shutdownPollInterval, EV_PERSIST,
        [](const std::shared_ptr<UserData>& data) {
            if (auto connection = fromUserData(data))
                connection->onShutdownPoll();
        },
        self);
}

void TcpServerConnection::onDetectionTimeout() {
    detectionTimer.reset();
    close(prefix() + "connection timeout");
}

// An empty output buffer only means that the kernel has the bytes, so its queues are polled too.
// After a half-close the connection ends once both are empty. With a closeTimeout of 10 s, an
// unsent count that last shrinks at second 8 leads to the close at about second 18, unless
// closeLimitUs ends it sooner.
void TcpServerConnection::onShutdownPoll() {
    int unread = 0;
    int unsent = 0;
    const evutil_socket_t fd = bufferEvent ? bufferevent_getfd(bufferEvent) : -1;
    const bool known = fd >= 0 && ioctl(fd, FIONREAD, &unread) == 0 && ioctl(fd, TIOCOUTQ, &unsent) == 0;
    if (!known || (halfClose && unread == 0 && unsent == 0)) {
        close(prefix() + "connection shutdown");
        return;
    }
    const int64_t now = steadyNowUs();
    if (shutdownUnsent < 0 || unsent < shutdownUnsent)
        shutdownProgressUs = now;
    shutdownUnsent = unsent;
    const int64_t timeoutUs = int64_t(closeTimeout.tv_sec) * 1000000 + closeTimeout.tv_usec;
    if (now - shutdownProgressUs >= timeoutUs || now - shutdownStartUs >= closeLimitUs)
        close(prefix() + "connection shutdown after timeout");
}

// closed is set first, so a call that comes back here from a listener returns at once. keep holds
// the object while the registry or a listener lets go of it. The bufferevent is only silenced; the
// socket closes in the destructor, when the last reference is gone.
void TcpServerConnection::close(const std::string& reason) {
    if (closed)
        return;
    closed = true;
    auto keep = weak_from_this().lock();
    detectionTimer.reset();
    shutdownPollTimer.reset();
    if (stallDrop)
        event_del(stallDrop);
    if (outputPass)
        event_del(outputPass);
    if (gatherTimer)
        evtimer_del(gatherTimer);
    if (drainNotice)
        evtimer_del(drainNotice);
    gatherArmed = false;
    drainArmed = false;
    if (bufferEvent) {
        bufferevent_setcb(bufferEvent, nullptr, nullptr, nullptr, nullptr);
        bufferevent_disable(bufferEvent, EV_READ | EV_WRITE);
    }
    // Before the hand-over nobody listens and the registry entry is this connection's own, so it
    // is erased here. Afterwards the listeners are told and the entry is left to them.
    if (liveListenerCount() == 0) {
        LOG_DEBUG(reason);
        eraseServerConnection(getId());
    } else {
        notifyListeners(Closed, reason, nullptr);
    }
}
