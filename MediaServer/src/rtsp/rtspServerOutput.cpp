// The media half of RtspServerConnection: what the source sends to one
// player after its PLAY request.

#include "rtsp/rtspServerConnection.h"

#include "communication/connection.h"
#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "rtp/keyframeBuffer.h"
#include "rtsp/sdp.h"
#include "utils/logger.h"

#include <algorithm>
#include <cstdlib>

namespace {

int mediaIndex(const InterleavedMessage& message) {
    if (message.GetMediaType() == MediaTypeVideo)
        return MediaIndexVideo;
    if (message.GetMediaType() == MediaTypeAudio)
        return MediaIndexAudio;
    return -1;
}

uint64_t ticksToUs(uint64_t ticks, uint32_t rate) {
    if (rate == 0)
        return 0;
    return ticks / rate * 1000000 + ticks % rate * 1000000 / rate;
}

// A report of the source's current timeline: a source whose clock started
// over since its last report makes a distance far beyond the lag of any
// live source or the interval of its reports.
constexpr int64_t kMaxReportDistanceSeconds = 60;

bool reportApplies(const InterleavedMessage& report, uint32_t timestamp, uint32_t clockRate) {
    if (clockRate == 0)
        return false;
    const auto ticks = static_cast<int32_t>(timestamp - report.GetTimestamp());
    return std::llabs(static_cast<int64_t>(ticks)) <= kMaxReportDistanceSeconds * static_cast<int64_t>(clockRate);
}

// Whether a source timed by its own clock has sent a medium's packets,
// first stamped at firstTime and last at newestTime, for longer than its
// first sender report of it can take.
bool sendsNoReports(uint64_t firstTime, uint64_t newestTime) {
    return firstTime != 0 && newestTime >= firstTime &&
           newestTime - firstTime >= static_cast<uint64_t>(RtspServerConnection::firstReportWaitUs);
}

bool isEndOfStream(const InterleavedMessageContainer& container) {
    return container.info.last && !container.message;
}

} // namespace

uint32_t RtspServerConnection::clockRate(int index) {
    if (!sessionInfo || !sessionInfo->GetSdp() || index < 0 || index > 1)
        return 0;
    return sessionInfo->GetSdp()->GetSampleInfo(index + 1).clockRate;
}

uint64_t RtspServerConnection::getMessageTime(const InterleavedMessageContainer& container) {
    if (!container.message || !container.message->IsRtp())
        return 0;
    const int index = mediaIndex(*container.message);
    if (index < 0)
        return 0;
    ClientChannel& channel = channels[index];
    const uint32_t timestamp = container.getTimestamp();
    if (channel.lastRtpTimestamp != 0)
        channel.elapsedTicks += static_cast<uint32_t>(timestamp - channel.lastRtpTimestamp);
    channel.lastRtpTimestamp = timestamp;
    return ticksToUs(channel.elapsedTicks, clockRate(index));
}

RtspServerConnection::RtpInfo RtspServerConnection::getRtpInfo() {
    RtpInfo info;
    if (!startBuffer)
        return info;
    bool found[2] = {false, false};
    for (const auto& container : startBuffer->GetMessages()) {
        if (!container || !container->message || !container->message->IsRtp())
            continue;
        const InterleavedMessage& message = *container->message;
        const int index = mediaIndex(message);
        if (index < 0 || found[index] || channels[index].channel == -1)
            continue;
        found[index] = true;
        const uint32_t ticks = channels[index].lastRtpTimestamp - container->getTimestamp();
        info.media[index].span = ticksToUs(ticks, clockRate(index));
        info.media[index].seq = std::to_string(message.GetSequenceNumber());
        info.media[index].rtptime = std::to_string(container->getTimestamp());
    }
    return info;
}

