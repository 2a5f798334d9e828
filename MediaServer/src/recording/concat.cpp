/*
 * Plays a list of recordings one after another as a single stream. Sources from the current item
 * on are started ahead; ReadMore asks the current one for messages, and onInterleavedMessage gives
 * them times on a common clock, cuts them to the item's trim range and sends them. A source
 * description has to be found before anything is read, and a source that is not ready leaves a
 * pending flag that OnSourceReady picks up. Advance moves to the next item and clears what belongs
 * to one item, while stretchEnd lives on across files.
 */
#include "recording/concat.h"

#include "communication/messageContainer.h"
#include "communication/recordingDownload.h"
#include "recording/recordingFile.h"
#include "recording/recordingFileSource.h"
#include "recording/recordingRtspSource.h"
#include "recording/recordingSource.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "utils/logger.h"
#include "utils/eventLoop.h"
#include "utils/loopTaskQueue.h"

namespace {

// Tells the timeline which item a message comes from, so that a source
// whose item has already ended cannot end another one.
class ItemIndex : public UserData {
public:
    explicit ItemIndex(size_t index) : index(index) {}
    size_t index;
};

} // namespace

// A prefetch below 1 becomes 1; with 0, StartSources would start nothing and the first item would
// never turn ready.
Concat::Concat(std::vector<RecordingItem> items, std::shared_ptr<ThreadPool> pool, int prefetch, bool waitForConsumer,
               int trimMode)
    : CommunicatorBase(CommunicatorTypeConcat), items(std::move(items)), pool(std::move(pool)),
      prefetch(prefetch < 1 ? 1 : prefetch), waitForConsumer(waitForConsumer),
      trimMode(static_cast<TrimMode>(trimMode)), taskQueue(std::make_unique<LoopTaskQueue>(loopEventBase())) {}

Concat::~Concat() = default;

void Concat::Notify(unsigned type, const std::string& text) {
    RuntimeError error("", __FILE__, __LINE__);
    notifyListeners(type, text, std::make_shared<MetadataError>(&error));
}

// Needs the object to be held by a shared_ptr already, as CreateSources calls shared_from_this, so
// this cannot be done in the constructor.
void Concat::Start() {
    CreateSources(0);
    StartSources();
    NextSource();
}

void Concat::CreateSources(size_t from) {
    sources.resize(items.size());
    for (size_t index = from; index < items.size(); ++index) {
        const RecordingItem& item = items[index];
        const uint64_t trimStart = item.trimStartTime > 0 ? static_cast<uint64_t>(item.trimStartTime) : 0;
        const uint64_t trimEnd = item.trimEndTime > 0 ? static_cast<uint64_t>(item.trimEndTime) : 0;
        std::shared_ptr<RecordingSource> source;
        if (item.type == RecordingItem::TypeFile) {
            source = std::make_shared<RecordingFileSource>(RecordingFile::BuildPath(item.path, 0, 0).path, trimStart,
                                                           trimEnd, pool, static_cast<int>(id.number));
        } else {
            const uint64_t startTime = item.startTime > 0 ? static_cast<uint64_t>(item.startTime) : 0;
            source = std::make_shared<RecordingRtspSource>(item.path, item.options.protocol, item.options.proxyAddress,
                                                           item.options.proxyPort, item.options.channel, trimStart,
                                                           trimEnd, startTime);
        }
        // The handler holds only a weak pointer, as a strong one would keep the Concat alive
        // through a source that it owns itself.
        std::weak_ptr<Concat> weak = weak_from_this();
        source->SetReadyHandler(taskQueue->poster(), [weak] {
            if (auto self = weak.lock())
                self->OnSourceReady();
        });
        source->addLink(shared_from_this(), std::make_shared<ItemIndex>(index), true, true);
        sources[index] = source;
    }
}

void Concat::StartSources() {
    // With prefetch 2 and current 0, items 0 and 1 are started; once current is 1, item 2 follows.
    // started only grows, so no source is started twice.
    while (started < current + static_cast<unsigned>(prefetch) && started < items.size()) {
        auto source = sources[started];
        ++started;
        if (source)
            source->StartReading();
    }
}

// Looks for the first item that can supply the stream description and announces it with
// StreamReady. Unusable items are passed over for good; one that is not ready yet ends the search
// until OnSourceReady calls again. The description stays that of the item found here, also for
// later items.
void Concat::NextSource() {
    for (;;) {
        if (current >= items.size()) {
            Notify(Warning, "Concat - no valid recording found");
            return;
        }
        auto source = sources[current];
        if (source && !source->IsReady()) {
            nextSourcePending = true;
            return;
        }
        if (!source || !source->IsValid() || !source->GetSdp()) {
            Advance();
            continue;
        }
        sdp = std::make_shared<Sdp>(source->GetSdp()->GetText());
        notifyListeners(StreamReady, "", nullptr);
        return;
    }
}

// Any source may have turned ready (a prefetched one, or one released
// since): whatever waits checks the current one again, the stream
// description first.
void Concat::OnSourceReady() {
    auto self = shared_from_this();
    if (nextSourcePending) {
        nextSourcePending = false;
        NextSource();
    }
    if (readMorePending && !nextSourcePending) {
        readMorePending = false;
        ReadMore();
    }
}

