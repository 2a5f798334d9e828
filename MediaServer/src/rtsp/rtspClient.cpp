/*
 * Runs the client side of an RTSP session whose media arrive interleaved on the same connection.
 * Requests go out one step at a time: the reply to OPTIONS sends DESCRIBE, that one sends SETUP
 * for video and then audio, and the last SETUP reply sends PLAY if it was asked for. Incoming
 * bytes collect in one buffer that onMessage splits into replies and media frames; frames are
 * checked against the session description, stamped with a time and passed on. Replies are matched
 * mainly through the last request sent, and once the client is stopped it reads no more input.
 */
#include "rtsp/rtspClient.h"

#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "rtp/timestampsProcessor.h"
#include "rtsp/rtspControlUrl.h"
#include "rtsp/sdp.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"
#include "utils/stringUtils.h"
#include "utils/timeUtils.h"
#include "utils/timer.h"

#include <cctype>

namespace {

// These numbers are cast to RtspMethod and also index publicMethods, so they must agree with the
// values of that enum. kUnknown doubles as the upper bound in buildRequest and as the mark that no
// request has been sent yet.
constexpr int kOptions = 0;
constexpr int kDescribe = 1;
constexpr int kSetup = 3;
constexpr int kPlay = 4;
constexpr int kGetParameter = 7;
constexpr int kSetParameter = 8;
constexpr int kUnknown = 9;

// Requests that concern no single medium pass 0 as their track.
constexpr int kVideoTrack = 1;
constexpr int kAudioTrack = 2;

// What an RTCP sender report's second byte reads as when it is taken for the
// marker bit and payload type of an RTP header.
constexpr uint32_t kSenderReportAsPayloadType = 72;

constexpr const char* kUserAgentLine = "User-Agent: Tarnvik Media Server\r\n";

RtspMethod method(int value) {
    return static_cast<RtspMethod>(value);
}
bool is(RtspMethod value, int expected) {
    return static_cast<int>(value) == expected;
}

timeval toTimeval(int milliseconds) {
    // 1500 ms becomes 1 second and 500000 microseconds; the microsecond part stays below one
    // second, as a timeval needs.
    return timeval{milliseconds / 1000, (milliseconds % 1000) * 1000};
}

// The path under which the kept description names a medium: an absolute
// control loses scheme, host and port; a relative one stays as written.
std::string controlPath(const std::string& control) {
    if (!hasUrlScheme(control))
        return control;
    Url parsed;
    if (!parsed.parse(control) || parsed.path.empty())
        return control;
    return parsed.path;
}

bool hasHeaderLine(const std::string& head, const std::string& lowerName) {
    std::string lower = head;
    toLower(lower);
    // The name must follow a line break and be followed directly by the colon, so the same word
    // inside a value or the status line does not count. lowerName has to be given in lower case,
    // since only the head is converted.
    return lower.find("\r\n" + lowerName + ":") != std::string::npos;
}

// The challenge to answer: a Digest one when the server offers several, so
// the password never goes out in clear when it need not.
std::string pickChallenge(const std::string& head) {
    std::string first;
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        // A last line without a line break ends with the text; pos then lands past the end and the
        // loop stops.
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        if (toLower(trim(name)) != "www-authenticate")
            continue;
        std::string value = line.substr(colon + 1);
        trim(value);
        std::string lower = value;
        toLower(lower);
        if (lower.compare(0, 6, "digest") == 0)
            return value;
        // Another scheme is only remembered, as a Digest challenge may still follow in a later
        // header line. With no challenge at all the result is an empty string.
        if (first.empty())
            first = value;
    }
    return first;
}

} // namespace

