/*
 * Serves one RTSP client whose requests and media share a single connection. Received bytes
 * collect in one buffer, are split into text requests and '$' frames, and each request is checked
 * against the handshake state before it is answered. DESCRIBE attaches the client as a player to
 * an existing source, while ANNOUNCE makes it a pusher whose frames are stamped and passed on to
 * its links. Replies that depend on the source are parked until it is ready. Many steps can end in
 * a close, so code that continues after a notification or a send checks the closed flag first.
 */
#include "rtsp/rtspServerConnection.h"

#include "aliases/aliasFactory.h"
#include "communication/connection.h"
#include "communication/connectionLive.h"
#include "communication/connectionRecordings.h"
#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "rtp/keyframeBuffer.h"
#include "rtp/timestampsProcessor.h"
#include "rtsp/sdp.h"
#include "streams/aliasSource.h"
#include "streams/streamRecorders.h"
#include "switcher/connectionSwitcher.h"
#include "tcp/serverConnections.h"
#include "utils/logger.h"
#include "serverContext.h"
#include "utils/stringUtils.h"
#include "utils/timeUtils.h"
#include "utils/timer.h"

#include <event2/http.h>

#include <cstdlib>
#include <exception>

namespace {

std::string dateText() {
    return formatCurrentTime("%d %b %Y %T GMT", true);
}

// The CSeq is echoed into the reply: a line break of the client's must not
// start a header of its own there.
std::string replyCseq(const std::string& value) {
    // The header lookup ends a value at the pair "\r\n", so a single '\r' or '\n' can still be
    // inside it. Without one, npos keeps the whole value.
    return value.substr(0, value.find_first_of("\r\n"));
}

// The status line, CSeq and Date of a refusal.
std::string errorReplyText(const std::string& statusLine, const std::string& cseq) {
    return statusLine + "CSeq: " + cseq + "\r\nDate: " + dateText() + "\r\n\r\n";
}

std::string methodName(int code) {
    return rtspMethodToString(static_cast<RtspMethod>(code));
}

// At most 256 bytes of a client's text, on one log line.
std::string requestExcerpt(const std::string& input) {
    // Cut before escaping, so the work stays small however large the input is. The escaped text
    // can be longer than the limit, since each line break becomes two characters.
    std::string text = input.substr(0, maxLoggedPeerInput);
    text = toLogText(replaceAll(replaceAll(text, "\r", "\\r"), "\n", "\\n"));
    if (input.size() > maxLoggedPeerInput)
        text += "...";
    return text;
}

// The last segment of a request URL, percent-decoded.
std::string aliasNameOf(const std::string& url) {
    const size_t slash = url.rfind('/');
    if (slash == std::string::npos)
        return "";
    const std::string segment = url.substr(slash + 1);
    char* decoded = evhttp_decode_uri(segment.c_str());
    if (!decoded)
        return segment;
    std::string name(decoded);
    std::free(decoded);
    return name;
}

} // namespace

size_t RtspServerConnection::maxUnsentBytes = 8 * 1024 * 1024;
// Read each time the timer is armed, so a change takes effect from the next arming. The
// "timeout=60" in the Session header is fixed text in buildReply and does not follow this value.
timeval RtspServerConnection::inactivityTimeout = {60, 0};

RtspServerConnection::RtspServerConnection(const std::string& name)
    : CarriedServerConnection(CommunicatorTypeRtspServerConnection, name),
      output(*this, "rtspServerConnection(" + name + ")", maxUnsentBytes) {}

RtspServerConnection::~RtspServerConnection() = default;

// The parenthesis is left open on purpose: every text appended to this begins with ") - ". A new
// message has to do the same.
std::string RtspServerConnection::prefix() const {
    return "rtspServerConnection(" + name;
}

// ---------------------------------------------------------------------------
// Input

void RtspServerConnection::onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) {
    if (closed)
        return;
    // Handling the input can close the connection and drop references to it; this one keeps the
    // object alive until the method returns.
    auto keep = shared_from_this();
    // The first bytes start the timer. Further bytes do not extend it while it runs; only a
    // complete request does, in handleRequest. A client that sends a request drop by drop
    // therefore still runs into the timeout.
    if (!inactivityTimer && !mediaRequested)
        armInactivityTimer();
    inputBuffer.append(message.data);
    processInput();
}

