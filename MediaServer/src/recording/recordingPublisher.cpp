/*
 * Pulls the messages of a recording list from a Concat, moves their RTP timestamps onto one
 * continuous timeline and pushes them into an OutputStream. start() creates the Concat, whose
 * StreamReady event builds the output; reading begins once a client is linked as well. A marker
 * without a message ends a batch and decides whether to read on, wait or finish. channelIn carries
 * the timeline before the speed is applied, while the channels of the OutputStream hold the times
 * after it.
 */
#include "recording/recordingPublisher.h"

#include "communication/messageContainer.h"
#include "configFile.h"
#include "recording/concat.h"
#include "recording/outputStream.h"
#include "communication/recordingDownload.h"
#include "rtp/interleavedMessage.h"
#include "utils/logger.h"
#include "serverContext.h"
#include "utils/timer.h"

#include <algorithm>
#include <cstdlib>

RecordingPublisher::RecordingPublisher(const std::vector<RecordingItem>& items, std::shared_ptr<RtspSessionInfo> output,
                                       PlaybackSpeed playbackSpeed, unsigned spf, double speed, bool sendNotification)
    : CommunicatorBase(CommunicatorTypeRecordingPublisher), items(items), session(std::move(output)),
      realtime(playbackSpeed), spf(spf), speed(speed), sendNotification(sendNotification) {
    // Both divide timestamps: never zero, negative or not a number.
    if (!(this->speed >= OutputStream::kMinimumSpeed))
        this->speed = OutputStream::kMinimumSpeed;
    // The negated comparison is also true for NaN, which fails every ordered comparison.
    if (!(realtime.speed >= OutputStream::kMinimumSpeed))
        realtime.speed = OutputStream::kMinimumSpeed;
    // Start ticks are random but may be 0; the first message adds at least 1, because a first
    // timestamp of 0 reads as "nothing sent yet" in pushToOutput.
    for (auto& channel : channelIn)
        channel.timestamp = static_cast<uint64_t>(rand() % 10000);
}

RecordingPublisher::~RecordingPublisher() {
    // The list is filled when frames are pushed, not when they leave. Frames the output still
    // reports as queued are therefore cut off its end before listeners get it; the minimum keeps
    // the new size from wrapping below zero.
    if (sendNotification) {
        if (output) {
            const size_t unsent = std::min(output->QueuedVideoFrames(), sent->frameTimestamps.size());
            sent->frameTimestamps.resize(sent->frameTimestamps.size() - unsent);
        }
        notifyListeners(RecordingSent, "", sent);
    }
    output.reset();
}

void RecordingPublisher::notifyError(const std::string& text) {
    RuntimeError error("", __FILE__, __LINE__);
    notifyListeners(Error, text, std::make_shared<MetadataError>(error));
}

// The publisher must already be owned by a shared_ptr, since it registers itself with the Concat.
// Reading on the pool needs a pool, the config flag and no readAtOnce; otherwise Concat gets a
// null pool.
void RecordingPublisher::start(bool readAtOnce) {
    auto& context = ServerContext::instance();
    const bool async = !readAtOnce && context.threadPool && context.config.io_read_async;
    concat = std::make_shared<Concat>(items, async ? context.threadPool : nullptr, async ? 3 : 1, true,
                                      spf != 0 ? Concat::TrimFromKeyFrame : Concat::TrimCollapseToKeyFrame);
    // Registered before Start, so an event raised within that call is not missed.
    concat->addListener(shared_from_this());
    concat->addLink(shared_from_this(), nullptr, true, true);
    concat->Start();
}

// Before start() the items are just stored, and start() hands them over.
void RecordingPublisher::addRecordings(const std::vector<RecordingItem>& newItems) {
    items.insert(items.end(), newItems.begin(), newItems.end());
    if (!concat)
        return;
    concat->AddItems(newItems);
    // Playback that has ended no longer asks for data, so new items must restart the reading here.
    if (ended) {
        ended = false;
        readMore();
    }
}

// Paced output asks for data through its SetNeedMoreData callback, so a drained transport triggers
// a read in unpaced playback only.
void RecordingPublisher::onOutputDrained() {
    if (realtime.realtime || ended)
        return;
    readMore();
}

void RecordingPublisher::readMore() {
    if (!concat)
        return;
    auto self = shared_from_this();
    // Cleared before the call, because messages may arrive within it and set the flag.
    delivered = false;
    concat->ReadMore();
}

// Reads from a timer callback instead of the current call, so a run of batches that deliver
// nothing does not nest ever deeper. The publisher owns the timer; the weak pointer keeps the
// timer from owning the publisher in turn.
void RecordingPublisher::readMoreLater() {
    std::weak_ptr<RecordingPublisher> weak = weak_from_this();
    readTimer = std::make_unique<Timer>(
        [weak](const std::shared_ptr<UserData>&) {
            if (auto self = weak.lock(); self && self->output)
                self->readMore();
        },
        nullptr);
}

