#include "switcher/switcherOutputRewriter.h"

#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "switcher/switcherClock.h"
#include "switcher/switcherOwner.h"
#include "utils/logger.h"
#include "utils/timeUtils.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>

using switcherClock::oneSecondUs;
using switcherClock::ticksOf;
using switcherClock::wrap32;

SwitcherOutputRewriter::SwitcherOutputRewriter(std::shared_ptr<RtspSessionInfo> output, SwitcherOwner& owner)
    : output(std::move(output)), owner(owner) {
    for (auto& state : trackStates)
        state.sequenceNumber = static_cast<uint32_t>(rand() % 5000);
}

int64_t SwitcherOutputRewriter::steadyUs() const {
    return steadyClock ? steadyClock() : switcherClock::steadyUs();
}

uint32_t SwitcherOutputRewriter::nowSeconds() const {
    return steadyClock ? static_cast<uint32_t>(steadyClock() / oneSecondUs) : switcherClock::nowSeconds();
}

int64_t SwitcherOutputRewriter::currentTimeUs() const {
    return wallClock ? wallClock() : ::currentTimeUs();
}

void SwitcherOutputRewriter::sendCachedReports() const {
    for (const auto& state : trackStates) {
        if (state.senderReport.message)
            owner.sendToClients(state.senderReport);
    }
}

void SwitcherOutputRewriter::keepClientsAlive() {
    constexpr int64_t periodUs = 1000000;
    const int64_t now = steadyUs();
    // Every report of this round tells this one instant on both clocks.
    const int64_t wallNow = currentTimeUs();
    const int64_t last =
        std::max(std::max(trackStates[0].lastSendTimeUs, trackStates[1].lastSendTimeUs), lastKeepAliveUs);
    if (trackStates[0].lastSendTimeUs == 0 || now - last < periodUs)
        return;
    lastKeepAliveUs = now;
    if (!output || !output->GetSdp())
        return;
    const auto& sdp = output->GetSdp();
    for (int track = 0; track < 2; ++track) {
        const TrackOutputState& state = trackStates[track];
        if (!state.senderReport.message)
            continue;
        const uint32_t clock = sdp->GetSampleInfo(track == 0 ? MediaTypeVideo : MediaTypeAudio).clockRate;
        const uint32_t rtpTime = wrap32(static_cast<int64_t>(state.senderReportRtpTime) +
                                        ticksOf(clock, now - state.senderReportSteadyUs));
        sendSenderReport(track, rtpTime, wallNow, now, state.rtpChannel, state.ssrc);
    }
}

int64_t SwitcherOutputRewriter::getElapsedTimeUs() const {
    return steadyUs() - startTimeUs;
}