void RtspServerConnection::armInactivityTimer() {
    // The timer holds only a weak reference, so it does not keep the connection alive. When the
    // connection is already gone, the callback finds null and does nothing.
    auto self = std::make_shared<UserDataCommunicatorWeak>(std::weak_ptr<CommunicatorBase>(weak_from_this().lock()));
    inactivityTimer = std::make_unique<Timer>(
        inactivityTimeout,
        [](const std::shared_ptr<UserData>& data) {
            auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(data);
            auto connection =
                weak ? std::dynamic_pointer_cast<RtspServerConnection>(weak->communicator.lock()) : nullptr;
            if (!connection)
                return;
            // A reply we still owe (a source still connecting) is not the client's delay.
            if (!connection->pendingReplies.empty()) {
                connection->armInactivityTimer();
                return;
            }
            connection->inactivityTimer.reset();
            connection->close(connection->prefix() + ") - connection timeout");
        },
        self);
}

void RtspServerConnection::processInput() {
    // Frames are cut off the buffer once, after the loop, so that a chunk of
    // many small frames is not moved again for each of them.
    size_t position = 0;
    while (!closed && position < inputBuffer.size()) {
        // The first byte decides what follows. The decision is kept across calls while a request
        // or frame is incomplete and goes back to Undecided once it has been consumed.
        if (inputKind == InputKind::Undecided)
            inputKind = inputBuffer[position] == '$' ? InputKind::Frame : InputKind::Request;

        if (inputKind == InputKind::Request) {
            // The parser reads from the front of the buffer, so the frames already consumed have
            // to be removed before it runs.
            if (position != 0) {
                inputBuffer.erase(0, position);
                position = 0;
            }
            if (!request.parse(inputBuffer)) {
                // The limit counts only while the request is incomplete: a larger one that arrived
                // whole has been parsed already. Returning here needs no cleanup, since position
                // is 0.
                if (inputBuffer.size() > maxRequestSize) {
                    LOG_ERROR(prefix() + ") - invalid input data: message - " + requestExcerpt(inputBuffer));
                    close(prefix() + ") - close connection");
                }
                return;
            }
            // Reset before the request is handled, so the next round starts with a fresh decision.
            // The loop condition then notices whether the handling closed the connection.
            inputKind = InputKind::Undecided;
            handleRequest(request);
            continue;
        }

        if (!processFrame(position))
            break;
        inputKind = InputKind::Undecided;
    }
    if (closed)
        inputBuffer.clear();
    else if (position != 0)
        inputBuffer.erase(0, position);
}

