#pragma once

#include "aliases/playbackSpeed.h"
#include "communication/messageContainer.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

class CommunicatorBase;
class Timer;

// The played stream as its client sees it: own sequence numbers, SSRC and
// interleaved channel per medium, a sender report ahead of each channel's
// first packet and, when paced, every packet sent at the wall-clock time its
// timestamp calls for.
class OutputStream {
public:
    // Pacing below this (zero, negative, not a number) is raised to it.
    static constexpr double kMinimumSpeed = 0.1;

    struct StreamMsg {
        uint64_t due = 0; // µs, wall clock
        InterleavedMessageContainer message;
    };
    struct Channel {
        uint32_t clockRate = 0; // 0 = no such channel
        uint8_t channel = 0;
        uint16_t sequence = 0;
        uint32_t ssrc = 0;
        uint64_t firstWallTime = 0;
        uint64_t firstTimestamp = 0;
        uint64_t lastTimestamp = 0;
        // The latest timestamp pushed; B-frames come after it with earlier ones.
        uint64_t maxTimestamp = 0;
        bool lastFrameEnded = true;
        uint64_t frameCount = 0;
        uint64_t lastAccessUnits = 0;
        std::deque<StreamMsg> queue;
    };

    // Sends through the owner's links; the owner owns the stream.
    OutputStream(std::weak_ptr<CommunicatorBase> owner, PlaybackSpeed pacing, uint32_t videoClockRate,
                 uint32_t audioClockRate, uint8_t videoChannel, uint8_t audioChannel);
    ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    void Push(const InterleavedMessageContainer& container, uint64_t timestamp);
    void SetNeedMoreData(std::function<void()> callback) { needMoreData = std::move(callback); }
    // Seconds of media handed over on the channel (0 video, 1 audio).
    float GetMediaDuration(int channel) const;
    const Channel& GetChannel(int index) const { return channels[index & 1]; }
    // Queued video packets that end a frame: frames not yet sent.
    size_t QueuedVideoFrames() const;

private:
    void StartTimer();
    void SendDue();
    void Send(const InterleavedMessageContainer& container);

    std::weak_ptr<CommunicatorBase> owner;
    PlaybackSpeed pacing;
    std::function<void()> needMoreData;
    Channel channels[2];
    uint8_t videoChannel;
    uint8_t audioChannel;
    std::unique_ptr<Timer> timer;
    std::unique_ptr<Timer> firstTick;
    bool drainNotified = false;
    std::unique_ptr<InterleavedMessageContainer> endMessage;
};
