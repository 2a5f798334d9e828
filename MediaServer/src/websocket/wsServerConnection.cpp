/*
 * Runs a WebSocket server connection as a layer between the transport below and an inner protocol
 * object above. Incoming bytes collect in buffer; answerHandshake consumes the HTTP head, then
 * processFrames takes out complete frames, and the first text frame makes createInner build the
 * object that receives this and later payloads. Replies come back through onMessage or
 * onInterleavedMessage and leave as unmasked frames. The state member moves only forward, from
 * AwaitingHandshake through Open to InnerCreated, and decides what is accepted in both directions.
 */
#include "websocket/wsServerConnection.h"

#include "communication/messageContainer.h"
#include "communication/protocolFactory.h"
#include "rtp/interleavedMessage.h"
#include "tcp/serverConnections.h"
#include "utils/logger.h"
#include "utils/stringUtils.h"
#include "websocket/wsFrame.h"

#include <cstring>

timeval WsServerConnection::idleTimeout = {60, 0};

namespace {

// Longest header value quoted in a log line.
constexpr unsigned maxLoggedValue = 256;

} // namespace

WsServerConnection::WsServerConnection(const std::string& name)
    : StackedServerConnection(CommunicatorTypeWsServerConnection, name, "wsServerConnection") {}

WsServerConnection::~WsServerConnection() = default;

// A timer that is already running is left alone, so attaching does not extend a deadline set
// earlier.
void WsServerConnection::onAttached() {
    if (state != State::InnerCreated && !hasCloseTimer())
        armIdleTimer();
}

void WsServerConnection::armIdleTimer() {
    armCloseTimer(idleTimeout, "connection timeout");
}

void WsServerConnection::onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) {
    if (closed)
        return;
    // A close below may release the registry entry that owns us.
    auto keep = weak_from_this().lock();
    buffer += message.data;
    // Until the inner object exists, each piece of input starts the wait anew, even when it
    // completes neither the head nor a frame.
    if (state != State::InnerCreated)
        armIdleTimer();

    if (state == State::AwaitingHandshake && !answerHandshake())
        return;
    // Also reached right after a successful handshake, so frames that arrived together with the
    // HTTP head are handled without waiting for more input.
    if (state != State::AwaitingHandshake)
        processFrames();
}

bool WsServerConnection::answerHandshake() {
    const size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos || buffer.find("HTTP") == std::string::npos) {
        // An incomplete head is normal, since it may arrive in pieces. Only the size limit turns
        // waiting into a failure.
        if (buffer.size() > maxBufferedInput)
            close(prefix() + "invalid input data");
        return false;
    }
    const std::string header = buffer.substr(0, headEnd);
    const std::string key = extractValue(header, "sec-websocket-key:", "\r");
    const std::string protocol = extractValue(header, "sec-websocket-protocol:", "\r");
    if (key.empty() || protocol.empty()) {
        close(prefix() + "\"Sec-WebSocket-Key:\" or \"Sec-WebSocket-Protocol\" not found");
        return false;
    }
    // The value is echoed in the reply: only the sub-protocols served here.
    ServerProtocol served = ServerProtocol::Rtp;
    if (!serverProtocolFromName(protocol, served)) {
        // The value is cut to 1024 bytes before the line feeds are replaced, which bounds the work
        // on a long header; toLogText then applies the limit of 256.
        close(prefix() + "unknown websocket protocol: " +
              toLogText(replaceAll(protocol.substr(0, 4 * maxLoggedValue), "\n", "\\n"), maxLoggedValue));
        return false;
    }

    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\n"
                              "Upgrade: websocket\r\n"
                              "Connection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " +
                              makeWebSocketAccept(key) +
                              "\r\n"
                              "Sec-WebSocket-Protocol: " +
                              protocol + "\r\n\r\n";
    // State and protocol are set before the reply goes out. Sending can end in a close, which is
    // why the result is read from closed afterwards.
    state = State::Open;
    protocolKind = served == ServerProtocol::Rtsp        ? ProtocolKind::Rtsp
                   : served == ServerProtocol::AudioPush ? ProtocolKind::AudioPush
                                                         : ProtocolKind::Rtp;
    // The 4 is the blank line's \r\n\r\n. Bytes behind it are already frames and must stay.
    buffer.erase(0, headEnd + 4);
    sendMessage(MessageContainer(reply));
    return !closed;
}

// Walks the buffer with an offset and erases once at the end, so many small frames in one read do
// not shift the remaining bytes each time. An incomplete frame stays at the front for the next
// call. closed is tested on every round because handling a frame can end the connection.
void WsServerConnection::processFrames() {
    size_t offset = 0;
    while (offset < buffer.size() && !closed) {
        WsFrame frame;
        size_t consumed = 0;
        const auto status = frame.parseFrom(reinterpret_cast<const uint8_t*>(buffer.data()) + offset,
                                            buffer.size() - offset, consumed, maxBufferedInput);
        if (status == WsFrame::ParseStatus::TooLarge) {
            close(prefix() + "invalid input data");
            return;
        }
        if (status == WsFrame::ParseStatus::NeedMore)
            break;
        offset += consumed;

        // RFC 6455 demands that clients mask their frames and that a server drops a connection on
        // which one is not masked.
        if (frame.getOpcode() == WsFrame::OpcodeClose || !frame.getMasked()) {
            close("");
            return;
        }
        switch (frame.getOpcode()) {
        case WsFrame::OpcodeText:
            // The text that triggers the creation is also the inner object's first message, so it
            // is delivered below and not swallowed.
            if (state == State::Open && !createInner())
                return;
            deliver(frame.getPayload(), false);
            break;
        case WsFrame::OpcodeBinary:
            // Binary data cannot create the inner object; before the first text there is no
            // receiver and the frame is dropped.
            if (state == State::InnerCreated)
                deliver(frame.getPayload(), true);
            break;
        case WsFrame::OpcodePing:
            // A pong must carry the ping's payload. It is answered in the Open state too.
            sendFrame(MessageContainer(frame.getPayload()), WsFrame::OpcodePong);
            break;
        default:
            break;
        }
    }
    if (closed)
        return;
    buffer.erase(0, offset);
    if (buffer.size() > maxBufferedInput)
        close(prefix() + "invalid input data");
}