// Returns true when the frame has been consumed, also when it was dropped. False means either that
// more bytes are needed or that the connection is closed; processInput leaves its loop in both
// cases and tells them apart by the closed flag.
bool RtspServerConnection::processFrame(size_t& position) {
    if (!sessionInfo || (channels[MediaIndexVideo].channel == -1 && channels[MediaIndexAudio].channel == -1)) {
        LOG_WARNING(prefix() + ") - invalid input data: interleaved data before the session is set up");
        close(prefix() + ") - close connection");
        return false;
    }

    if (!recordMode) {
        // A player's RTCP (receiver reports): taken off the input, not passed on.
        const size_t available = inputBuffer.size() - position;
        // The header has to be complete before its length bytes are read. They are big-endian:
        // 0x01 and 0x2C mean 300 bytes of payload after the header. Position moves only once the
        // whole frame is there.
        if (available < InterleavedMessage::GetHeaderSize())
            return false;
        const auto* head = reinterpret_cast<const uint8_t*>(inputBuffer.data() + position);
        const size_t frameSize = InterleavedMessage::GetHeaderSize() + ((size_t{head[2]} << 8) | head[3]);
        if (available < frameSize)
            return false;
        position += frameSize;
        return true;
    }

    InterleavedMessageContainer container(std::make_shared<InterleavedMessage>(), MessageInfo());
    InterleavedMessage& message = *container.message;
    const size_t start = position;
    const int result = message.Parse(position, inputBuffer.data(), inputBuffer.size(), sessionInfo->GetVideoChannel(),
                                     sessionInfo->GetAudioChannel(), lastInputTimestamps[MediaIndexVideo],
                                     lastInputTimestamps[MediaIndexAudio]);
    if (result == InterleavedMessage::ParseNeedMore)
        return false;
    if (result != InterleavedMessage::ParseOk) {
        LOG_ERROR(prefix() + ") - invalid input data: " + toLogText(inputBuffer.substr(start), maxLoggedPeerInput));
        close(prefix() + ") - close connection");
        return false;
    }

    // The index is negative when the frame belongs to neither medium, so it is checked before each
    // use on the arrays. The Sdp calls take index + 1.
    const int index = mediaIndexOf(message.GetMediaType());
    if (message.IsRtp() && index >= 0)
        lastInputTimestamps[index] = message.GetTimestamp();

    // A frame of a medium that the description lacks is skipped without closing: true lets the
    // loop go on with the next one.
    const auto& sdp = sessionInfo->GetSdp();
    if (!sdp || index < 0 || !sdp->HasChannel(index + 1))
        return true;
    // The description holds the payload type as text, hence the conversion. Only RTP is compared;
    // RTCP of the same medium goes through.
    if (message.IsRtp() && std::to_string(message.GetPayloadType()) != sdp->GetPayloadType(index + 1))
        return true;
    // The time has to be set before the frame is sent on, since receivers get it with the
    // container. An exception from any of the three steps ends this connection instead of leaving
    // the input handler.
    try {
        processTimestamps(container);
        sendInterleavedMessage(container);
        statistics.addMessage(container);
    } catch (const std::exception& error) {
        close(prefix() + ") - close connection: " + error.what());
        return false;
    }
    return !closed;
}

void RtspServerConnection::processTimestamps(InterleavedMessageContainer& container) {
    // Created with the first frame that is passed on, using the clock rates of the description at
    // that moment, and kept for all later frames. Without a description both rates are 0.
    if (!timestamps) {
        const auto& sdp = sessionInfo->GetSdp();
        const uint32_t videoRate = sdp ? sdp->GetSampleInfo(MediaTypeVideo).clockRate : 0;
        const uint32_t audioRate = sdp ? sdp->GetSampleInfo(MediaTypeAudio).clockRate : 0;
        timestamps = std::make_unique<TimestampsProcessor>(true, videoRate, audioRate);
    }
    container.info.time = static_cast<uint64_t>(timestamps->process(container));
}

// ---------------------------------------------------------------------------
// Requests