RtspClient::RtspClient(const std::string& url, uint64_t rangeStart, uint64_t rangeEnd, const std::string& user,
                       const std::string& password, const std::string& media, bool checkSenderReportClock,
                       std::shared_ptr<RtspSessionInfo> session)
    : CommunicatorBase(CommunicatorTypeRtspClient), requestedRange(rangeStart, rangeEnd), media(media),
      checkSenderReportClock(checkSenderReportClock),
      session(session ? std::move(session) : std::make_shared<RtspSessionInfo>()) {
    this->url.parse(url);
    // Credentials are sent only in answer to the server's challenge, in the
    // scheme it asks for.
    authorization.scheme = HttpAuthorization::SchemeNone;
    authorization.user = user;
    authorization.password = password;
    // The initial state is set before mediaMask and requestUrl are derived; init touches neither
    // of them.
    init();
    mediaMask = mediaMaskFromString(media);
    // Servers look at the path; the host of the request line is fixed.
    Url local = this->url;
    local.host = "127.0.0.1";
    requestUrl = local.toString(Url::PartScheme | Url::PartHost | Url::PartPath);
}

// Builds the successor of a client for a restart. Settings, credentials, the refusal of key-frame
// requests and the running statistics carry over, while buffers, timers and the state of the
// handshake begin anew. The server's method list and the control URLs are not copied, because the
// new handshake asks for them again.
RtspClient::RtspClient(const RtspClient& previous, std::shared_ptr<RtspSessionInfo> session)
    : CommunicatorBase(CommunicatorTypeRtspClient), std::enable_shared_from_this<RtspClient>(), url(previous.url),
      requestedRange(previous.requestedRange), authorization(previous.authorization), media(previous.media),
      checkSenderReportClock(previous.checkSenderReportClock),
      session(session ? std::move(session) : std::make_shared<RtspSessionInfo>()), renewRefused(previous.renewRefused),
      statistics(previous.statistics), keepAliveIntervalMs(previous.keepAliveIntervalMs),
      handshakeTimeoutMs(previous.handshakeTimeoutMs) {
    ++statistics.restartCount;
    init();
    // This has to come after init, which sets playRequested to 1 and would lose a previous
    // connect() without play.
    playRequested = previous.playRequested;
    mediaMask = previous.mediaMask;
    requestUrl = previous.requestUrl;
}

RtspClient::~RtspClient() = default;

void RtspClient::init() {
    stopped = false;
    playRequested = 1;
    inputKind = InputKind::Undecided;
    input.clear();
    inputOffset = 0;
    lastTimestamps[0] = lastTimestamps[1] = 0;
    cseq = 1;
    lastRequest = method(kUnknown);
    lastTrack = 0;
    authorizationRetried = false;
    byeCount = 0;
    keepAliveTimer.reset();
    handshakeTimer.reset();
    dataReceived = false;
    awaitingReply = false;
    setUp = false;
    renewPending = false;
    // Zero means that no key-frame request has been sent; real numbers start at 1.
    renewCseq = 0;
    aggregateUrl.clear();
    statistics.lastRestartTime = static_cast<uint64_t>(currentTimeUs());
}

void RtspClient::connect() {
    // Holds the client for the length of the call, as sending may reach code that releases it.
    // Locking the weak pointer gives null, where shared_from_this would throw, when no shared_ptr
    // owns the object.
    auto self = weak_from_this().lock();
    if (stopped)
        return;
    // With 0 the handshake ends after the last SETUP reply, and PLAY waits for a call of play().
    playRequested = 0;
    cseq = 1;
    sendRequest(method(kOptions), 0);
}

void RtspClient::play() {
    auto self = weak_from_this().lock();
    if (stopped)
        return;
    playRequested = 1;
    // Nothing was sent so far, so play() starts the handshake itself; the flag set above makes its
    // last step send PLAY.
    if (is(lastRequest, kUnknown)) {
        cseq = 1;
        sendRequest(method(kOptions), 0);
        return;
    }
    // While the handshake runs, the last SETUP reply sends PLAY.
    if (handshakeComplete())
        sendRequest(method(kPlay), 0);
}

bool RtspClient::handshakeComplete() const {
    return setUp;
}