void RecordingPublisher::onEvent(const Id&, const unsigned& type, const std::string& message,
                                 const std::shared_ptr<EventMetadata>& metadata) {
    auto self = shared_from_this();
    if (type == StreamReady) {
        if (initialized)
            return;
        if (!initializeOutputStream()) {
            notifyError("Recording publisher - output stream initialization error");
            return;
        }
        notifyListeners(StreamReady, "", nullptr);
        // Without a client yet, doAddLink starts the reading later.
        if (hasLinks())
            readMore();
    } else if (type == Warning || type == Error) {
        notifyListeners(type, message, metadata);
    }
}

// Sets initialized before the checks, so a failed attempt is not repeated by a later StreamReady.
bool RecordingPublisher::initializeOutputStream() {
    initialized = true;
    auto source = concat ? concat->GetSdp() : nullptr;
    if (!source || !session)
        return false;
    // Audio is kept only without spf and at speeds from 1 to 2: 1.5 keeps it, 0.5 and 4 send video
    // alone.
    const bool videoOnly = spf != 0 || speed < 1.0 || speed > 2.0;
    auto sdp = std::make_unique<Sdp>(source->GetText());
    sdp->KeepChannels(videoOnly ? MediaTypeVideo : MediaTypeAll);
    sdp->SetRange("npt=0-");
    channelIn[MediaIndexVideo].sampleInfo = sdp->GetSampleInfo(MediaTypeVideo);
    channelIn[MediaIndexAudio].sampleInfo = sdp->GetSampleInfo(MediaTypeAudio);
    const bool hasVideo = sdp->HasChannel(MediaTypeVideo);
    const bool hasAudio = sdp->HasChannel(MediaTypeAudio);
    if ((!hasVideo && !hasAudio) || (hasVideo && channelIn[MediaIndexVideo].sampleInfo.clockRate == 0) ||
        (hasAudio && channelIn[MediaIndexAudio].sampleInfo.clockRate == 0)) {
        LOG_ERROR("Recording publisher - invalid sdp: could not parse video control or sample rate");
        return false;
    }
    // A clock rate of 0 marks an absent medium, whose messages onInterleavedMessage drops.
    if (!hasVideo)
        channelIn[MediaIndexVideo].sampleInfo = {};
    if (!hasAudio)
        channelIn[MediaIndexAudio].sampleInfo = {};
    session->SetSdp(std::move(sdp));
    output = std::make_unique<OutputStream>(weak_from_this(), realtime, channelIn[MediaIndexVideo].sampleInfo.clockRate,
                                            channelIn[MediaIndexAudio].sampleInfo.clockRate, session->GetVideoChannel(),
                                            session->GetAudioChannel());
    if (realtime.realtime) {
        // The output belongs to the publisher, so a shared pointer in its callback would keep both
        // alive for good.
        std::weak_ptr<RecordingPublisher> weak = weak_from_this();
        output->SetNeedMoreData([weak] {
            if (auto self = weak.lock())
                self->readMore();
        });
    }
    if (hasVideo)
        session->SetVideoSsrc(std::to_string(output->GetChannel(MediaIndexVideo).ssrc));
    if (hasAudio)
        session->SetAudioSsrc(std::to_string(output->GetChannel(MediaIndexAudio).ssrc));
    return true;
}

void RecordingPublisher::doAddLink(const std::shared_ptr<CommunicatorBase>& target,
                                   const std::shared_ptr<UserData>& userData, bool dataEnabled, bool messagesEnabled) {
    if (hasLinks())
        return; // one client per playback
    CommunicatorBase::doAddLink(target, userData, dataEnabled, messagesEnabled);
    // Deferred, so the link call returns before this read delivers messages. If the output does
    // not exist yet, the timer does nothing and StreamReady starts the reading.
    readMoreLater();
}