void RtspServerConnection::onInterleavedMessage(const InterleavedMessageContainer& container,
                                                const std::shared_ptr<UserData>&) {
    // Media counts only from the PLAY request on.
    if (closed || (state != StatePlaying && pendingPlay.code != RtspMethodPlay))
        return;
    // No reference of our own: whoever delivers holds one (a source's
    // fan-out list holds its players), so closing here cannot free us.
    const bool end = isEndOfStream(container);

    const uint64_t time = getMessageTime(container);
    if (time != 0)
        channels[mediaIndex(*container.message)].lastTimeUs = time;

    if (!end && range.end != 0 && time > range.end) {
        InterleavedMessageContainer endOfStream;
        endOfStream.info.last = true;
        onInterleavedMessage(endOfStream, nullptr);
        return;
    }

    if (state == StatePlaying) {
        sendMediaMessage(container);
        return;
    }
    if (!container.message && !end)
        return;

    if (!startBuffer)
        startBuffer = std::make_shared<KeyframeBuffer>(channels[MediaIndexVideo].channel != -1);
    // The buffered group of pictures is shared with the source and every
    // other joining player; only what points into a receive buffer is copied.
    if (container.message)
        startBuffer->AddMessage(InterleavedMessageContainer::keep(container));
    const uint32_t videoFrames = startBuffer->GetFrameCount(0);
    const uint32_t audioFrames = startBuffer->GetFrameCount(1);
    const size_t bufferedBytes = startBuffer->GetBufferedBytes();

    const bool videoReady = videoFrames > 0 || channels[MediaIndexVideo].channel == -1;
    const bool audioReady = audioFrames > 0 || channels[MediaIndexAudio].channel == -1;
    if ((time >= range.start || end) && videoReady && audioReady)
        startPlayback();
    if (end)
        sendMediaMessage(container);

    if (!closed && state != StatePlaying &&
        (videoFrames > maxStartFrames || audioFrames > maxStartFrames || bufferedBytes > maxStartBytes)) {
        LOG_ERROR(prefix() +
                  ") - possible memory leak in message buffer: there is not enough number of streams for client");
        close(prefix() + ") - close connection");
    }
}

void RtspServerConnection::startPlayback() {
    state = StatePlaying;
    MessageContainer reply = buildReply(RtspMethodPlay, pendingPlay.cseq, 0);
    pendingPlay = PendingReply();
    if (!reply.data.empty())
        sendMessage(reply);
    if (closed || !startBuffer)
        return;

    startBuffer->UpdateSenderReports(sessionInfo->GetVideoChannel(), sessionInfo->GetAudioChannel(),
                                     clockRate(MediaIndexVideo), clockRate(MediaIndexAudio));
    auto held = startBuffer->GetMessages();
    startBuffer.reset();
    addMissingSenderReports(held);
    for (const auto& container : held) {
        if (closed)
            return;
        if (container)
            sendMediaMessage(*container);
    }
}