void RtspServerConnection::handleRequest(const RtspMessage& message) {
    const std::string cseq = replyCseq(message.getHeader("cseq"));
    const RtspMethod method = message.getMethod();
    // Only RTP over this connection is offered; a SETUP for anything else
    // is refused and may be asked again with an interleaved transport.
    const std::string transport = method == RtspMethodSetup ? message.getInterleavedTransport() : "";
    const bool refusedSetup = method == RtspMethodSetup && transport.empty();
    // PLAY or RECORD ends the inactivity timeout for good, even before its place in the handshake
    // is checked. Until then each complete request starts the time anew, including one with an
    // unknown method.
    if (!mediaRequested) {
        mediaRequested = method == RtspMethodPlay || method == RtspMethodRecord;
        if (mediaRequested)
            inactivityTimer.reset();
        else if (!refusedSetup) // a refusal buys the client no time
            armInactivityTimer();
    }

    // A request out of order gets no reply: the connection is closed and false tells the caller to
    // return at once. PLAY right after DESCRIBE, for example, is logged as "received PLAY in state
    // DESCRIBE".
    auto expect = [&](std::initializer_list<RtspMethod> states) {
        for (RtspMethod allowed : states) {
            if (handshakeState == allowed)
                return true;
        }
        close(prefix() + ") - invalid rtsp handshake: received " + methodName(method) + " in state " +
              methodName(handshakeState));
        return false;
    };

    switch (method) {
    case RtspMethodOptions:
        if (!expect({RtspMethodUnknown}))
            return;
        handshakeState = RtspMethodOptions;
        sendReply(RtspMethodOptions, cseq);
        break;
    case RtspMethodDescribe:
    case RtspMethodAnnounce:
        if (!expect({RtspMethodOptions}))
            return;
        handshakeState = method;
        handleDescribe(message, cseq, method == RtspMethodAnnounce);
        break;
    case RtspMethodSetup:
        // SETUP is allowed after itself because each medium is set up by its own request.
        if (!expect({RtspMethodDescribe, RtspMethodAnnounce, RtspMethodSetup}))
            return;
        if (refusedSetup) {
            // The handshake stays where it was, ready for the retry.
            refuseTransport(cseq);
            break;
        }
        handshakeState = RtspMethodSetup;
        handleSetup(message, transport, cseq);
        break;
    case RtspMethodPlay:
        if (!expect({RtspMethodSetup}))
            return;
        handshakeState = RtspMethodPlay;
        handlePlay(message, cseq);
        break;
    case RtspMethodRecord:
        if (!expect({RtspMethodSetup}))
            return;
        handshakeState = RtspMethodRecord;
        if (!recordMode) {
            failRequest("RTSP/1.0 405 Method Not Allowed\r\n", cseq,
                        ") - bad request: RECORD is allowed only on a recording push alias");
            return;
        }
        // The listeners hear of the stream before the pusher gets its answer. One of them may
        // close the connection, so the reply goes out only if it is still open.
        notifyListeners(StreamReady, "", nullptr);
        if (!closed)
            sendReply(RtspMethodRecord, cseq);
        break;
    case RtspMethodTeardown: {
        // TEARDOWN is accepted in any state. Its reply is built by hand rather than through
        // sendReply because it has to carry the last flag, and it is sent before the close.
        MessageContainer reply = buildReply(RtspMethodTeardown, cseq, 0);
        reply.info.last = true;
        sendMessage(reply);
        lastSent = true;
        close(prefix() + ") - TEARDOWN received");
        break;
    }
    case RtspMethodGetParameter:
        sendReply(RtspMethodGetParameter, cseq);
        break;
    case RtspMethodSetParameter:
        // Listed in OPTIONS, so players use it as a keep-alive and wait for
        // the answer; no parameter is settable, none is refused.
        sendReply(RtspMethodSetParameter, cseq);
        break;
    default:
        // Unknown methods are ignored.
        break;
    }
}

void RtspServerConnection::handleDescribe(const RtspMessage& message, const std::string& cseq, bool announce) {
    // Kept because the DESCRIBE reply names it as Content-Base and a pushed stream is created with
    // it.
    requestUrl = message.getUrl();
    const std::string aliasName = aliasNameOf(requestUrl);
    auto factory = ServerContext::instance().aliasFactory;

    // Pushing and playing need their own kind of alias: a viewer must not
    // replace the description of a stream that others watch, nor a pusher
    // read one. Checked before the lookup, which would use the alias up.
    if (factory) {
        const auto& aliases = factory->getAliases();
        auto it = aliases.find(aliasName);
        // An unknown name is not refused here. It falls through to getAlias, whose null result
        // leads to the 404.
        if (it != aliases.end()) {
            const int type = it->second->type;
            const bool allowed = announce ? type == AliasTypeRecordingPush : type != AliasTypeRecordingPush;
            if (!allowed) {
                failRequest("RTSP/1.0 405 Method Not Allowed\r\n", cseq,
                            ") - bad request: " + methodName(announce ? RtspMethodAnnounce : RtspMethodDescribe) +
                                " is not allowed on alias \"" + aliasName + "\" of type " + aliasTypeToString(type));
                return;
            }
        }
    }

    alias = factory ? factory->getAlias(aliasName) : nullptr;
    if (!alias) {
        failRequest("RTSP/1.0 404 Alias Not Found\r\n", cseq, ") - bad request: alias \"" + aliasName + "\" not found");
        return;
    }

    std::string body;
    // The message object is reused and keeps the body of an earlier message, so the body is taken
    // only when this request has a Content-Length of its own.
    if (announce && !message.getHeader("content-length").empty())
        body = message.getBody();
    resolveSource(cseq, body);
}

