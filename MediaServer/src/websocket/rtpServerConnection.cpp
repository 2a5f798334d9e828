/*
 * Streams one source to a WebSocket client, as RTP packets behind a small timing header or as MP4
 * muxed on the fly. A JSON message naming an alias makes createStream find the source and listen
 * to it; packets then arrive in onInterleavedMessage, which waits for a key frame before it passes
 * them to the RTP or the MP4 path. Both paths send through output, which tracks unsent bytes and
 * can hold video back. The state moves forward from unattached to attached to sending, and once
 * closed is set, later messages, packets and timer ticks are ignored.
 */
#include "websocket/rtpServerConnection.h"

#include "aliases/alias.h"
#include "aliases/aliasFactory.h"
#include "communication/aliasNameMessage.h"
#include "communication/connection.h"
#include "communication/connectionLive.h"
#include "communication/connectionRecordings.h"
#include "muxers/mp4Muxer.h"
#include "recording/recordingPublisher.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "streams/aliasSource.h"
#include "switcher/connectionSwitcher.h"
#include "tcp/serverConnections.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"
#include "serverContext.h"
#include "utils/stringUtils.h"
#include "utils/timeUtils.h"
#include "utils/timer.h"
#include "websocket/wsFrame.h"
#include "websocket/wsServerConnection.h"

#include <event2/event.h>

#include <cstdio>
#include <cstring>

namespace {

int64_t nowMs() {
    return currentTimeUs() / 1000;
}

// Writes the lowest bytes of value, most significant first: 0x0102 with bytes 4 is shifted by 24,
// 16, 8 and 0, giving 00 00 01 02.
void putBigEndian(uint8_t* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

} // namespace

size_t RtpServerConnection::maxUnsentBytes = 8 * 1024 * 1024;
timeval RtpServerConnection::keepAliveInterval = {10, 0};
int64_t RtpServerConnection::keepAliveTimeoutMs = 60000;

RtpServerConnection::RtpServerConnection(const std::string& name)
    : CarriedServerConnection(CommunicatorTypeRtpServerConnection, name),
      output(*this, "rtpServerConnection(" + name + ")", maxUnsentBytes) {}

// Defined here because the header only forward-declares Timer, and destroying the unique_ptr needs
// the complete type.
RtpServerConnection::~RtpServerConnection() = default;

std::string RtpServerConnection::prefix() const {
    return "rtpServerConnection(" + name + ")";
}

// Starts the keep-alive along with the link. The constructor is too early for this: weak_from_this
// gives nothing until a shared_ptr owns the object.
void RtpServerConnection::doAddLink(const std::shared_ptr<CommunicatorBase>& target,
                                    const std::shared_ptr<UserData>& userData, bool dataEnabled, bool messagesEnabled) {
    CommunicatorBase::doAddLink(target, userData, dataEnabled, messagesEnabled);
    if (closed)
        return;
    std::weak_ptr<CommunicatorBase> weak;
    if (auto self = weak_from_this().lock())
        weak = self;
    // The connection owns the timer, so the timer carries a weak reference; a strong one would
    // keep both alive. The callback locks it for the length of one tick.
    keepAliveTimer = std::make_unique<Timer>(
        keepAliveInterval, static_cast<short>(EV_PERSIST),
        [](const std::shared_ptr<UserData>& data) {
            auto holder = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(data);
            auto connection =
                holder ? std::dynamic_pointer_cast<RtpServerConnection>(holder->communicator.lock()) : nullptr;
            if (connection)
                connection->onKeepAliveTimer();
        },
        std::make_shared<UserDataCommunicatorWeak>(weak));
}

// ---------------------------------------------------------------------------
// Client messages

int RtpServerConnection::parseOutputFormat(const rapidjson::Value& object) {
    // RapidJSON asserts in FindMember when the value is not an object, so that is tested first and
    // falls back to RTP.
    if (!object.IsObject())
        return FormatRtp;
    auto it = object.FindMember("output_format");
    if (it == object.MemberEnd() || !it->value.IsString())
        return FormatRtp;
    const std::string value(it->value.GetString(), it->value.GetStringLength());
    if (value == "MP4")
        return FormatMp4;
    if (value == "MP4_FRAGMENTED")
        return FormatMp4Fragmented;
    return FormatRtp;
}

void RtpServerConnection::onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) {
    if (closed)
        return;
    auto keep = shared_from_this();
    const std::string closeReason = prefix() + " - close connection";

    rapidjson::Document document;
    document.Parse(message.data.c_str(), message.data.size());
    if (document.HasParseError() || !document.IsObject()) {
        LOG_WARNING(prefix() + " - bad request: invalid JSON: " + toLogText(message.data, maxLoggedPeerInput));
        close(closeReason);
        return;
    }
    std::string type;
    const rapidjson::Value& object = document;
    auto typeMember = object.FindMember("type");
    if (typeMember != object.MemberEnd() && typeMember->value.IsString())
        type.assign(typeMember->value.GetString(), typeMember->value.GetStringLength());

    if (type == "PONG") {
        pongReceived = true;
        keepAliveWaitStart = 0;
        return;
    }
    if (type == "ALIAS_NAME") {
        // The format is fixed by the alias request that attaches the client; output_format in a
        // later request is ignored.
        if (state == StateUnattached)
            outputFormat = parseOutputFormat(document);
        const std::string aliasName = readAliasNameMessage(type, document, prefix());
        if (aliasName.empty()) {
            close(closeReason);
            return;
        }
        if (state == StateUnattached) {
            if (!createStream(aliasName))
                close(closeReason);
        } else {
            addAlias(aliasName);
        }
        return;
    }
    LOG_WARNING(prefix() + " - bad request: unknown message type: " + toLogText(type, maxLoggedPeerInput));
}