void RtspClient::renewStream() {
    auto self = weak_from_this().lock();
    if (stopped || renewRefused)
        return;
    // Replies are matched to the one outstanding request: sent now, the
    // request would take the handshake's (or PLAY's) reply for its own.
    if (!setUp || (awaitingReply && is(lastRequest, kPlay))) {
        // A flag and not a count: several calls during the handshake lead to one request, sent by
        // sendPendingRenew.
        renewPending = true;
        return;
    }
    renewPending = false;
    sendRequest(method(kSetParameter), 0);
}

void RtspClient::sendPendingRenew() {
    // Runs after a reply was handled. If that reply already led to a new request, awaitingReply is
    // true again and the key-frame request stays pending: after the last SETUP reply, for example,
    // it waits until PLAY is answered.
    if (!renewPending || !setUp || awaitingReply || stopped || renewRefused)
        return;
    renewPending = false;
    sendRequest(method(kSetParameter), 0);
}

const std::string& RtspClient::sessionUrl() const {
    // PLAY and the parameter requests address the whole session; before DESCRIBE has given an
    // aggregate URL, the request URL stands in.
    return aggregateUrl.empty() ? requestUrl : aggregateUrl;
}

std::string RtspClient::setupUrl(int track) const {
    // The controls used here are the ones the server wrote, not the shortened paths kept in the
    // session description.
    return resolveControl(controlBase, track == kVideoTrack ? videoControl : audioControl);
}

// Returns the request text, or an empty string when the request cannot be sent. The two checks at
// the top leave lastRequest, lastTrack and cseq untouched, so a request the server does not offer
// does not disturb the matching of a reply that is still due.
std::string RtspClient::buildRequest(RtspMethod request, int track) {
    const int kind = static_cast<int>(request);
    if (kind < 0 || kind >= kUnknown)
        return "";
    // An empty list means that the server named no methods, and then every request is tried. A
    // list that is too short for the method counts as not offering it.
    if (!publicMethods.empty() && (static_cast<size_t>(kind) >= publicMethods.size() || !publicMethods[kind]))
        return "";
    lastRequest = request;
    lastTrack = track;
    const std::string n = std::to_string(static_cast<unsigned>(cseq));
    // From here on, cseq is the number of the next request and cseq - 1 the number of this one.
    ++cseq;

    const std::string digestUri = url.path.empty() ? "/" : url.path;
    const std::string auth = authorization.getHeader(rtspMethodToString(request), digestUri);
    const std::string sessionId = session->GetSession();

    std::string text;
    switch (kind) {
    case kOptions:
        text = "OPTIONS " + requestUrl + " RTSP/1.0\r\n";
        text += "CSeq: " + n + "\r\n";
        text += auth;
        text += std::string(kUserAgentLine) + "\r\n";
        break;
    case kDescribe:
        text = "DESCRIBE " + requestUrl + " RTSP/1.0\r\n";
        text += "Accept: application/sdp\r\n";
        text += "CSeq: " + n + "\r\n";
        text += kUserAgentLine;
        text += auth;
        text += "Blocksize: 65535\r\n\r\n";
        break;
    case kSetup: {
        // Each medium takes a pair of channels, the first for RTP and the next for RTCP: channel 2
        // asks for interleaved=2-3.
        const unsigned channel = track == kVideoTrack ? session->GetVideoChannel() : session->GetAudioChannel();
        text = "SETUP " + setupUrl(track) + " RTSP/1.0\r\n";
        text += "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
                std::to_string(channel + 1) + "\r\n";
        text += "CSeq: " + n + "\r\n";
        text += kUserAgentLine;
        // The first SETUP has no session id yet, and the server's reply brings it; the second
        // SETUP must name it to join the same session.
        if (!sessionId.empty())
            text += "Session: " + sessionId + "\r\n";
        text += auth;
        text += "Blocksize: 65535\r\n\r\n";
        break;
    }
    case kPlay:
        text = "PLAY " + sessionUrl() + " RTSP/1.0\r\n";
        text += "Range: npt=" + requestedRange.toString() + "\r\n";
        text += "CSeq: " + n + "\r\n";
        text += kUserAgentLine;
        text += "Session: " + sessionId + "\r\n";
        text += auth;
        text += "Blocksize: 65535\r\n\r\n";
        break;
    case kGetParameter:
        text = "GET_PARAMETER " + sessionUrl() + " RTSP/1.0\r\n";
        text += "CSeq: " + n + "\r\n";
        text += "Session: " + sessionId + "\r\n";
        text += kUserAgentLine;
        text += auth;
        text += "\r\n";
        break;
    case kSetParameter:
        // Remembered so that isRefusedRenew can tell this request's reply from that of a
        // keep-alive sent after it.
        renewCseq = cseq - 1;
        text = "SET_PARAMETER " + sessionUrl() + " RTSP/1.0\r\n";
        text += "CSeq: " + n + "\r\n";
        text += kUserAgentLine;
        text += "Session: " + sessionId + "\r\n";
        text += "Content-Type: text/parameters\r\n";
        text += auth;
        // The body has 17 characters and a line break of 2, which makes 19. A change of the body
        // needs a new length here, or the server misreads where the next request starts.
        text += "Content-Length: 19\r\n\r\nRenew-Stream: yes\r\n";
        break;
    default:
        // ANNOUNCE, RECORD and TEARDOWN are never sent by this client.
        --cseq;
        lastRequest = method(kUnknown);
        return "";
    }
    return text;
}

