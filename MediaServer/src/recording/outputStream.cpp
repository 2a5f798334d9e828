/*
 * Rewrites the RTP header fields of played packets and passes them to the owner, at once or, when
 * pacing is in real time, through one queue per medium. Push renumbers a copy and works out when
 * it is due; a repeating timer then calls SendDue, which sends what has come due. When the queue
 * of a medium in use runs empty, SendDue asks for more data once, and the next Push arms that
 * request again. A container without a message marks the end and waits until both queues are
 * empty.
 */
#include "recording/outputStream.h"

#include "communication/communicatorBase.h"
#include "rtp/interleavedMessage.h"
#include "utils/timeUtils.h"
#include "utils/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr uint64_t kTimestampModulo = 4294967295ull;

} // namespace

OutputStream::OutputStream(std::weak_ptr<CommunicatorBase> owner, PlaybackSpeed pacing, uint32_t videoClockRate,
                           uint32_t audioClockRate, uint8_t videoChannel, uint8_t audioChannel)
    : owner(std::move(owner)), pacing(pacing), videoChannel(videoChannel), audioChannel(audioChannel) {
    if (!(this->pacing.speed >= kMinimumSpeed)) // also catches NaN
        this->pacing.speed = kMinimumSpeed;
    channels[MediaIndexVideo].clockRate = videoClockRate;
    channels[MediaIndexVideo].channel = videoChannel;
    channels[MediaIndexAudio].clockRate = audioClockRate;
    channels[MediaIndexAudio].channel = audioChannel;
    for (auto& channel : channels) {
        // Numbering starts between 0 and 4999, so at least 60537 packets go out before the 16-bit
        // number wraps.
        channel.sequence = static_cast<uint16_t>(rand() % 5000);
        channel.ssrc = static_cast<uint32_t>(rand());
    }
}

OutputStream::~OutputStream() = default;

void OutputStream::Send(const InterleavedMessageContainer& container) {
    if (auto locked = owner.lock())
        locked->sendInterleavedMessage(container);
}

void OutputStream::Push(const InterleavedMessageContainer& container, uint64_t timestamp) {
    InterleavedMessageContainer copy = InterleavedMessageContainer::clone(container);
    const auto& message = copy.message;
    Channel* channel = nullptr;
    if (message && message->IsRtp() && (message->IsVideo() || message->IsAudio())) {
        channel = &channels[message->IsVideo() ? 0 : 1];
        message->SetSequenceNumber(channel->sequence++);
        message->SetSsrc(channel->ssrc);
        message->SetTimestamp(static_cast<uint32_t>(timestamp % kTimestampModulo));
        message->SetChannel(channel->channel);
        channel->lastFrameEnded = message->IsFrameEnd();
        if (message->IsFrameEnd())
            ++channel->frameCount;
        channel->lastAccessUnits = message->IsAudio() ? message->GetAccessUnits().size() : 0;
        // Pairs a wall-clock time with a media timestamp; the due times below are counted from
        // this pair. The sender report skips the queue, so it leaves before the packet it
        // describes, on the channel number after the medium's own.
        if (channel->firstWallTime == 0 || channel->firstTimestamp == 0) {
            channel->firstWallTime = static_cast<uint64_t>(currentTimeUs());
            channel->firstTimestamp = timestamp;
            MessageInfo info;
            info.time = copy.info.time;
            info.recordingDownload = copy.info.recordingDownload;
            Send(InterleavedMessageContainer(InterleavedMessage::CreateSenderReport(
                                                 static_cast<uint8_t>(channel->channel + 1), channel->ssrc,
                                                 copy.info.time, message->GetTimestamp(), videoChannel, audioChannel),
                                             info));
        }
        channel->lastTimestamp = timestamp;
        channel->maxTimestamp = std::max(channel->maxTimestamp, timestamp);
    }
    if (!pacing.realtime) {
        Send(copy);
        return;
    }
    drainNotified = false;
    if (!message) {
        endMessage = std::make_unique<InterleavedMessageContainer>(copy);
    } else if (channel && channel->clockRate) {
        // Ticks become microseconds, then shrink or stretch with the speed: 45000 ticks at 90000
        // Hz are 500000 µs, due 250000 µs after the first packet at speed 2.
        const uint64_t position = (timestamp - channel->firstTimestamp) * 1000000 / channel->clockRate;
        const uint64_t due =
            channel->firstWallTime + static_cast<uint64_t>(static_cast<double>(position) / pacing.speed);
        if (copy.info.handled)
            *copy.info.handled = true;
        channel->queue.push_back({due, copy});
    }
    if (!timer)
        StartTimer();
}

void OutputStream::StartTimer() {
    // About one tick per 1024 audio samples: 48000 >> 10 is 46 ticks a second, a period of 21739
    // µs. Without audio the floor of 30 gives 33333 µs.
    const uint32_t rate = std::max<uint32_t>(30, channels[MediaIndexAudio].clockRate >> 10);
    const timeval period{0, static_cast<suseconds_t>(1000000 / rate)};
    timer = std::make_unique<Timer>(
        period, EV_PERSIST, [this](const std::shared_ptr<UserData>&) { SendDue(); }, nullptr);
    firstTick = std::make_unique<Timer>([this](const std::shared_ptr<UserData>&) { SendDue(); }, nullptr);
}

void OutputStream::SendDue() {
    auto locked = owner.lock(); // the owner (and so this stream) lives through the call
    if (!locked)
        return;
    const uint64_t now = static_cast<uint64_t>(currentTimeUs());
    for (auto& channel : channels) {
        while (!channel.queue.empty() && channel.queue.front().due <= now) {
            // Taken off the queue before it is sent, so the queue is in order should the send lead
            // back to Push.
            InterleavedMessageContainer message = std::move(channel.queue.front().message);
            channel.queue.pop_front();
            Send(message);
        }
    }
    if (endMessage) {
        if (channels[MediaIndexVideo].queue.empty() && channels[MediaIndexAudio].queue.empty()) {
            auto end = std::move(endMessage);
            Send(*end);
        }
        return;
    }
    if (drainNotified)
        return;
    for (const auto& channel : channels) {
        if (channel.clockRate && channel.queue.empty()) {
            // Set before the callback: a Push made inside it clears the flag, and setting it
            // afterwards would undo that and block the next request.
            drainNotified = true;
            if (needMoreData)
                needMoreData();
            return;
        }
    }
}

float OutputStream::GetMediaDuration(int index) const {
    const Channel& channel = channels[index & 1];
    if (channel.clockRate == 0)
        return 0;
    uint64_t ticks = channel.maxTimestamp - channel.firstTimestamp;
    // A timestamp marks where a packet starts, so the audio of the last packet is added at 1024
    // samples per access unit: 47104 ticks plus one unit are 48128, or about 1.003 s at 48000 Hz.
    if (index == MediaIndexAudio)
        ticks += channel.lastAccessUnits * 1024;
    return static_cast<float>(ticks) / static_cast<float>(channel.clockRate);
}

size_t OutputStream::QueuedVideoFrames() const {
    size_t count = 0;
    for (const auto& queued : channels[MediaIndexVideo].queue)
        if (queued.message.message && queued.message.message->IsFrameEnd())
            ++count;
    return count;
}
