/*
 * Turns an accepted connection into one half of an RTSP-over-HTTP tunnel once its request head is
 * complete. A GET creates the RTSP connection and files it in tunnelSessions under its cookie; the
 * POST looks it up there, so the GET must be handled first. From then on the POST's bytes are
 * decoded and passed over the default link to the RTSP connection, whose output returns through
 * the listener callbacks and leaves on the GET. The state decides which path a message may take,
 * and the map's weak pointers keep no connection alive.
 */
#include "http/httpServerConnection.h"

#include "communication/messageContainer.h"
#include "communication/protocolFactory.h"
#include "tcp/serverConnections.h"
#include "utils/logger.h"
#include "utils/stringUtils.h"
#include "utils/timeUtils.h"

#include <algorithm>
#include <cctype>

std::map<std::string, TunnelSession> tunnelSessions;

timeval HttpServerConnection::pairingTimeout = {60, 0};

namespace {

// CSeq is echoed into the reply: only a plain number is.
bool isPlainNumber(const std::string& text) {
    // The empty test is needed because all_of is true for an empty range, and the unsigned char
    // parameter because isdigit is undefined for negative values. Only the length is capped:
    // "4294967295" passes, an eleventh digit does not.
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

} // namespace

HttpServerConnection::HttpServerConnection(const std::string& name)
    : StackedServerConnection(CommunicatorTypeHttpServerConnection, name, "httpServerConnection") {}

HttpServerConnection::~HttpServerConnection() {
    if (!ownsSession)
        return;
    // A later GET with the same cookie overwrites the entry. If id 7 made it and id 9 replaced it,
    // the end of 7 finds owner 9 and leaves the entry alone.
    auto it = tunnelSessions.find(sessionCookie);
    if (it != tunnelSessions.end() && it->second.owner == id.number)
        tunnelSessions.erase(it);
}

void HttpServerConnection::onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) {
    if (closed)
        return;
    // Keeps this object alive through the call, since handling a request can remove it from the
    // server's connections. lock() gives null instead of throwing when no shared pointer owns it.
    auto keep = weak_from_this().lock();
    switch (state) {
    case State::AwaitingRequest:
        request += message.data;
        handleRequest();
        break;
    case State::PostChannel:
        decodeBody(message.data.data(), message.data.size());
        break;
    default:
        // The GET connection carries nothing from the client after its request.
        break;
    }
}

void HttpServerConnection::handleRequest() {
    const size_t headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        if (request.size() > maxRequestHead)
            close(prefix() + "unsupported protocol found");
        return;
    }
    // The four bytes of the blank line stay in the head, so its last header still ends in the "\r"
    // that is given to extractValue as the end mark.
    const std::string head = request.substr(0, headEnd + 4);
    // Bytes that arrived together with the head; a POST may already carry base64 here.
    const std::string body = request.substr(headEnd + 4);
    request.clear();

    if (head.find("HTTP") == std::string::npos) {
        close(prefix() + "unsupported protocol found");
        return;
    }
    sessionCookie = extractValue(head, "x-sessioncookie:", "\r", true);
    if (sessionCookie.empty()) {
        close(prefix() + "\"x-sessioncookie:\" not found");
        return;
    }
    const bool tunnelAccept = extractValue(head, "accept:", "\r", true) == tunnelContentType;
    const bool tunnelContent = extractValue(head, "content-type:", "\r", true) == tunnelContentType;
    // GStreamer's POST names the tunnel type as Accept too: its method and
    // content type tell it from the GET.
    const bool post = head.rfind("POST ", 0) == 0 && tunnelContent;
    if (tunnelAccept && !post)
        startGetChannel(head);
    else if (tunnelContent)
        startPostChannel(body);
    else
        close(prefix() + "unsupported protocol found");
}

void HttpServerConnection::startGetChannel(const std::string& head) {
    auto self = shared_from_this();
    auto rtsp = ProtocolFactory::create(ServerProtocol::Rtsp, name, self);
    if (!rtsp) {
        const std::string reason = prefix() + "no handler for the rtsp protocol";
        LOG_ERROR(reason);
        close(reason);
        return;
    }
    replaceServerConnection(getId(), rtsp);
    rtsp->addLink(self, nullptr, true, true);
    addListener(rtsp);
    tunnelSessions[sessionCookie] = TunnelSession{rtsp, self, id.number};
    ownsSession = true;

    std::string reply = "HTTP/1.1 200 OK\r\n";
    const std::string cseq = extractValue(head, "cseq:", "\r");
    if (isPlainNumber(cseq))
        reply += "CSeq: " + cseq + "\r\n";
    reply += "Server: Tarnvik Media Server\r\n"
             "Cache-Control: no-store\r\n"
             "Pragma: no-cache\r\n"
             "Content-Type: application/x-rtsp-tunnelled\r\n"
             "Date: " +
             formatCurrentTime("%d %b %Y %T GMT", true) + "\r\n\r\n";
    // onMessage drops whatever the RTSP connection emits before this state is set. The timer armed
    // next runs until the POST calls onPaired.
    state = State::GetChannel;
    armCloseTimer(pairingTimeout, "no POST connection: connection timeout");

    sendMessage(MessageContainer(reply));
}

void HttpServerConnection::startPostChannel(const std::string& body) {
    auto it = tunnelSessions.find(sessionCookie);
    std::shared_ptr<ServerConnectionBase> rtsp;
    if (it != tunnelSessions.end())
        rtsp = it->second.rtspConnection.lock();
    // An unknown cookie and an RTSP connection that has already gone both end here. Past this
    // check the iterator is known to be valid.
    if (!rtsp) {
        close(prefix() + "rtspServerConnection not found");
        return;
    }
    auto getConnection = it->second.getConnection.lock();

    auto self = shared_from_this();
    // On a refusal the GET is not told that it is paired, so its timer is left as it was.
    if (!ProtocolFactory::attach(ServerProtocol::Rtsp, rtsp, self)) {
        close(prefix() + "rtspServerConnection not found");
        return;
    }
    eraseServerConnection(getId());
    rtsp->addLink(self, nullptr, true, true);
    setDefaultLink(rtsp, nullptr, true, true);
    addListener(rtsp);
    state = State::PostChannel;
    if (getConnection)
        getConnection->onPaired();

    // Comes last because decodeBody sends over the default link set above.
    decodeBody(body.data(), body.size());
}

void HttpServerConnection::onPaired() {
    cancelCloseTimer();
}

void HttpServerConnection::decodeBody(const char* data, size_t length) {
    std::string decoded;
    if (!decoder.feed(data, length, decoded)) {
        close(prefix() + "invalid base64 data");
        return;
    }
    // Base64 needs four characters for three bytes, so a short piece may yield nothing to send
    // yet.
    if (!decoded.empty())
        sendToDefaultLink(MessageContainer(std::move(decoded)));
}

void HttpServerConnection::onMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) {
    // Both halves listen to the same RTSP connection; without the state test the POST would send
    // its output too.
    if (state == State::GetChannel && !closed)
        sendMessage(message);
}

void HttpServerConnection::onInterleavedMessage(const InterleavedMessageContainer& message,
                                                const std::shared_ptr<UserData>&) {
    if (state == State::GetChannel && !closed)
        sendInterleavedMessage(message);
}