void RecordingPublisher::onInterleavedMessage(const InterleavedMessageContainer& container,
                                              const std::shared_ptr<UserData>&) {
    auto self = shared_from_this();
    const auto& download = container.info.recordingDownload;
    if (!download) {
        notifyError("Recording publisher - message metadata not found. Invalid concat implementation?");
        return;
    }
    if (!output)
        return;
    const auto& message = container.message;
    if (!message) {
        if (!container.info.last)
            return;
        // The next read normally comes from the output or the drained transport. A batch of which
        // nothing was handled, for example one skipped whole by spf, may trigger neither, so the
        // read is scheduled here.
        if (download->moreData) {
            if (!delivered)
                readMoreLater();
            return;
        }
        // Stops onOutputDrained from reading past the end until addRecordings clears it.
        ended = true;
        output->Push(container, 0);
        return;
    }
    if (!message->IsRtp() || (!message->IsVideo() && !message->IsAudio()))
        return;
    const int media = message->IsVideo() ? 0 : 1;
    ChannelIn& in = channelIn[media];
    const uint32_t clockRate = in.sampleInfo.clockRate;
    if (clockRate == 0)
        return; // a medium the output does not have

    uint64_t t = in.timestamp;
    in.steppedBack = false;
    const bool itemStart = download->segmentIndex != in.lastSegmentIndex;
    // The step is taken modulo 2^32, so a wrapping input clock moves on normally: from 4294967000
    // to 704 is +1000 ticks.
    if (!itemStart) {
        // Signed: B-frames step back within a group of pictures.
        t += static_cast<uint64_t>(
            static_cast<int64_t>(static_cast<int32_t>(message->GetTimestamp() - in.lastInputTimestamp)));
        in.steppedBack = static_cast<int32_t>(message->GetTimestamp() - in.lastInputTimestamp) < 0;
    } else {
        in.lastSegmentIndex = download->segmentIndex;
        // Without audio to align to, a new item starts spf seconds on: spf 2 at 90000 Hz adds
        // 180000 ticks.
        t += std::max<uint64_t>(1, spf * clockRate);
        // Audio already sent sets the start of the new item for both media, which keeps them in
        // step. The duration is output time, so the speed is multiplied back in: 10 s sent at
        // speed 2 are 20 s on this timeline, or 1800000 ticks at 90000 Hz.
        const float audioTime = output->GetMediaDuration(MediaIndexAudio) * static_cast<float>(speed);
        if (audioTime != 0 && (media == MediaIndexAudio || channelIn[MediaIndexAudio].sampleInfo.clockRate != 0))
            t = output->GetChannel(media).firstTimestamp +
                static_cast<uint64_t>(static_cast<double>(clockRate) * static_cast<double>(audioTime));
        // The first picture, placed by the audio's end, may fall on or before
        // the last picture of a video that ran longer: it follows that picture
        // by a frame interval instead, and the item's later pictures with it,
        // so no two share a time.
        const auto& video = output->GetChannel(media);
        if (media == MediaIndexVideo && video.maxTimestamp != 0 && in.frameStep != 0) {
            const uint64_t next = video.maxTimestamp + in.frameStep;
            const uint64_t first = video.firstTimestamp;
            // Undoes the division in pushToOutput. With first 1000, next 4000 and speed 2, needed
            // is 7000, which pushToOutput turns back into 4000.
            const uint64_t needed = speed == 1.0 || next <= first
                                        ? next
                                        : first + static_cast<uint64_t>(static_cast<double>(next - first) * speed);
            t = std::max(t, needed);
        }
    }
    // Stored before the speed and the corrections of pushToOutput are applied, so those do not add
    // up from message to message.
    in.timestamp = t;
    in.lastInputTimestamp = message->GetTimestamp();
    pushToOutput(container, media, t, itemStart);
}

void RecordingPublisher::pushToOutput(const InterleavedMessageContainer& container, int media, uint64_t t,
                                      bool itemStart) {
    const auto& c = output->GetChannel(media);
    const uint64_t first = c.firstTimestamp != 0 ? c.firstTimestamp : t;
    // Times at or before the first stay as they are; the unsigned difference would wrap.
    if (speed != 1.0 && t > first)
        t = first + static_cast<uint64_t>(static_cast<double>(t - first) / speed);
    ChannelIn& in = channelIn[media];
    // Item starts are left out, since the gap between items is no frame interval. With B-frames at
    // 3600 ticks per frame the steps run +10800, -7200, +3600, and the smallest forward one
    // remains.
    if (media == MediaIndexVideo && !itemStart && c.lastTimestamp != 0 && t > c.lastTimestamp &&
        t - c.lastTimestamp < c.clockRate && (in.frameStep == 0 || t - c.lastTimestamp < in.frameStep))
        in.frameStep = t - c.lastTimestamp;
    // A new video frame before the latest one (a B-frame) keeps its time
    // when it lies within a second of it; anything else that would go back
    // is held at the front.
    const bool reordered = media == MediaIndexVideo && channelIn[MediaIndexVideo].steppedBack && c.lastFrameEnded &&
                           t != c.lastTimestamp && t < c.maxTimestamp && c.maxTimestamp - t <= c.clockRate;
    // Packets of a frame still open take its time, so they stay one frame; after a finished frame
    // the message goes one tick past the highest time sent.
    if (t <= c.lastTimestamp && !reordered)
        t = c.lastFrameEnded ? c.maxTimestamp + 1 : c.lastTimestamp;
    const auto& message = container.message;
    if (spf != 0) {
        // A new frame must begin with a key frame, while later packets of an open frame pass this
        // check.
        if (c.lastFrameEnded && !message->IsKeyFrame())
            return;
        // Compared in microseconds: with spf 10 and a frame count of 3, nothing passes before
        // 30000000.
        const uint64_t position = (t - first) * 1000000 / c.clockRate;
        if (position < c.frameCount * spf * 1000000)
            return;
    }
    output->Push(container, t);
    if (container.info.handled && *container.info.handled)
        delivered = true;
    // Added at the frame's last packet, so a frame of many packets is listed once, under its
    // source time.
    if (sendNotification && media == MediaIndexVideo && message->IsFrameEnd())
        sent->frameTimestamps.push_back(container.info.time);
}