void Concat::Advance() {
    if (current < sources.size()) {
        auto source = std::move(sources[current]); // released when this call unwinds
        if (source)
            source->Stop();
    }
    itemStarted = 0;
    channelState[0] = ChannelState{};
    channelState[1] = ChannelState{};
    // StartSources counts from current, so this has to come before it.
    ++current;
    aligned = false;
    keyframeBuffer.Reset();
    StartSources();
}

void Concat::SendEndMarker() {
    InterleavedMessageContainer marker;
    marker.info.last = true;
    marker.info.recordingDownload =
        std::make_shared<Metadata::RecordingDownload>(Metadata::RecordingDownload{-1, false, 0, 0});
    Send(marker);
}

void Concat::ReadMore() {
    auto self = shared_from_this();
    delivered = false;
    readMorePending = false; // this request takes the place of a waiting one
    while (current < items.size()) {
        auto source = sources[current]; // kept alive for the whole read
        if (source && (!source->IsReady() || !sdp)) {
            readMorePending = true;
            return;
        }
        if (source && source->IsValid()) {
            source->ReadMessages();
            return;
        }
        Advance();
    }
    // Sent once after the last item; AddItems clears the flag, so the marker can come again after
    // new items.
    if (!endSent) {
        endSent = true;
        SendEndMarker();
    }
}

void Concat::AddItems(const std::vector<RecordingItem>& newItems) {
    endSent = false;
    const size_t from = items.size();
    items.insert(items.end(), newItems.begin(), newItems.end());
    CreateSources(from);
    StartSources();
}

// delivered stays true from the first message a listener marked as handled until the next ReadMore
// clears it.
void Concat::Send(const InterleavedMessageContainer& container) {
    sendInterleavedMessage(container);
    if (container.info.handled && *container.info.handled)
        delivered = true;
}

// A medium starts an item at the file's start, unless the item goes on from
// the previous one: then its own clock goes on from where it stood at the end
// of the previous file, moved by as much as the recorder's start of this file
// differs from where the stretch's first medium was heading. The medium that
// does not open a file (audio after a key frame) thus keeps its place, and
// both media follow the recorder's clock from file to file.
uint64_t Concat::ItemStartTime(int media, uint32_t timestamp, uint64_t fileTime, uint32_t clockRate) {
    const StretchEnd& end = stretchEnd[media - 1];
    if (!continuing || !end.known || clockRate == 0)
        return fileTime;
    // The signed difference survives a wrap of the 32-bit timestamp: from 0xFFFFFF00 to 0x00000100
    // it is 512.
    const auto ticks = static_cast<int32_t>(timestamp - end.timestamp);
    if (ticks < 0)
        return fileTime; // not the same stream going on
    const uint64_t heading = end.time + static_cast<uint64_t>(ticks) * 1000000 / clockRate;
    // The first medium to get here sets the shift, the other reuses it. If video was heading for
    // 10000000 and the file starts at 10020000, shift is 20000, and audio heading for 10005000
    // starts at 10025000.
    if (!shiftKnown) {
        shiftKnown = true;
        shift = static_cast<int64_t>(fileTime - heading);
    }
    const int64_t moved = static_cast<int64_t>(heading) + shift;
    return moved > 0 ? static_cast<uint64_t>(moved) : 0;
}

void Concat::FlushBuffer() {
    if (!keyframeBuffer.IsStarted())
        return;
    auto messages = keyframeBuffer.GetMessages();
    keyframeBuffer.Reset();
    std::shared_ptr<InterleavedMessageContainer> lastVideo;
    for (const auto& message : messages)
        if (message->message && message->message->IsVideo())
            lastVideo = message;
    bool reached = false;
    for (const auto& message : messages) {
        // In this mode everything before the last picture takes on its timestamp and time:
        // pictures at 0, 3000 and 6000 all go out at 6000. A decoder gets the frames it needs
        // without their taking up playing time.
        if (trimMode == TrimCollapseToKeyFrame && lastVideo && !reached && message->message) {
            if (message->message->IsVideo() && message->message->GetTimestamp() >= lastVideo->message->GetTimestamp())
                reached = true;
            else {
                message->message->SetTimestamp(lastVideo->message->GetTimestamp());
                message->info.time = lastVideo->info.time;
            }
        }
        Send(*message);
    }
}