void SwitcherOutputRewriter::sendOutputMessage(const InterleavedMessageContainer& message,
                                               const std::string& sourceName) {
    if (!message.message || !message.message->IsRtp() || !output || !output->GetSdp())
        return;
    InterleavedMessageContainer copy = InterleavedMessageContainer::clone(message);
    InterleavedMessage& rtp = *copy.message;
    const int track = rtp.GetChannelIndex();
    TrackOutputState& state = trackStates[track];
    const auto& sdp = output->GetSdp();
    const int channel = track == 0 ? MediaTypeVideo : MediaTypeAudio;

    if (state.payloadType == 0) {
        const std::string& text = sdp->GetPayloadType(channel);
        if (!text.empty() && text.size() <= 3 && std::all_of(text.begin(), text.end(), ::isdigit))
            state.payloadType = static_cast<uint32_t>(std::stoul(text));
    }
    if (state.ssrc == 0)
        state.ssrc = rtp.GetSsrc();
    const uint32_t timestamp = rewriteTimestamp(copy, sourceName);
    rtp.SetTimestamp(timestamp);
    rtp.SetSequenceNumber(static_cast<uint16_t>(state.sequenceNumber & 0xFFFF));
    ++state.sequenceNumber;
    rtp.SetPayloadType(state.payloadType);
    rtp.SetSsrc(state.ssrc);

    if (state.firstTimestamp == 0)
        state.firstTimestamp = timestamp;
    // A track's report goes before its packet: a player that times the
    // first packets on their own and later ones by the reports would
    // otherwise see the audio step back when the first report comes.
    const uint32_t now = nowSeconds();
    if (now - lastSenderReportTime > 4) {
        lastSenderReportTime = now;
        trackStates[0].senderReportDue = trackStates[1].senderReportDue = true;
    }
    if (state.senderReportDue) {
        state.senderReportDue = false;
        const uint32_t clock = sdp->GetSampleInfo(channel).clockRate;
        const int64_t steadyNow = steadyUs();
        const int64_t wallNow = currentTimeUs();
        const uint32_t rtpTime = wrap32(static_cast<int64_t>(state.firstTimestamp) +
                                        ticksOf(clock, steadyNow - startTimeUs) + (track ? 1024 : 0));
        sendSenderReport(track, rtpTime, wallNow, steadyNow, rtp.GetChannel(), state.ssrc);
    }

    // Finished: players that hold it back share this one copy.
    copy.immutable = true;
    owner.sendToClients(copy);
    if (track == 0 && state.lastTimestamp != 0 && timestamp != state.lastTimestamp) {
        // With B-frames the steps between frames in sending order are
        // several intervals, forwards and back: the smallest recent one is
        // the frame interval.
        const auto step = static_cast<int32_t>(timestamp - state.lastTimestamp);
        const uint32_t interval = static_cast<uint32_t>(step < 0 ? -static_cast<int64_t>(step) : step);
        if (interval > 100 && interval <= 9000) {
            state.recentIntervals[state.recentIntervalIndex++ % std::size(state.recentIntervals)] = interval;
            uint32_t smallest = interval;
            for (uint32_t recent : state.recentIntervals) {
                if (recent != 0)
                    smallest = std::min(smallest, recent);
            }
            state.frameInterval = smallest;
        }
    }
    // A cut may follow a frame only when every frame before the latest one
    // shown has been sent: with B-frames, that is after the last B-frame of
    // a group, which lies one frame before the latest. Cut earlier, the
    // player would wait for frames that never come.
    bool runComplete = true;
    if (track == 0 && state.maxTimestamp != 0) {
        const auto behind = static_cast<int32_t>(state.maxTimestamp - timestamp);
        if (behind > 0)
            state.sourceReorders = true;
        if (state.sourceReorders)
            runComplete = behind > 0 && static_cast<uint32_t>(behind) <= state.frameInterval + state.frameInterval / 2;
        // Times that never fill in (a source that stamps oddly) must not
        // hold a cut back for long.
        if (rtp.IsFrameEnd())
            state.framesSinceRunComplete = runComplete ? 0 : state.framesSinceRunComplete + 1;
        if (state.framesSinceRunComplete > maxFramesBeforeCut)
            runComplete = true;
    }
    if (state.maxTimestamp == 0 || static_cast<int32_t>(timestamp - state.maxTimestamp) > 0)
        state.maxTimestamp = timestamp;
    state.lastTimestamp = timestamp;
    state.lastSendTimeUs = steadyUs();
    state.frameEnded = rtp.IsFrameEnd() && runComplete;
}