// Sends the request and notes that a reply is due. False means that nothing went out, and the
// caller's state stays as it was.
bool RtspClient::sendRequest(RtspMethod request, int track) {
    std::string text = buildRequest(request, track);
    if (text.empty()) {
        LOG_DEBUG("rtspClient - " + rtspMethodToString(request) + " is not offered by the server, not sent");
        return false;
    }
    // Set before the text goes out: set afterwards, it would overwrite the false left by a reply
    // handled during the send.
    awaitingReply = true;
    // Each request of the handshake starts the timer afresh, so the timeout limits the wait for
    // one step and not the whole handshake.
    if (!setUp)
        armHandshakeTimer();
    // The text holds the authorization: only its method is logged.
    LOG_DEBUG("rtspClient - send " + rtspMethodToString(request) + ", CSeq " + std::to_string(cseq - 1));
    sendToDefaultLink(MessageContainer(std::move(text)));
    return true;
}

void RtspClient::armHandshakeTimer() {
    // The new timer replaces the former one. It holds the client weakly, so a running timer does
    // not keep a released client alive.
    handshakeTimer = std::make_unique<Timer>(
        toTimeval(handshakeTimeoutMs), &RtspClient::onHandshakeTimer,
        std::make_shared<UserDataCommunicatorWeak>(std::weak_ptr<CommunicatorBase>(weak_from_this())));
}

// Ends the client and reports why. The state is settled before listeners are told, so a call of
// play() or connect() from a listener finds it stopped and does nothing. The caller passes its own
// line, so that the error names the place of the failure and not this method.
void RtspClient::fail(unsigned type, const std::string& message, int code, int line) {
    // Whatever follows a failure is never read: the input stops growing.
    stopped = true;
    input.clear();
    input.shrink_to_fit();
    inputOffset = 0;
    inputKind = InputKind::Undecided;
    handshakeTimer.reset();
    RuntimeError error("", __FILE__, line);
    notifyListeners(type, message, std::make_shared<MetadataError>(&error, code));
}