// A push alias has no source to look up, so it branches off first. For the others the outcome is a
// 400 when the stream cannot be created, a 404 when there is none, and otherwise an attached
// player.
void RtspServerConnection::resolveSource(const std::string& cseq, const std::string& body) {
    if (alias->type == AliasTypeRecordingPush) {
        startPush(cseq, body);
        return;
    }
    AliasSource resolved = resolveAliasSource(*alias);
    if (resolved.outcome == AliasSource::Outcome::CannotCreate) {
        failRequest("RTSP/1.0 400 Cannot create stream\r\n", cseq, ") - cannot create stream: " + resolved.error);
        return;
    }
    std::shared_ptr<Connection> found = std::move(resolved.connection);
    // A switcher's audio push has no RTSP source.
    if (!found) {
        failRequest("RTSP/1.0 404 Stream Not Found\r\n", cseq, ") - bad request: stream not found");
        return;
    }

    source = found;
    sessionInfo = found->getSdp();
    output.setSource(found->getName(), found->getType() == ConnectionTypeLive);
    state = StateAttached;
    // Holds the object through the notification and the removal from the server's connections, and
    // is handed to the listeners as the client that attached.
    auto self = shared_from_this();
    addListener(found);
    notifyListeners(ClientAttached, "", std::make_shared<EventMetadataCommunicator>(self));
    eraseServerConnection(getId());
    // A listener may have refused the client during the notification, in which case nothing is
    // left to answer.
    if (closed)
        return;
    // A source that is still connecting has no description to send yet. The reply waits in
    // pendingReplies until onStreamReady, and while it waits the inactivity timer only restarts
    // itself.
    if (found->isReady())
        sendReply(RtspMethodDescribe, cseq);
    else
        pendingReplies.emplace_back(RtspMethodDescribe, cseq);
}

void RtspServerConnection::startPush(const std::string& cseq, const std::string& body) {
    ServerContext& context = ServerContext::instance();
    // Set before anything can fail, since it decides how processFrame treats frames, which of PLAY
    // and RECORD is allowed, and which event endPlayer reports.
    recordMode = true;
    const std::string streamName = alias->streamName;

    // The old stream of that name ends properly (notifications, recorders)
    // before the pushed one takes its name.
    auto existing = context.liveConnections.find(streamName);
    if (existing != context.liveConnections.end()) {
        std::shared_ptr<ConnectionLive> old = existing->second;
        if (old)
            old->close();
        // Erased by name and not through the iterator, because close() may already have changed
        // the map. A name that is no longer there is simply ignored.
        context.liveConnections.erase(streamName);
    }

    auto self = shared_from_this();
    auto live = std::make_shared<ConnectionLive>(streamName, false, false, requestUrl, "push", "", 80, alias->userId);
    live->setPipeline(nullptr, self, nullptr);
    addListener(live);
    // Registered before the recording is requested, since addRecording is given the stream's name
    // and not this object.
    context.liveConnections[streamName] = live;
    source = live;
    sessionInfo = live->getSdp();
    output.setSource(streamName, true);
    state = StateAttached;
    eraseServerConnection(getId());

    // Pushed media is not sent back to the pusher.
    for (const auto& transport : transports)
        addLink(transport, nullptr, true, false);

    // By now the client is attached and its stream is registered, so a refusal from here on ends a
    // stream that exists.
    if (alias->mipLevels.empty()) {
        failRequest("RTSP/1.0 400 Invalid alias found\r\n", cseq,
                    ") - invalid alias found. Mip levels have to be specified!");
        return;
    }
    // The push is for the recording: one that cannot be made ends it, so the
    // pusher learns of it.
    const StreamResult recording =
        addRecording(0, streamName, alias->recordingName, alias->mipLevels, alias->recordingStartTime, 0, 0);
    if (recording.status != 200) {
        failRequest("RTSP/1.0 400 Cannot record stream\r\n", cseq, ") - cannot record stream: " + recording.message);
        return;
    }

    auto sdp = std::make_unique<Sdp>(body);
    sdp->KeepChannels(MediaTypeAll);
    for (int medium : {MediaTypeVideo, MediaTypeAudio}) {
        const std::string control = sdp->GetControl(medium);
        const size_t slash = control.rfind('/');
        if (slash != std::string::npos)
            sdp->SetControl(medium, control.substr(slash + 1));
    }
    // Read before the description is moved into the session, because the pointer is null
    // afterwards.
    const int packetizationMode = sdp->GetPacketizationMode();
    sessionInfo->SetSdp(std::move(sdp));
    if (packetizationMode != 0 && packetizationMode != 1) {
        failRequest("RTSP/1.0 400 Unsupported packetization mode\r\n", cseq, ") - unsupported packetization mode");
        return;
    }
    sendReply(RtspMethodAnnounce, cseq);
}