void Concat::onInterleavedMessage(const InterleavedMessageContainer& container,
                                  const std::shared_ptr<UserData>& userData) {
    auto self = shared_from_this();
    const auto* item = dynamic_cast<const ItemIndex*>(userData.get());
    if (!item || item->index != current || current >= items.size())
        return; // a source whose item already ended
    const auto& download = container.info.recordingDownload;
    if (!download) {
        Notify(Error, "Concat - message metadata not found. Invalid recording source implementation?");
        return;
    }
    const auto& message = container.message;
    // A container without a message is a marker. With moreData the item goes on and the marker is
    // passed along; without it the item is over.
    if (!message) {
        if (!container.info.last)
            return;
        if (download->moreData) {
            Send(container);
            return;
        }
        FlushBuffer();
        Advance();
        // A consumer that was given something asks for more itself; when nothing got through,
        // nobody would ask, so reading goes on here.
        if (!(waitForConsumer && delivered))
            ReadMore();
        return;
    }
    if (!sdp || !message->IsRtp() ||
        (message->GetMediaType() != MediaTypeVideo && message->GetMediaType() != MediaTypeAudio) ||
        !sdp->HasChannel(static_cast<int>(message->GetMediaType())))
        return;

    const RecordingItem& currentItem = items[current];
    if (itemStarted == 0) {
        // The item goes on from the last one only if the recorder names that file as its
        // predecessor and neither side of the seam is trimmed. Otherwise a new segment begins and
        // the old end times are forgotten.
        const bool continues = download->previousFileStartTime != 0 &&
                               download->previousFileStartTime == lastFileStartTime && currentItem.trimStartTime == 0 &&
                               lastTrimEnd == 0;
        if (!continues) {
            ++segmentCounter;
            stretchEnd[0] = StretchEnd{};
            stretchEnd[1] = StretchEnd{};
        }
        continuing = continues;
        shiftKnown = false;
        itemStarted = 1;
        lastFileStartTime = download->fileStartTime;
        lastTrimEnd = currentItem.trimEndTime > 0 ? static_cast<uint64_t>(currentItem.trimEndTime) : 0;
    }

    const int media = static_cast<int>(message->GetMediaType());
    ChannelState& state = channelState[media - 1];
    // Steps are added with their sign, so a timestamp wrap and a picture sent out of display order
    // are both followed: 9000 ticks and a step of -3000 give 6000.
    if (state.lastTimestamp != 0)
        state.ticks += static_cast<uint64_t>(
            static_cast<int64_t>(static_cast<int32_t>(message->GetTimestamp() - state.lastTimestamp)));
    state.lastTimestamp = message->GetTimestamp();
    const uint32_t clockRate = sdp->GetSampleInfo(media).clockRate;
    // Microseconds since the medium's first message: 45000 ticks at 90000 Hz are 500000.
    const uint64_t elapsed = clockRate ? state.ticks * 1000000 / clockRate : 0;

    auto source = sources[current];
    const uint64_t startOffset = source ? source->GetStartOffset() : 0;
    const uint64_t trimStart = currentItem.trimStartTime > 0 ? static_cast<uint64_t>(currentItem.trimStartTime) : 0;
    // A clone: the source's message may point into a buffer that moves on.
    auto copy = std::make_shared<InterleavedMessageContainer>(InterleavedMessageContainer::clone(container));
    // The source begins startOffset ahead of the trim point. With a trim start of 10000000 and an
    // offset of 2000000, the first message lies 8000000 into the file.
    if (!state.started) {
        state.started = true;
        state.base = ItemStartTime(media, message->GetTimestamp(), download->fileStartTime + (trimStart - startOffset),
                                   clockRate);
    }
    uint64_t time = state.base + elapsed;
    StretchEnd& end = stretchEnd[media - 1];
    if (continuing && end.known && time < end.time)
        time = end.time; // never back within a stretch
    end = StretchEnd{true, time, message->GetTimestamp()};
    copy->info.time = time;
    copy->info.recordingDownload->segmentIndex = static_cast<int>(segmentCounter);
    copy->info.last = false;

    // Handles the lead-in before the trim point. Video up to startOffset is kept from a key frame
    // on, or dropped with TrimAfterKeyFrame; the first video message past it ends the lead-in, and
    // with TrimAfterKeyFrame that has to be a key frame.
    if (!aligned && startOffset != 0) {
        const bool hasVideo = sdp->HasChannel(MediaTypeVideo);
        if (message->IsVideo()) {
            if (!keyframeBuffer.IsStarted() && !message->IsKeyFrame() && trimMode != TrimAfterKeyFrame)
                return;
            if (trimMode == TrimAfterKeyFrame && !message->IsKeyFrame())
                return;
            if (elapsed <= startOffset) {
                if (trimMode != TrimAfterKeyFrame)
                    keyframeBuffer.AddMessage(copy);
                return;
            }
            // A key frame needs nothing before it, so the kept messages can go.
            if (message->IsKeyFrame())
                keyframeBuffer.Reset();
            aligned = true;
        } else {
            if (!keyframeBuffer.IsStarted() && hasVideo && trimMode != TrimAfterKeyFrame)
                return;
            if (elapsed <= startOffset) {
                if (hasVideo && trimMode == TrimFromKeyFrame)
                    keyframeBuffer.AddMessage(copy);
                return;
            }
            // Past the trim point audio still waits for video to align; only a stream without
            // video may align on audio.
            if (hasVideo)
                return;
            aligned = true;
        }
    }
    const uint64_t endOffset = source ? source->GetEndOffset() : 0;
    // Each medium is cut by its own clock; the item itself ends with the source's marker, not
    // here.
    if (endOffset != 0 && elapsed > endOffset)
        return;
    FlushBuffer();
    Send(*copy);
}