void RtspClient::onMessage(const MessageContainer& chunk, const std::shared_ptr<UserData>&) {
    if (stopped)
        return;
    // A listener may drop this client while an event is raised.
    auto self = weak_from_this().lock();
    input += chunk.data;

    // inputOffset marks the start of the first item not yet taken. Frames only move it forwards,
    // and the used bytes are erased once after the loop, so a chunk with many frames does not
    // shift the buffer for each.
    while (!stopped && inputOffset < input.size()) {
        if (inputKind == InputKind::Undecided) {
            // A reply begins with the R of "RTSP/1.0", an interleaved frame with a dollar sign.
            // The kind is kept between calls, so an item that arrives in several chunks is not
            // judged again.
            const char first = input[inputOffset];
            if (first == 'R') {
                inputKind = InputKind::Reply;
            } else if (first == '$') {
                inputKind = InputKind::Frame;
            } else {
                fail(Warning,
                     "rtspClient - unknown message type: message - " + toLogText(input.substr(inputOffset), 256), 500,
                     __LINE__);
                return;
            }
        }

        if (inputKind == InputKind::Reply) {
            // The parser reads from the start of the buffer, so frames already taken are removed
            // first. The loop relies on it to remove a complete reply from the buffer, since the
            // offset stays 0 afterwards.
            input.erase(0, inputOffset);
            inputOffset = 0;
            if (!reply.parse(input)) {
                // An incomplete reply waits for the next chunk; the limit keeps a head or body
                // that never ends from filling memory.
                if (input.size() > maxReplySize)
                    fail(Error, "rtspClient - invalid input data", 500, __LINE__);
                return;
            }
            inputKind = InputKind::Undecided;
            if (!handleReply())
                return;
            continue;
        }

        // Without a session description a frame cannot be matched to a medium or a clock rate, so
        // media before the DESCRIBE reply end the client.
        if (!session->GetSdp()) {
            fail(Error, "rtspClient - invalid input data: no sdp found", 500, __LINE__);
            return;
        }
        InterleavedMessageContainer container(std::make_shared<InterleavedMessage>(), MessageInfo());
        container.info.binary = true;
        // Parsing moves a copy of the offset. If the frame is incomplete, inputOffset still points
        // at its start, and the next chunk parses it again from there.
        size_t position = inputOffset;
        const int result = container.message->Parse(position, input.data(), input.size(), session->GetVideoChannel(),
                                                    session->GetAudioChannel(), lastTimestamps[0], lastTimestamps[1]);
        if (result == InterleavedMessage::ParseInvalid) {
            fail(Error, "rtspClient - invalid input data", 500, __LINE__);
            return;
        }
        // Leaves the loop instead of returning, so that the frames already handled are erased
        // below.
        if (result == InterleavedMessage::ParseNeedMore)
            break;
        // A non-zero result means that the client has stopped and its buffer is already empty, so
        // the offset must not be moved.
        if (handleFrame(container) != 0)
            return;
        inputOffset = position;
        inputKind = InputKind::Undecided;
    }

    if (!stopped) {
        input.erase(0, inputOffset);
        inputOffset = 0;
    }
}