// Adds the recordings of a further alias to a playback that is already running. The alias member
// stays the first one, so its speed remains the one reported in the metadata.
void RtpServerConnection::addAlias(const std::string& aliasName) {
    const std::string closeReason = prefix() + " - close connection";
    auto factory = ServerContext::instance().aliasFactory;
    auto found = factory ? factory->getAlias(aliasName) : nullptr;
    if (!found) {
        LOG_WARNING(prefix() + " - bad request: alias not found");
        close(closeReason);
        return;
    }
    auto current = source.lock();
    if (!current)
        return;
    // Recordings are the only source that takes more items while it plays.
    auto recordings = std::dynamic_pointer_cast<ConnectionRecordings>(current);
    if (found->type == AliasTypeRecording && recordings && recordings->getPublisher()) {
        recordings->getPublisher()->addRecordings(found->recordings);
        return;
    }
    LOG_WARNING(prefix() + " - repetitive alias is allowed only for recordings");
    close(closeReason);
}

bool RtpServerConnection::createStream(const std::string& aliasName) {
    ServerContext& context = ServerContext::instance();
    alias = context.aliasFactory ? context.aliasFactory->getAlias(aliasName) : nullptr;
    if (!alias) {
        LOG_WARNING(prefix() + " - bad request: alias not found, alias: " + toLogText(aliasName, maxLoggedPeerInput));
        return false;
    }
    source.reset();
    AliasSource resolved = resolveAliasSource(*alias);
    switch (resolved.outcome) {
    case AliasSource::Outcome::CannotCreate:
        LOG_WARNING(prefix() + " - cannot create stream: " + resolved.error);
        return false;
    case AliasSource::Outcome::NoSource:
        LOG_WARNING(prefix() + " - unsupported connection type");
        return false;
    case AliasSource::Outcome::NotFound:
        LOG_WARNING(prefix() + " - bad request: stream not found");
        return false;
    case AliasSource::Outcome::Found:
        break;
    }
    std::shared_ptr<Connection> found = std::move(resolved.connection);

    source = found;
    // A live stream or a switcher sends at its own pace: the lag is measured.
    output.setSource(found->getName(), std::dynamic_pointer_cast<ConnectionLive>(found) ||
                                           std::dynamic_pointer_cast<ConnectionSwitcher>(found));
    state = StateAttached;
    auto self = shared_from_this();
    addListener(found);
    notifyListeners(ClientAttached, "", std::make_shared<EventMetadataCommunicator>(self));
    eraseServerConnection(getId());
    // True although closed: the closing has been done, and false would make the caller close once
    // more.
    if (closed)
        return true;
    // A source that is ready now is described here; otherwise onStreamReady does it later. Sending
    // cannot start on a key frame until sessionInfo is set.
    if (found->isReady() && found->getSdp()) {
        sessionInfo = std::make_shared<RtspSessionInfo>(*found->getSdp());
        sendStreamMetadata();
        if (closed)
            return true;
    }
    notifyListeners(ClientPlaying, "", nullptr);
    return true;
}