uint32_t SwitcherOutputRewriter::rewriteTimestamp(const InterleavedMessageContainer& message,
                                                  const std::string& sourceName) {
    const InterleavedMessage& rtp = *message.message;
    const int track = rtp.GetChannelIndex();
    TrackOutputState& state = trackStates[track];
    TrackOutputState& audio = trackStates[1];
    TrackOutputState& video = trackStates[0];
    const bool changed = state.sourceName != sourceName;
    // Arrival delays compare with the wall-clock times the sources stamp;
    // spans between two moments of this switcher use the steady clock.
    const int64_t wallNow = currentTimeUs();
    const int64_t now = steadyUs();
    // The first packet of another video source; `changed` alone also comes
    // when the video is aligned with the audio again.
    bool cut = false;
    const uint32_t videoClock = output->GetSdp() ? output->GetSdp()->GetSampleInfo(MediaTypeVideo).clockRate : 0;

    // A recording is played at the pace of its own times: the frame that
    // comes least late for its time tells where that pace puts it; frames
    // later than that were held up on the way (a loop held up), not behind.
    if (track == 0 && state.paced && sourceName == state.cutSourceName && !changed) {
        const uint32_t onClock =
            wrap32(static_cast<int64_t>(state.firstTimestamp) + ticksOf(videoClock, getElapsedTimeUs())) -
            rtp.GetTimestamp();
        if (static_cast<int32_t>(onClock - state.pacedOffset) < 0)
            state.pacedOffset = onClock;
    }

    if (changed) {
        if (track == 0) {
            int64_t adjustUs = 0;
            const int64_t delay = wallNow - static_cast<int64_t>(message.info.time);
            if (audio.delayPlausible && delay >= -oneSecondUs && delay <= oneSecondUs)
                adjustUs = audio.arrivalDelayUs - delay - (now - audio.sendTimeUs);
            uint32_t target =
                wrap32(static_cast<int64_t>(state.firstTimestamp) + ticksOf(videoClock, adjustUs + getElapsedTimeUs()));
            // A recording is aligned again where its pace puts it.
            if (state.paced && sourceName == state.cutSourceName)
                target = rtp.GetTimestamp() + state.pacedOffset;
            state.targetOffset = target - rtp.GetTimestamp();
            // At a cut to another source, a target before or within reach
            // of the last frame is moved to one frame interval after it:
            // earlier it would give a run of frames a tick apart, later a
            // gap. The last frame is the latest one shown, which with
            // B-frames is not the last one sent and lies ahead of the
            // arrival times by the frames held for reordering.
            if (state.maxTimestamp != 0 && sourceName != state.cutSourceName) {
                const uint32_t continuous = state.maxTimestamp + state.frameInterval;
                const auto miss = static_cast<int32_t>(target - continuous);
                if (miss < 18001) {
                    state.targetOffset = continuous - rtp.GetTimestamp();
                    state.offset = state.targetOffset;
                } else {
                    LOG_DEBUG("Switcher - video cut comes " + std::to_string(miss) +
                              " ticks after the last frame: a gap to meet the audio");
                }
            }
            if (sourceName != state.cutSourceName) {
                // The new source's first packet (often not flagged as a new
                // frame: parameter sets went before with its timestamp)
                // already carries its offset.
                cut = true;
                state.offset = state.targetOffset;
                state.sourceReorders = false;
                state.paced = message.info.recordingDownload != nullptr;
                state.pacedOffset = target - rtp.GetTimestamp();
            }
            state.cutSourceName = sourceName;
        }
        state.sourceChangeTime = nowSeconds();
        state.sourceName = sourceName;
    }

    // The offset moves only where a frame begins: the packets of one frame
    // keep one timestamp.
    // A far target ahead is jumped to (a gap); one behind is approached in
    // steps, since going back would show frames out of order. The jump skips
    // a B-frame (one that keeps its place before the latest frame sent):
    // moved ahead alone, it would be shown after frames it lies before.
    if (track == 0 && state.offset != state.targetOffset && rtp.IsNewFrame()) {
        const int64_t diff = static_cast<int32_t>(state.targetOffset - state.offset);
        const auto ahead = static_cast<int32_t>(rtp.GetTimestamp() + state.offset - state.maxTimestamp);
        const bool bFrame = state.maxTimestamp != 0 && ahead < 0 && ahead > -static_cast<int32_t>(maxVideoReorderTicks);
        if (diff >= 18001) {
            if (!bFrame) {
                LOG_DEBUG("Switcher - video jumps " + std::to_string(diff) + " ticks ahead to meet the audio");
                state.offset = state.targetOffset;
            }
        } else
            state.offset += static_cast<uint32_t>(std::clamp<int64_t>(diff, -100, 100));
    }

    uint32_t out = rtp.GetTimestamp() + state.offset;
    // Video of one source may step back within a group of pictures
    // (B-frames are sent before the frames they lie between); anything else
    // that would go back, and any frame at a cut, is held at the front.
    const auto behind = static_cast<int32_t>(out - state.maxTimestamp);
    const bool reordered = track == 0 && !cut && behind > -static_cast<int32_t>(maxVideoReorderTicks);
    if (state.maxTimestamp != 0 && behind < 0 && !reordered)
        out = state.maxTimestamp + (rtp.IsNewFrame() ? 1 : 0);

    if (track == 1) {
        if (changed || nowSeconds() - video.sourceChangeTime > 4)
            video.sourceName.clear();
        const int64_t delay = wallNow - static_cast<int64_t>(message.info.time);
        state.delayPlausible = delay >= -oneSecondUs && delay <= oneSecondUs;
        state.arrivalDelayUs = delay;
        state.sendTimeUs = now;
    }
    return out;
}

void SwitcherOutputRewriter::sendSenderReport(int track, uint32_t rtpTimestamp, int64_t ntpTimeUs, int64_t steadyTimeUs,
                                              uint8_t channel, uint32_t ssrc) {
    MessageInfo info;
    info.binary = true;
    info.time = static_cast<uint64_t>(ntpTimeUs);
    TrackOutputState& state = trackStates[track & 1];
    state.senderReportRtpTime = rtpTimestamp;
    state.senderReportSteadyUs = steadyTimeUs;
    state.rtpChannel = channel;
    state.senderReport =
        InterleavedMessageContainer(InterleavedMessage::CreateSenderReport(
                                        static_cast<uint8_t>(channel + 1), ssrc, static_cast<uint64_t>(ntpTimeUs),
                                        rtpTimestamp, output->GetVideoChannel(), output->GetAudioChannel()),
                                    info);
    owner.sendToClients(state.senderReport);
}