// Checks one frame, stamps it and passes it on. Returns 0 to go on reading and 2 after the client
// has stopped.
int RtspClient::handleFrame(InterleavedMessageContainer& container) {
    try {
        InterleavedMessage& message = *container.message;
        Sdp& sdp = *session->GetSdp();
        if (message.IsRtp())
            lastTimestamps[message.GetChannelIndex()] = message.GetTimestamp();

        const int mediaType = static_cast<int>(message.GetMediaType());
        // A frame must belong to a medium of the description. RTP must also carry its payload
        // type, compared as text because the description holds it so: 96 matches "96". RTCP has no
        // payload type and skips that test.
        const bool accepted =
            (mediaType == MediaTypeVideo || mediaType == MediaTypeAudio) && sdp.HasChannel(mediaType) &&
            (message.IsRtcp() || sdp.GetPayloadType(mediaType) == std::to_string(message.GetPayloadType()));
        if (!accepted) {
            // A sender report has packet type 200, or 0xC8; without its top bit that is 0x48,
            // which is 72. Such a frame is dropped and the session goes on, while any other
            // mismatch ends it.
            if (message.GetPayloadType() == kSenderReportAsPayloadType)
                return 0;
            fail(Error, "rtspClient - invalid input data: invalid channel or pt", 500, __LINE__);
            return 2;
        }

        // RTCP alone does not count: the keep-alive timer is to notice a source that sends reports
        // but no media.
        dataReceived = dataReceived || message.IsRtp();
        // The time must be in place before the frame is passed on; for RTCP it is 0.
        container.info.time = processTimestamps(container);
        sendInterleavedMessage(container);
        statistics.addMessage(container);

        if (message.IsRtcpBye()) {
            ++byeCount;
            // With video and audio the stream ends at the second BYE, with one medium at the
            // first. The BYE itself has been passed on before.
            const int expected = sdp.HasChannel(MediaTypeVideo) && sdp.HasChannel(MediaTypeAudio) ? 2 : 1;
            if (byeCount == expected) {
                stopped = true;
                input.clear();
                input.shrink_to_fit();
                inputOffset = 0;
                inputKind = InputKind::Undecided;
                notifyListeners(Stopped, "rtspClient - stream end notification received", nullptr);
                return 2;
            }
        }
    } catch (const RuntimeError& error) {
        // An error thrown while the frame is read, stamped or passed on ends the client like a
        // failure; listeners get the error's own text and place.
        stopped = true;
        input.clear();
        input.shrink_to_fit();
        inputOffset = 0;
        inputKind = InputKind::Undecided;
        notifyListeners(Error, std::string("rtspClient - ") + error.what(),
                        std::make_shared<MetadataError>(&error, 500));
        return 2;
    }
    return 0;
}

uint64_t RtspClient::processTimestamps(InterleavedMessageContainer& container) {
    // Created with the first accepted frame, because the clock rates come from the description. It
    // then stays, as it holds the anchors that map later timestamps. A medium that is absent gets
    // rate 0.
    if (!timestampsProcessor) {
        Sdp& sdp = *session->GetSdp();
        const uint32_t videoRate = sdp.HasChannel(MediaTypeVideo) ? sdp.GetSampleInfo(MediaTypeVideo).clockRate : 0;
        const uint32_t audioRate = sdp.HasChannel(MediaTypeAudio) ? sdp.GetSampleInfo(MediaTypeAudio).clockRate : 0;
        timestampsProcessor = std::make_shared<TimestampsProcessor>(checkSenderReportClock, videoRate, audioRate);
    }
    return static_cast<uint64_t>(timestampsProcessor->process(container));
}

bool RtspClient::isRefusedRenew(unsigned status) const {
    // A 401 is left to the authorization retry and does not count as a refusal. Without a
    // key-frame request sent there is nothing to refuse.
    if (status < 300 || status == 401 || renewCseq == 0)
        return false;
    // Requests are answered in order, but a keep-alive may have gone out
    // after the key-frame request: the reply's CSeq tells which it answers.
    const std::string replyCseq = reply.getHeader("cseq");
    if (replyCseq.empty())
        return is(lastRequest, kSetParameter);
    // If the key-frame request was number 7 and a keep-alive number 8, an error reply with CSeq 7
    // is a refusal, and one with CSeq 8 is a failure of the session.
    return replyCseq == std::to_string(renewCseq);
}