void RtpServerConnection::onStreamReady() {
    if (closed)
        return;
    auto keep = shared_from_this();
    auto found = source.lock();
    if (!found || !found->getSdp())
        return;
    sessionInfo = std::make_shared<RtspSessionInfo>(*found->getSdp());
    sendStreamMetadata();
}

// ---------------------------------------------------------------------------
// Output

std::string RtpServerConnection::buildStreamMetadata(RtspSessionInfo& info, double playbackSpeed) {
    auto& sdp = info.GetSdp();
    if (!sdp)
        return "";
    // The first item of the comma-separated list is taken as SPS, the second as PPS. For "A,B,C"
    // the commas are at 1 and 3, so pps is substr(2, 1), "B"; for "A,B" the rest of the text is
    // taken.
    const std::string& sprop = sdp->GetSpropParameterSets();
    const size_t comma = sprop.find(',');
    if (!sdp->HasChannel(MediaTypeVideo) || comma == std::string::npos)
        return "";
    const size_t end = sprop.find(',', comma + 1);
    const std::string sps = sprop.substr(0, comma);
    const std::string pps = sprop.substr(comma + 1, end == std::string::npos ? std::string::npos : end - comma - 1);

    char speed[64];
    std::snprintf(speed, sizeof(speed), "%f", playbackSpeed);
    std::string json = std::string("{\"stream_metadata\": {\"playback_speed\": ") + speed + ",";
    const Sdp::Resolution resolution = sdp->GetResolution();
    json += "\"video\": {\"sps\": \"" + sps + "\",\"pps\": \"" + pps +
            "\",\"width\": " + std::to_string(resolution.width) + ",\"height\": " + std::to_string(resolution.height) +
            "}";
    if (sdp->HasChannel(MediaTypeAudio)) {
        const Sdp::SampleInfo sample = sdp->GetSampleInfo(MediaTypeAudio);
        json += ",\"audio\": {\"sample_rate\": " + std::to_string(sample.clockRate) +
                ",\"channel_count\": " + std::to_string(sample.channelCount) +
                ",\"profile_level_id\": " + std::to_string(sdp->GetAudioProfileLevelId()) +
                ",\"audio_object_type\": " + std::to_string(sdp->GetAudioObjectType()) + "}";
    }
    json += "}}";
    return json;
}

// Sends the metadata and then the SDP text to RTP clients. The metadata needs video with SPS and
// PPS, so an audio-only stream closes the connection here. MP4 clients get neither message.
void RtpServerConnection::sendStreamMetadata() {
    if (outputFormat != FormatRtp || !sessionInfo)
        return;
    const std::string metadata = buildStreamMetadata(*sessionInfo, alias ? alias->speed : 1.0);
    if (metadata.empty()) {
        LOG_WARNING(prefix() + " - could not parse SPS, PPS data from SDP");
        close(prefix() + " - close connection");
        return;
    }
    sendBinary(KindMetadata, MessageContainer(metadata));
    if (closed)
        return;
    sendBinary(KindSdp, MessageContainer(sessionInfo->GetSdp()->GetText()));
}

// Puts the bytes 2 and kind before the payload. The lambda refers to the local out, so it has to
// run before send returns.
void RtpServerConnection::sendBinary(uint8_t kind, const MessageContainer& payload) {
    if (closed)
        return;
    MessageContainer out;
    out.data.reserve(2 + payload.data.size());
    out.data.push_back(static_cast<char>(2));
    out.data.push_back(static_cast<char>(kind));
    out.data += payload.data;
    out.info = payload.info;
    out.info.binary = true;
    if (out.info.last)
        lastSent = true;
    output.send(out.data.size(), [&] { sendMessage(out); });
}

// Until sending has begun, packets are dropped except for a key frame that arrives with
// sessionInfo set, since a decoder cannot start in the middle of a group of pictures, and a
// container marked last, which lets the end of the stream through.
void RtpServerConnection::onInterleavedMessage(const InterleavedMessageContainer& container,
                                               const std::shared_ptr<UserData>&) {
    if (closed)
        return;
    auto keep = shared_from_this();
    if (state != StateSending) {
        const bool keyFrame =
            container.message && container.message->GetSize() != 0 && container.message->IsKeyFrame() && sessionInfo;
        if (!keyFrame && !container.info.last)
            return;
        state = StateSending;
    }
    if (outputFormat == FormatRtp)
        sendRtpMessage(container);
    else
        sendMp4Message(container);
}

