#pragma once

#include "communication/messageContainer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class RtspSessionInfo;
class SwitcherOwner;

// The switcher's output stream: whatever source a message comes from, the
// clients see one SSRC and one unbroken sequence per track, timestamps
// that do not run backwards and keep video in step with audio, and sender
// reports that tie the RTP clock to the wall clock. Rewrites copies; the
// sources' messages are shared with their other consumers. Loop thread only.
class SwitcherOutputRewriter {
public:
    // How far (90 kHz ticks) a video frame of the same source may lie
    // before the latest one sent and keep its place: one second.
    static constexpr uint32_t maxVideoReorderTicks = 90000;
    // Frames a cut waits at most for the B-frames of the group it ends.
    static constexpr uint32_t maxFramesBeforeCut = 8;

    // output: the output description (its payload types, clock rates and
    // channels); owner: hands each finished message to every client.
    SwitcherOutputRewriter(std::shared_ptr<RtspSessionInfo> output, SwitcherOwner& owner);

    // Rewrites one message and sends it; the output description must be
    // there. Non-RTP messages are ignored.
    void sendOutputMessage(const InterleavedMessageContainer& message, const std::string& sourceName);
    // The cached sender reports, for a client that has just linked.
    void sendCachedReports() const;
    // While the output pauses (neither track has sent for a second), a
    // sender report of each track goes out once a second, so that a
    // player's session outlasts the pause. Each is made afresh: a report
    // tells the wall-clock time it is sent at, its RTP time carried on from
    // the track's last report at the track's clock.
    void keepClientsAlive();

    // The clocks it reads, in microseconds: steady and wall clock. A test
    // drives them; unset, they are the switcher's own.
    using Clock = std::function<int64_t()>;
    void setClocks(Clock steady, Clock wall) {
        steadyClock = std::move(steady);
        wallClock = std::move(wall);
    }

    // Wall-clock (steady) microseconds of the first key frame accepted; 0
    // while the output has not started.
    int64_t getStartTimeUs() const { return startTimeUs; }
    void setStartTimeUs(int64_t timeUs) { startTimeUs = timeUs; }
    int64_t getElapsedTimeUs() const;

    // The output's last video frame is complete: a pending video may cut in.
    bool isVideoFrameEnded() const { return trackStates[0].frameEnded; }
    // The active video's stream ended within a frame: nothing more of that
    // frame will come.
    void endVideoFrame() { trackStates[0].frameEnded = true; }
    // Steady microseconds when a track (0 video, 1 audio) last sent; 0 before.
    int64_t getLastSendTimeUs(int track) const { return trackStates[track & 1].lastSendTimeUs; }

    // What a track has sent, read-only: its last source and output
    // timestamp, its SSRC (0 before the first message) and the next
    // sequence number.
    const std::string& getSourceName(int track) const { return trackStates[track & 1].sourceName; }
    uint32_t getLastTimestamp(int track) const { return trackStates[track & 1].lastTimestamp; }
    uint32_t getSsrc(int track) const { return trackStates[track & 1].ssrc; }
    uint32_t getNextSequenceNumber(int track) const { return trackStates[track & 1].sequenceNumber; }

private:
    // Output rewriting state of one track (0 video, 1 audio).
    struct TrackOutputState {
        std::string sourceName;
        uint32_t firstTimestamp = 0;
        uint32_t offset = 0;
        uint32_t targetOffset = 0;
        uint32_t lastTimestamp = 0;
        // The latest output timestamp; video sent with B-frames goes back
        // from it within a group of pictures.
        uint32_t maxTimestamp = 0;
        uint32_t sequenceNumber = 0;
        uint32_t payloadType = 0;
        uint32_t ssrc = 0;
        bool senderReportDue = false;
        InterleavedMessageContainer senderReport;
        // The last report's RTP time and the instant it tells (steady clock).
        uint32_t senderReportRtpTime = 0;
        int64_t senderReportSteadyUs = 0;
        uint8_t rtpChannel = 0;
        int64_t lastSendTimeUs = 0;
        bool frameEnded = true;
        bool delayPlausible = false;
        int64_t arrivalDelayUs = 0;
        int64_t sendTimeUs = 0;
        uint32_t sourceChangeTime = 0;
        // The source of the last cut (video): a new one continues the
        // output one frame interval after its last frame.
        std::string cutSourceName;
        uint32_t frameInterval = 3600;
        // The current video source has sent a frame before the latest one.
        bool sourceReorders = false;
        // The current video source is a recording, paced by its own times:
        // the offset that puts its frames at the output's clock, from the
        // frame that came least late for its time.
        bool paced = false;
        uint32_t pacedOffset = 0;
        uint32_t framesSinceRunComplete = 0;
        uint32_t recentIntervals[8] = {};
        uint32_t recentIntervalIndex = 0;
    };

    // Every clock reading of the rewriter goes through these: they hide the
    // free functions of the same names.
    int64_t steadyUs() const;
    uint32_t nowSeconds() const;
    int64_t currentTimeUs() const;

    uint32_t rewriteTimestamp(const InterleavedMessageContainer& message, const std::string& sourceName);
    // rtpTimestamp, ntpTimeUs (wall clock) and steadyTimeUs tell one instant.
    void sendSenderReport(int track, uint32_t rtpTimestamp, int64_t ntpTimeUs, int64_t steadyTimeUs, uint8_t channel,
                          uint32_t ssrc);

    std::shared_ptr<RtspSessionInfo> output;
    SwitcherOwner& owner;
    int64_t startTimeUs = 0;
    TrackOutputState trackStates[2];
    uint32_t lastSenderReportTime = 0;
    int64_t lastKeepAliveUs = 0;
    Clock steadyClock;
    Clock wallClock;
};