// Handles one complete reply and sends the next step. Returns false when onMessage must stop
// reading, which is the case once the client has stopped.
bool RtspClient::handleReply() {
    awaitingReply = false;
    const unsigned status = reply.getStatusCode();
    if (isRefusedRenew(status)) {
        // Not a failure of the session: cuts to this stream wait for the
        // source's own next key frame.
        if (!renewRefused)
            LOG_WARNING("rtspClient - the server refuses key-frame requests (" + std::to_string(status) +
                        "), none is sent again: " + toLogText(url.path.substr(0, url.path.find('?')), 128));
        renewRefused = true;
        renewPending = false;
        renewCseq = 0;
        // Leaves before the switch below, as lastRequest may by now be a later request that this
        // reply does not answer.
        return !stopped;
    }
    // One 401 is answered with credentials; a second in a row means they were not accepted and
    // ends the client. A 200 clears the flag, so a later challenge gets its own attempt.
    if ((status == 401 && authorizationRetried) || (status != 200 && status != 401)) {
        fail(Stopped, "rtspClient - communication error:\n" + reply.getHead(), static_cast<int>(status), __LINE__);
        return false;
    }

    if (status == 401) {
        authorization.parseChallenge(pickChallenge(reply.getHead()));
        authorizationRetried = true;
        // The same request goes out again under a new CSeq, now with the authorization. A repeated
        // key-frame request also updates renewCseq.
        sendRequest(lastRequest, lastTrack);
        return !stopped;
    }

    authorizationRetried = false;
    switch (static_cast<int>(lastRequest)) {
    case kOptions:
        // A server that lists no methods is not taken to refuse them all.
        if (hasHeaderLine(reply.getHead(), "public"))
            reply.getPublicMethods(publicMethods);
        else
            publicMethods.clear();
        sendRequest(method(kDescribe), 0);
        break;
    case kDescribe:
        if (!handleDescribeReply())
            return false;
        break;
    case kSetup:
        if (!handleSetupReply())
            return false;
        break;
    case kPlay: {
        // A range that does not parse tells nothing about where the server
        // starts; half of it would be worse than none.
        bool valid = true;
        playRange = reply.getRange(&valid);
        if (!valid) {
            LOG_DEBUG("rtspClient - ignored invalid range: " + toLogText(reply.getHeader("range"), 64));
            playRange = NptRange();
        }
        if (playRange.isSet())
            LOG_DEBUG("rtspClient - received range: " + playRange.toString());
        break;
    }
    case kGetParameter:
        // When PLAY was not asked for, no RTP is expected, and the reply itself shows that the
        // server is alive. While playing, replies do not count, so a server that answers but sends
        // no media still reaches the timeout.
        if (playRequested == 0)
            dataReceived = true;
        break;
    default:
        break;
    }
    // A listener told of an event during the steps above may have led to a stop; nothing more is
    // sent then.
    if (stopped)
        return false;
    sendPendingRenew();
    return !stopped;
}

bool RtspClient::handleDescribeReply() {
    const std::string& body = reply.getBody();
    if (body.empty()) {
        fail(Error, "rtspClient - sdp not received", 500, __LINE__);
        return false;
    }

    std::string base = reply.getHeader("content-base");
    // Relative controls are resolved against the real address with its port, not against the
    // request URL with its fixed host.
    if (!hasUrlScheme(base))
        base = url.toString(Url::PartScheme | Url::PartHost | Url::PartPort | Url::PartPath);
    controlBase = base;

    session->SetSdp(std::make_unique<Sdp>(body));
    Sdp& sdp = *session->GetSdp();
    aggregateUrl = aggregateControlUrl(requestUrl, reply.getHeader("content-base"),
                                       reply.getHeader("content-location"), sdp.GetSessionControl());
    // Media that are not wanted leave the description before the controls are read, so their
    // controls stay empty and no SETUP is sent for them.
    sdp.KeepChannels(mediaMask);
    videoControl = sdp.HasChannel(MediaTypeVideo) ? sdp.GetControl(MediaTypeVideo) : "";
    audioControl = sdp.HasChannel(MediaTypeAudio) ? sdp.GetControl(MediaTypeAudio) : "";
    // The server's own control is already saved for SETUP, so shortening the copy in the
    // description does not change the requests.
    if (!videoControl.empty())
        sdp.SetControl(MediaTypeVideo, controlPath(videoControl));
    if (!audioControl.empty())
        sdp.SetControl(MediaTypeAudio, controlPath(audioControl));

    const int packetizationMode = sdp.GetPacketizationMode();
    // H.264 modes 0 and 1 send NAL units in decoding order. Mode 2 interleaves them and would need
    // reordering, so it is refused before any SETUP.
    if (packetizationMode != 0 && packetizationMode != 1) {
        fail(Error, "rtspClient - unsupported packetization mode", 500, __LINE__);
        return false;
    }

    // Only media that the description has are set up.
    if ((mediaMask & MediaTypeVideo) && sdp.HasChannel(MediaTypeVideo)) {
        // One SETUP at a time: the audio track follows in handleSetupReply, once the video reply
        // has brought the session id.
        sendRequest(method(kSetup), kVideoTrack);
    } else if ((mediaMask & MediaTypeAudio) && sdp.HasChannel(MediaTypeAudio)) {
        sendRequest(method(kSetup), kAudioTrack);
    } else {
        fail(Error, "rtspClient - no stream found, allowed types: " + mediaMaskToString(mediaMask), 500, __LINE__);
        return false;
    }
    return !stopped;
}