// Gives 0 without a description. Media types are one above the media indexes, hence index + 1.
uint32_t RtpServerConnection::clockRate(int index) const {
    if (!sessionInfo || !sessionInfo->GetSdp())
        return 0;
    return sessionInfo->GetSdp()->GetSampleInfo(index + 1).clockRate;
}

void RtpServerConnection::sendRtpMessage(const InterleavedMessageContainer& container) {
    const InterleavedMessage* message = container.message.get();
    const int index = message ? mediaIndexOf(message->GetMediaType()) : -1;
    if (index == MediaIndexVideo) {
        // When holdVideo returns true the packet is left to output. Held packets come back through
        // sendHeld, which calls this method again, so one may be held a second time.
        if (source.expired() || output.holdVideo(container, clockRate(MediaIndexVideo)))
            return;
        sendRtpPacket(container);
        return;
    }
    if (index == MediaIndexAudio) {
        sendRtpPacket(container);
        return;
    }
    if (container.info.last) {
        MessageContainer end;
        sendBinary(KindEnd, end);
    }
}

// Sends one RTP packet behind a 14-byte head: 2, the kind, four bytes of stream time in
// milliseconds and eight bytes of info.time. A message no longer than the interleaved header is
// skipped.
void RtpServerConnection::sendRtpPacket(const InterleavedMessageContainer& container) {
    const InterleavedMessage* message = container.message.get();
    if (!message || !message->IsRtp())
        return;
    const int index = mediaIndexOf(message->GetMediaType());
    if (index < 0)
        return;
    const uint32_t header = InterleavedMessage::GetHeaderSize();
    if (message->GetSize() <= header)
        return;
    const uint32_t timestamp = container.getTimestamp();
    // Adds up the timestamp steps per medium; a stored 0 means that no packet has gone before. The
    // 32-bit subtraction survives a wrap: from 4294967000 to 704 it gives 296 + 704 = 1000 ticks.
    if (lastTimestamps[index] != 0)
        elapsedTicks[index] += static_cast<uint32_t>(timestamp - lastTimestamps[index]);
    lastTimestamps[index] = timestamp;

    const uint32_t rate = clockRate(index);
    // At a rate of 90000, 3000 ticks give 3000 * 1000 / 90000 = 33 ms. The sum is kept in ticks,
    // so the rounding does not build up from packet to packet.
    const int64_t ms = rate != 0 ? static_cast<int64_t>(elapsedTicks[index] * 1000 / rate) : 0;

    // This client's own bytes: the message head with its time, and a replayed
    // picture's RTP header with its timestamp. The packet's other bytes are
    // shared with every client of the stream and go out by reference.
    uint8_t head[rtpHeaderSize + InterleavedMessageContainer::kOutputHeadSize];
    head[0] = 2;
    head[1] = index == 0 ? KindVideo : KindAudio;
    putBigEndian(head + 2, static_cast<uint32_t>(ms), 4);
    putBigEndian(head + 6, container.info.time, 8);
    size_t headLength = rtpHeaderSize;
    size_t bodyOffset = header;
    uint8_t rtpHead[InterleavedMessageContainer::kOutputHeadSize];
    const size_t replaced = container.outputHead(rtpHead);
    // Takes over the rewritten RTP header without the interleaved one before it. With header 4 and
    // replaced 16, twelve bytes are copied, headLength becomes 26 and the shared body starts at
    // offset 16.
    if (replaced > header) {
        std::memcpy(head + headLength, rtpHead + header, replaced - header);
        headLength += replaced - header;
        bodyOffset = replaced;
    }
    if (closed)
        return;
    // The size covers this client's head and the shared bytes from bodyOffset on. head is on the
    // stack, so the lambda must run before send returns.
    output.send(headLength + message->GetSize() - bodyOffset, [&] {
        if (!transports.empty() && transports.front())
            transports.front()->writePacket(head, headLength, container, bodyOffset);
    });
}

