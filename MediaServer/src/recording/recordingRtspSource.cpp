/*
 * Plays an item from a remote RTSP server as a recording source. StartReading links a transport
 * and a client in both directions and connects; the client's events then turn the source ready,
 * and the first ReadMessages sends PLAY. Incoming RTP is forwarded with download metadata until a
 * stop or failure, after which one end marker closes the item.
 */
#include "recording/recordingRtspSource.h"

#include "communication/clientConnectionBase.h"
#include "communication/messageContainer.h"
#include "communication/recordingDownload.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/rtspClient.h"
#include "rtsp/sdp.h"
#include "tcp/streamTransport.h"
#include "utils/logger.h"
#include "utils/url.h"

RecordingRtspSource::RecordingRtspSource(std::string url, std::string protocol, std::string proxyAddress, int proxyPort,
                                         std::string channel, uint64_t start, uint64_t end, uint64_t startTime)
    : RecordingSource(start, end), url(std::move(url)), protocol(std::move(protocol)),
      proxyAddress(std::move(proxyAddress)), proxyPort(proxyPort), channel(std::move(channel)), startTime(startTime) {}

RecordingRtspSource::~RecordingRtspSource() = default;

void RecordingRtspSource::StartReading() {
    // The ready check also covers a start that failed, which leaves client empty.
    if (client || ready->load())
        return;
    const Url parsed(url);
    std::string error;
    transport = makeStreamTransport(parsed, protocol, proxyAddress, proxyPort, error);
    // A source that cannot start still turns ready, so whoever waits for it goes on and finds
    // IsValid false.
    if (!parsed.isValid() || !transport) {
        LOG_DEBUG("RecordingRtspSource - " + (error.empty() ? "invalid url" : error));
        valid = false;
        SetReady();
        return;
    }
    session = std::make_shared<RtspSessionInfo>();
    client = std::make_shared<RtspClient>(url, start, end, parsed.authorization.user, parsed.authorization.password,
                                          channel.empty() ? "av" : channel, true, session);
    auto self = shared_from_this();
    // Listeners and links are in place before connect, so no event or message of the handshake is
    // missed.
    transport->addListener(self);
    client->addListener(self);
    transport->addLink(client, nullptr, true, true);
    client->setDefaultLink(transport, nullptr, true, true);
    client->addLink(self, nullptr, true, true);
    client->connect();
}

uint64_t RecordingRtspSource::RangeStart() const {
    return client ? client->getRangeStart() : 0;
}

// With start 5000 and a range from 3000, 2000 is trimmed; a range that begins at or after start
// needs no trim.
uint64_t RecordingRtspSource::GetStartOffset() {
    const uint64_t played = RangeStart();
    return start > played ? start - played : 0;
}

uint64_t RecordingRtspSource::GetEndOffset() {
    if (end == 0)
        return 0;
    const uint64_t played = RangeStart();
    // The value is 1 and not 0, because 0 would mean no trim at the end.
    return end > played ? end - played : 1; // the server starts past the trim end: nothing passes
}

void RecordingRtspSource::ReadMessages() {
    if (started || !client)
        return;
    // Set before PLAY, so a failure reported within that call still ends the item. Further reads
    // do nothing, as the server keeps sending by itself.
    started = true;
    auto self = shared_from_this();
    client->play();
}

void RecordingRtspSource::EndItem() {
    if (ended)
        return;
    ended = true; // the item ends once, however often the stream reports its end
    SendEndMarker(false, 0, 0);
}

void RecordingRtspSource::onEvent(const Id&, const unsigned& type, const std::string& message,
                                  const std::shared_ptr<EventMetadata>&) {
    auto self = shared_from_this(); // the receiver of the end marker may release this source
    if (type == StreamReady) {
        if (ready->load())
            return;
        valid = true;
        // Copied before SetReady, since the ready handler may ask for the description at once.
        if (session && session->GetSdp())
            sdp = std::make_shared<Sdp>(session->GetSdp()->GetText());
        SetReady();
    } else if (type == Warning || type == Error || type == Stopped) {
        LOG_DEBUG("RecordingRtspSource - " + message);
        valid = false;
        SetReady();
        // Before the first read a failure just leaves the source ready and invalid. After it the
        // reader is waiting for messages, and only the end marker releases it.
        if (started)
            EndItem();
    }
}

void RecordingRtspSource::onInterleavedMessage(const InterleavedMessageContainer& container,
                                               const std::shared_ptr<UserData>&) {
    if (ended || !container.message || container.message->IsRtcp())
        return;
    auto self = shared_from_this();
    // Without a given start time, the time of the first forwarded message stands in for the whole
    // item.
    if (startTime == 0)
        startTime = container.info.time;
    InterleavedMessageContainer forwarded(container.message, container.info);
    forwarded.info.recordingDownload =
        std::make_shared<Metadata::RecordingDownload>(Metadata::RecordingDownload{-1, false, 0, startTime});
    sendInterleavedMessage(forwarded);
}