bool RtspClient::handleSetupReply() {
    if (session->GetSession().empty()) {
        // Parameters after the id are cut off: "1234;timeout=60" gives "1234". An id that the
        // session already has is kept.
        auto pieces = splitByChar(reply.getHeader("session"), ';');
        if (!pieces.empty())
            session->SetSession(trim(pieces[0]));
    }
    const std::string ssrc = extractValue(reply.getHeader("transport"), "ssrc=", ";, \r", true);
    if (lastTrack == kVideoTrack)
        session->SetVideoSsrc(ssrc);
    else
        session->SetAudioSsrc(ssrc);

    Sdp* sdp = session->GetSdp().get();
    // Audio is still in the description only if it is wanted, so the mask need not be tested
    // again.
    if (lastTrack == kVideoTrack && sdp && sdp->HasChannel(MediaTypeAudio)) {
        sendRequest(method(kSetup), kAudioTrack);
        return !stopped;
    }

    // Must be true before PLAY is sent, or sendRequest would arm the handshake timer again.
    setUp = true;
    handshakeTimer.reset();
    notifyListeners(StreamReady, "", nullptr);
    if (stopped)
        return false;
    if (playRequested == 1)
        sendRequest(method(kPlay), 0);
    // EV_PERSIST makes the timer fire at every interval until it is destroyed.
    keepAliveTimer = std::make_unique<Timer>(
        toTimeval(keepAliveIntervalMs), short(EV_PERSIST), &RtspClient::onKeepAliveTimer,
        std::make_shared<UserDataCommunicatorWeak>(std::weak_ptr<CommunicatorBase>(weak_from_this())));
    return !stopped;
}

void RtspClient::onKeepAliveTimer(const std::shared_ptr<UserData>& userData) {
    auto data = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
    if (!data)
        return;
    auto client = std::dynamic_pointer_cast<RtspClient>(data->communicator.lock());
    if (!client)
        return;
    // Each interval must see new data: sending GET_PARAMETER clears the flag, and if no RTP sets
    // it again before the next tick, the timeout is reported. If the server does not offer
    // GET_PARAMETER, the flag stays set and no timeout follows.
    if (client->dataReceived) {
        if (client->sendRequest(method(kGetParameter), 0))
            client->dataReceived = false;
        return;
    }
    RuntimeError error("", __FILE__, __LINE__);
    // Only a warning is raised here; unlike the handshake timeout it does not stop the client, and
    // the listeners decide what follows.
    client->notifyListeners(Warning, "rtspClient - connection timeout", std::make_shared<MetadataError>(&error, 500));
}

void RtspClient::onHandshakeTimer(const std::shared_ptr<UserData>& userData) {
    auto data = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
    if (!data)
        return;
    auto client = std::dynamic_pointer_cast<RtspClient>(data->communicator.lock());
    // The timer may fire after the client was released, stopped or fully set up; in these cases
    // there is nothing to report.
    if (!client || client->stopped || client->setUp)
        return;
    client->fail(Warning, "rtspClient - connection timeout", 500, __LINE__);
}