void RtspServerConnection::refuseTransport(const std::string& cseq) {
    const std::string statusLine = "RTSP/1.0 461 Unsupported Transport\r\n";
    const std::string reason = ") - bad request: unsupported transport protocol (only TCP is allowed)";
    // The count includes this refusal, so the one that reaches maxRefusedSetups closes the
    // connection. Earlier ones send the same 461 without the last flag and leave the handshake
    // open.
    if (++refusedSetups >= maxRefusedSetups) {
        failRequest(statusLine, cseq, reason);
        return;
    }
    // Most players offer UDP first and retry with TCP after the 461: a step
    // of the negotiation, not a fault. A client that never retries is closed
    // above, with a warning.
    LOG_DEBUG(prefix() + reason);
    sendMessage(MessageContainer(errorReplyText(statusLine, cseq)));
}

void RtspServerConnection::handleSetup(const RtspMessage& message, const std::string& transport,
                                       const std::string& cseq) {
    const std::string interleaved = extractValue(transport, "interleaved=", ";, \r", true);
    // Stays -1 when the client names no channel; the medium then gets its default further down. A
    // channel that is named but out of range is refused instead of replaced.
    int channel = -1;
    if (!interleaved.empty()) {
        channel = fromString<int>(interleaved, nullptr);
        // RTP and RTCP must both fit the channel byte; -1 means "not set up".
        if (channel < 0 || channel > 254) {
            failRequest("RTSP/1.0 400 Bad Request\r\n", cseq,
                        ") - bad request: invalid interleaved channel " + toLogText(interleaved, 32));
            return;
        }
    }

    // Without a description no URL can be matched to a medium, so the request ends the connection
    // without a reply.
    Sdp* sdp = sessionInfo ? sessionInfo->GetSdp().get() : nullptr;
    if (!sdp) {
        close(prefix() + ") - invalid rtsp handshake: invalid setup message");
        return;
    }
    const std::string url = message.getUrl();
    int media = 0;
    const std::string& videoControl = sdp->GetControl(MediaTypeVideo);
    const std::string& audioControl = sdp->GetControl(MediaTypeAudio);
    // The medium is the one whose control text occurs in the URL, video first. The empty check is
    // needed because an empty text is found in every URL and would claim each SETUP for itself.
    if (!videoControl.empty() && url.find(videoControl) != std::string::npos) {
        media = MediaTypeVideo;
        channels[MediaIndexVideo].channel = channel >= 0 ? channel : 0;
    } else if (!audioControl.empty() && url.find(audioControl) != std::string::npos) {
        media = MediaTypeAudio;
        // The defaults are 0 for video and 2 for audio. Each medium also uses the next channel for
        // its RTCP, so the pairs 0-1 and 2-3 do not overlap.
        channels[MediaIndexAudio].channel = channel >= 0 ? channel : 2;
    } else {
        close(prefix() + ") - invalid rtsp handshake: invalid setup message");
        return;
    }

    // The id is made only when none is set, so the SETUP of the second medium is answered with the
    // same one.
    if (sessionInfo->GetSession().empty())
        sessionInfo->SetSession(randomString(10));
    // Only a pusher's channels go into the session, where processFrame reads them to sort incoming
    // frames. A medium not set up yet is -1 and becomes 255 in the cast, a value the range check
    // above does not accept from a client.
    if (recordMode) {
        sessionInfo->SetVideoChannel(static_cast<uint8_t>(channels[MediaIndexVideo].channel));
        sessionInfo->SetAudioChannel(static_cast<uint8_t>(channels[MediaIndexAudio].channel));
    }
    sendReply(RtspMethodSetup, cseq, media);
}