bool WsServerConnection::createInner() {
    const ServerProtocol protocol = protocolKind == ProtocolKind::Rtsp        ? ServerProtocol::Rtsp
                                    : protocolKind == ProtocolKind::AudioPush ? ServerProtocol::AudioPush
                                                                              : ServerProtocol::Rtp;
    // Holds this object alive while its registry entry is replaced by the inner one. The inner
    // object is created with it and linked to it, so data can flow both ways.
    auto self = shared_from_this();
    auto inner = ProtocolFactory::create(protocol, name, self);
    if (!inner) {
        const std::string reason = prefix() + "no handler for the " + serverProtocolName(protocol) + " protocol";
        LOG_ERROR(reason);
        close(reason);
        return false;
    }
    replaceServerConnection(getId(), inner);
    inner->addLink(self, nullptr, true, true);
    setDefaultLink(inner, nullptr, true, true);
    addListener(inner);
    // Set after the links are in place: from here on onMessage, onInterleavedMessage and
    // writePacket let data through, and input no longer arms the idle timer cancelled below.
    state = State::InnerCreated;
    cancelCloseTimer();
    return true;
}

void WsServerConnection::deliver(const std::string& payload, bool binary) {
    // The flag keeps the frame type visible to the receiver; onMessage reads the same flag on the
    // way out to choose the opcode.
    MessageContainer message(payload);
    message.info.binary = binary;
    sendToDefaultLink(message);
}

void WsServerConnection::onMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) {
    if (state != State::InnerCreated)
        return;
    sendFrame(message, message.info.binary ? WsFrame::OpcodeBinary : WsFrame::OpcodeText);
}

void WsServerConnection::onInterleavedMessage(const InterleavedMessageContainer& message,
                                              const std::shared_ptr<UserData>&) {
    if (state != State::InnerCreated)
        return;
    sendInterleavedFrame(message);
}

void WsServerConnection::sendFrame(const MessageContainer& message, int opcode) {
    if (closed)
        return;
    WsFrame frame;
    frame.setFin(1);
    frame.setOpcode(static_cast<uint8_t>(opcode));
    frame.setMasked(0);
    frame.setPayload(message.data);
    MessageContainer out;
    out.info = message.info;
    frame.serialize(out.data);
    sendMessage(out);
}

void WsServerConnection::sendInterleavedFrame(const InterleavedMessageContainer& message) {
    if (closed)
        return;
    // The head replaces the packet's first headLength bytes, hence the same value as body offset.
    // The last message, or one with no packet, takes the copying path below so that its info goes
    // along through sendMessage.
    if (message.message && !message.info.last) {
        // The player's channel and timestamp over the frame's first bytes.
        uint8_t head[InterleavedMessageContainer::kOutputHeadSize];
        const size_t headLength = message.outputHead(head);
        writePacket(head, headLength, message, headLength);
        return;
    }
    WsFrame frame;
    frame.setFin(1);
    frame.setOpcode(WsFrame::OpcodeBinary);
    frame.setMasked(0);
    if (message.message)
        frame.setPayload(reinterpret_cast<const char*>(message.message->GetData()), message.message->GetSize());
    MessageContainer out;
    out.info = message.info;
    frame.serialize(out.data);
    sendMessage(out);
}

void WsServerConnection::writePacket(const uint8_t* head, size_t headLength, const InterleavedMessageContainer& packet,
                                     size_t bodyOffset) {
    if (closed || state != State::InnerCreated)
        return;
    ServerConnectionBase* lower = below();
    const size_t size = packet.message ? packet.message->GetSize() : 0;
    // An offset beyond the packet leaves an empty body instead of wrapping the unsigned
    // subtraction.
    const size_t bodyLength = size > bodyOffset ? size - bodyOffset : 0;
    uint8_t framed[maxPacketHeadSize];
    // Tests against the longest possible frame header, so framed has room whatever length is
    // written into it.
    if (!lower || WsFrame::maxHeaderSize + headLength > sizeof(framed)) {
        ServerConnectionBase::writePacket(head, headLength, packet, bodyOffset);
        return;
    }
    // Only the frame's head is this player's; the packet stays shared.
    const size_t frameHead = WsFrame::writeServerHeader(framed, WsFrame::OpcodeBinary, headLength + bodyLength);
    if (headLength)
        std::memcpy(framed + frameHead, head, headLength);
    // For a 1000-byte packet with head and offset of 12, the body is 988 and the announced payload
    // 1000. The lower layer gets 4 + 12 bytes of head and offset 12. With an offset beyond the
    // packet, size - bodyLength is the packet's size.
    lower->writePacket(framed, frameHead + headLength, packet, size - bodyLength);
}