// Feeds one container to the muxer, which is made on first use because it needs the session
// description. Finished chunks come back through the lambda below; the last one travels as KindEnd
// together with its bytes.
void RtpServerConnection::sendMp4Message(const InterleavedMessageContainer& container) {
    try {
        if (!muxer) {
            if (!sessionInfo || !sessionInfo->GetSdp()) {
                // Only the end of a stream that never became ready gets here.
                if (container.info.last) {
                    MessageContainer end;
                    end.info.last = true;
                    sendBinary(KindEnd, end);
                }
                return;
            }
            Sdp description(sessionInfo->GetSdp()->GetText());
            // The connection owns the muxer and the muxer keeps this callback, so a strong
            // reference here would be a cycle that never frees.
            std::weak_ptr<RtpServerConnection> weak = weak_from_this();
            muxer = std::make_shared<Mp4Muxer>(outputFormat == FormatMp4 ? Mp4Muxer::ModeSequential
                                                                         : Mp4Muxer::ModeFragmented,
                                               description, [weak](const std::string& chunk, bool last) {
                                                   auto self = weak.lock();
                                                   if (!self)
                                                       return;
                                                   MessageContainer out(chunk);
                                                   out.info.last = last;
                                                   self->sendBinary(last ? KindEnd : KindMp4, out);
                                                   self->outputPending = true;
                                               });
        }
        // The sink must not destroy the muxer while it writes.
        std::shared_ptr<Mp4Muxer> current = muxer;
        if (container.outputTimestamp >= 0)
            current->AddMessage(InterleavedMessageContainer::clone(container));
        else
            current->AddMessage(container);
        // Reports through the shared flag whether muxed output still waits for the transport to
        // drain. The sink sets outputPending and onEvent clears it on OutputDrained.
        if (container.info.handled)
            *container.info.handled = outputPending;
    } catch (const RuntimeError& error) {
        LOG_WARNING(prefix() + " - mp4 muxing error: " + error.what() + " (" + error.fileName() + ":" +
                    std::to_string(error.line) + ")");
        close(prefix() + " - close connection");
    }
}

// ---------------------------------------------------------------------------
// Keep-alive, events and closing

void RtpServerConnection::onKeepAliveTimer() {
    if (closed)
        return;
    auto keep = shared_from_this();
    // pongReceived starts as true, so the first tick sends a keep-alive. While the answer is
    // missing, later ticks just compare the wait: with 10 s and 60000 ms, a keep-alive sent at 10
    // s has waited 50 s at the 60 s tick and is past the limit by the 80 s tick.
    if (pongReceived) {
        pongReceived = false;
        // The wait runs from the keep-alive itself: a client that never reads
        // never drains either.
        keepAliveWaitStart = nowMs();
        sendBinary(KindKeepAlive, MessageContainer("{\"type\": \"PONG\"}"));
        return;
    }
    if (keepAliveWaitStart != 0 && nowMs() - keepAliveWaitStart > keepAliveTimeoutMs) {
        LOG_WARNING(prefix() + " - connection timeout");
        output.drop(prefix() + " - close connection");
    }
}

// output.onTransportEvent decides whether the listeners hear of the event. weak_from_this().lock()
// is used because, unlike shared_from_this, it does not throw when no shared_ptr owns the object.
void RtpServerConnection::onEvent(const Id&, const unsigned& type, const std::string& message,
                                  const std::shared_ptr<EventMetadata>& metadata) {
    auto keep = weak_from_this().lock();
    if (closed)
        return;
    if (type == OutputDrained)
        outputPending = false;
    if (output.onTransportEvent(type, message, state == StateSending))
        notifyListeners(type, message, metadata);
}

// Called by output to end the connection. closed is set first, so calls that come back in during
// the steps below return at once. leave is told whether the client had attached to a source.
void RtpServerConnection::endPlayer(const std::string& reason, bool graceful) {
    closed = true;
    auto keep = weak_from_this().lock();
    keepAliveTimer.reset();
    if (graceful)
        releaseOutput(keep);
    leave(state != StateUnattached, Closed, reason);
}

void RtpServerConnection::endOutput(const std::shared_ptr<ServerConnectionBase>& output) {
    // A closing handshake: the client closes its side after it, so the socket
    // does not wait for the transport's long time-out.
    MessageContainer end;
    end.info.last = true;
    // The close frame exists for a WebSocket transport; another kind is ended by the base class.
    // The parameter hides the member output here.
    if (auto ws = std::dynamic_pointer_cast<WsServerConnection>(output))
        ws->sendFrame(end, WsFrame::OpcodeClose);
    else
        CarriedServerConnection::endOutput(output);
}