void RtspServerConnection::handlePlay(const RtspMessage& message, const std::string& cseq) {
    if (recordMode) {
        failRequest("RTSP/1.0 405 Method Not Allowed\r\n", cseq,
                    ") - bad request: PLAY is not allowed on a recording push alias");
        return;
    }
    bool valid = true;
    range = message.getRange(&valid);
    if (!valid) {
        failRequest("RTSP/1.0 457 Invalid Range\r\n", cseq,
                    ") - bad request: invalid range " + requestExcerpt(message.getHeader("range")));
        return;
    }
    if (range.isSet()) {
        LOG_DEBUG(prefix() + ") - received range request: " + range.toString());
        // The request is not refused: the range is cleared, playback goes ahead and the reply
        // announces no requested start.
        if (alias && alias->playbackSpeed.realtime) {
            LOG_WARNING(prefix() + ") - RTSP range is not supported for realtime mode");
            range = NptRange();
        }
    }
    // PLAY is not answered here. The request is parked before the listeners are told, so it is in
    // place when one of them acts on the event at once.
    pendingPlay = PendingReply(RtspMethodPlay, cseq);
    notifyListeners(ClientPlaying, "", nullptr);
}

// ---------------------------------------------------------------------------
// Replies

MessageContainer RtspServerConnection::buildReply(int code, const std::string& cseq, int media) {
    // These replies read from sessionInfo. Without it an empty container is returned, which
    // sendReply takes as nothing to send.
    const bool needsSession =
        code == RtspMethodDescribe || code == RtspMethodSetup || code == RtspMethodPlay || code == RtspMethodRecord;
    if (needsSession && !sessionInfo)
        return MessageContainer();

    std::string text = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
    const std::string server = "Server: Tarnvik Media Server\r\n";
    // Empty before a source is attached, so a SET_PARAMETER sent that early is answered without a
    // Session header.
    const std::string session = sessionInfo ? "Session: " + sessionInfo->GetSession() + "; timeout=60\r\n" : "";
    switch (code) {
    case RtspMethodOptions:
        text += "Public: OPTIONS, DESCRIBE, GET_PARAMETER, PLAY, ANNOUNCE, RECORD, SETUP, SET_PARAMETER, "
                "TEARDOWN\r\n" +
                server + "Date: " + dateText() + "\r\n\r\n";
        break;
    case RtspMethodDescribe: {
        const auto& sdp = sessionInfo->GetSdp();
        // The length is taken from the same text that is appended, so the two always agree. A
        // missing description gives a length of 0 and no body.
        const std::string description = sdp ? sdp->GetText() : "";
        text += "Content-Type: application/sdp\r\nContent-Base: " + requestUrl + "\r\n" + server +
                "Date: " + dateText() + "\r\nContent-Length: " + std::to_string(description.size()) + "\r\n\r\n" +
                description;
        break;
    }
    case RtspMethodAnnounce:
        text += server + "Date: " + dateText() + "\r\n\r\n";
        break;
    case RtspMethodSetup: {
        const int channel =
            media == MediaTypeAudio ? channels[MediaIndexAudio].channel : channels[MediaIndexVideo].channel;
        const std::string& ssrc = media == MediaTypeAudio ? sessionInfo->GetAudioSsrc() : sessionInfo->GetVideoSsrc();
        // The second number is the RTCP channel: channel 2 is announced as "2-3". handleSetup
        // allows at most 254, so the pair ends at 255 or below.
        text += "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
                std::to_string(channel + 1) + ";ssrc=" + ssrc + ";mode=\"PLAY\"\r\n" + server + session +
                "Date: " + dateText() + "\r\n\r\n";
        break;
    }
    case RtspMethodPlay: {
        const RtpInfo info = getRtpInfo();
        const auto& sdp = sessionInfo->GetSdp();
        std::string rtpInfo;
        for (int index = 0; index < 2; ++index) {
            // Only media that were set up are listed, each after the first with a comma in front.
            if (channels[index].channel == -1)
                continue;
            if (!rtpInfo.empty())
                rtpInfo += ", ";
            rtpInfo += "url=" + (sdp ? sdp->GetControl(index + 1) : std::string()) + ";seq=" + info.media[index].seq +
                       ";rtptime=" + info.media[index].rtptime;
        }
        std::string rangeText;
        // Without a requested range a recording is said to start at its beginning and anything
        // else at the present moment.
        if (!range.isSet()) {
            rangeText = alias && alias->type == AliasTypeRecording ? "0.000-" : "now-";
        } else {
            // The announced start is the earlier beginning of the two media. With a last time of
            // 5000000 and a span of 2000000 a medium begins at 3000000; if the other begins at
            // 3500000 the text is "3.000-". The comparison before the subtraction keeps the
            // unsigned values from wrapping below 0.
            uint64_t start = UINT64_MAX;
            for (int index = 0; index < 2; ++index) {
                const uint64_t last = channels[index].lastTimeUs;
                const uint64_t span = info.media[index].span;
                const uint64_t begin = info.media[index].rtptime.empty() ? 0 : (last > span ? last - span : 0);
                start = std::min(start, begin);
            }
            rangeText = NptRange(start, range.end).toString();
        }
        text += "RTP-Info: " + rtpInfo + "\r\nRange: npt=" + rangeText + "\r\n" + server + session +
                "Date: " + dateText() + "\r\n\r\n";
        break;
    }
    case RtspMethodRecord:
    case RtspMethodSetParameter:
        text += server + session + "Date: " + dateText() + "\r\n\r\n";
        break;
    case RtspMethodTeardown:
    case RtspMethodGetParameter:
        text += "Date: " + dateText() + "\r\n\r\n";
        break;
    default:
        return MessageContainer();
    }
    return MessageContainer(std::move(text));
}