void RtspServerConnection::addMissingSenderReports(std::vector<std::shared_ptr<InterleavedMessageContainer>>& held) {
    // A player that starts without a sender report of a medium re-bases
    // that medium's clock when the source's next report comes, seconds
    // later: a report made now must agree with that one, or the player's
    // timeline jumps. The source's own last report, moved to the newest held
    // packet, does. Where the server times the stream itself, the wall-clock
    // time it gave that packet is the mapping. A camera's packets carry
    // times anchored on the arrival of its first packet until its first
    // report: they lie behind its capture clock by that packet's delay, often
    // more than a frame when the camera starts, so such a source gets no
    // made report while its first one can still come; the player maps its
    // clock from it. A camera that sent a medium's packets for longer than
    // any usual report interval without a report of it sends none (or they
    // are lost): its players get the made report, or no audio/video sync.
    std::shared_ptr<InterleavedMessageContainer> reports[2];
    const InterleavedMessageContainer* newest[2] = {nullptr, nullptr};
    std::vector<std::shared_ptr<InterleavedMessageContainer>> media;
    media.reserve(held.size());
    for (auto& container : held) {
        if (!container || !container->message)
            continue;
        const InterleavedMessage& message = *container->message;
        const int index = mediaIndex(message);
        if (index >= 0 && message.IsSenderReport() && !reports[index]) {
            reports[index] = std::move(container);
            continue;
        }
        if (index >= 0 && message.IsRtp())
            newest[index] = container.get();
        media.push_back(std::move(container));
    }
    const uint8_t videoChannel = sessionInfo->GetVideoChannel();
    const uint8_t audioChannel = sessionInfo->GetAudioChannel();
    const auto connection = source.lock();
    const bool timedBySource = connection && connection->timedBySource();
    for (int index = 0; index < 2; ++index) {
        if (reports[index] || !newest[index] || channels[index].channel == -1)
            continue;
        const InterleavedMessage& message = *newest[index]->message;
        const uint32_t timestamp = newest[index]->getTimestamp();
        const auto rtcpChannel = static_cast<uint8_t>((index == MediaIndexVideo ? videoChannel : audioChannel) + 1);
        std::shared_ptr<InterleavedMessage> made;
        const auto last = connection ? connection->getSenderReport(index) : nullptr;
        if (last && last->message && last->message->GetSsrc() == message.GetSsrc() &&
            reportApplies(*last->message, timestamp, clockRate(index)))
            made = InterleavedMessage::MoveSenderReport(*last->message, timestamp, clockRate(index), rtcpChannel,
                                                        videoChannel, audioChannel);
        else if (newest[index]->info.time != 0 &&
                 (!timedBySource || (!last && sendsNoReports(connection->getFirstPacketTime(index),
                                                             newest[index]->info.time))))
            made = InterleavedMessage::CreateSenderReport(rtcpChannel, message.GetSsrc(), newest[index]->info.time,
                                                          timestamp, videoChannel, audioChannel);
        if (!made)
            continue;
        reports[index] = std::make_shared<InterleavedMessageContainer>();
        reports[index]->message = std::move(made);
    }
    held.clear();
    for (auto& report : reports) {
        if (report)
            held.push_back(std::move(report));
    }
    held.insert(held.end(), media.begin(), media.end());
}

void RtspServerConnection::sendMediaMessage(const InterleavedMessageContainer& container) {
    if (!sessionInfo || ended || closed)
        return;
    if (isEndOfStream(container)) {
        // Video held back for a slow player still goes out before the end.
        output.releaseHeld();
        if (closed)
            return;
        ended = true;
        lastSent = true;
        sendInterleavedMessage(container);
        return;
    }
    if (!container.message)
        return;
    const InterleavedMessage& message = *container.message;
    const int index = mediaIndex(message);
    if (index < 0 || channels[index].channel == -1)
        return;

    // Parameter-set packets are not flagged RTP by the analysis, but they
    // travel on the RTP channel, in order with the video. The client's
    // channel goes with the message, which stays shared with the other
    // consumers; most clients choose the source's own channels, and then the
    // container goes on as it came.
    const int channel = channels[index].channel + (message.IsRtcp() ? 1 : 0);
    const bool ownChannel = container.outputChannel >= 0 ? container.outputChannel == channel
                                                         : message.GetSize() < InterleavedMessage::GetHeaderSize() ||
                                                               message.GetData()[1] == channel;
    if (ownChannel) {
        sendOnChannel(container, index, message);
        return;
    }
    InterleavedMessageContainer out = container;
    out.outputChannel = channel;
    sendOnChannel(out, index, message);
}

void RtspServerConnection::sendOnChannel(const InterleavedMessageContainer& container, int index,
                                         const InterleavedMessage& message) {
    if (index == MediaIndexVideo && !message.IsRtcp()) {
        if (source.expired() || output.holdVideo(container, clockRate(MediaIndexVideo)))
            return;
    }
    sendToClient(container);
}

void RtspServerConnection::sendToClient(const InterleavedMessageContainer& container) {
    output.send(container.message ? container.message->GetSize() : 0, [&] { sendInterleavedMessage(container); });
}