void RtspServerConnection::sendReply(int code, const std::string& cseq, int media) {
    // Lets callers send several replies in a row without checking in between: once the connection
    // is closed, the rest are dropped.
    if (closed)
        return;
    MessageContainer reply = buildReply(code, cseq, media);
    if (!reply.data.empty())
        sendMessage(reply);
}

// Ends a request and the connection with it: log the warning, send the refusal as the last message
// if still open, then close. Callers have to return right afterwards. The warning text starts with
// ") - " to complete the prefix.
void RtspServerConnection::failRequest(const std::string& statusLine, const std::string& cseq,
                                       const std::string& warning) {
    LOG_WARNING(prefix() + warning);
    if (!closed) {
        MessageContainer reply(errorReplyText(statusLine, cseq));
        reply.info.last = true;
        sendMessage(reply);
        lastSent = true;
    }
    close(prefix() + ") - close connection");
}

void RtspServerConnection::onStreamReady() {
    if (closed)
        return;
    auto keep = shared_from_this();
    std::vector<PendingReply> replies;
    // The list is emptied before anything is sent. A send can close the connection, and endPlayer
    // clears pendingReplies, which would break a loop running over that list itself.
    replies.swap(pendingReplies);
    for (const auto& reply : replies)
        sendReply(reply.code, reply.cseq, 0);
}

// ---------------------------------------------------------------------------
// Events and closing

void RtspServerConnection::onEvent(const Id&, const unsigned& type, const std::string& message,
                                   const std::shared_ptr<EventMetadata>& metadata) {
    // Locking the weak pointer gives null when no shared owner is left, where shared_from_this
    // would throw. The event is then still handled.
    auto keep = weak_from_this().lock();
    // The output sees each event first, along with whether the client is playing, and its result
    // decides whether the listeners hear of it too.
    if (output.onTransportEvent(type, message, state == StatePlaying))
        notifyListeners(type, message, metadata);
}

void RtspServerConnection::endPlayer(const std::string& reason, bool graceful) {
    // Set first, so that any call which comes back during the cleanup meets the closed checks and
    // does nothing.
    closed = true;
    auto keep = weak_from_this().lock();
    inactivityTimer.reset();
    inputBuffer.clear();
    startBuffer.reset();
    pendingReplies.clear();
    // Only a graceful end goes through releaseOutput, which is handed the reference that holds
    // this object.
    if (graceful)
        releaseOutput(keep);
    // Comes last, after all buffers and timers are gone. A pusher is reported as Stopped and a
    // player as Closed; the first argument tells whether the client was ever attached to a source.
    leave(state != StateUnattached, recordMode ? Stopped : Closed, reason);
}
