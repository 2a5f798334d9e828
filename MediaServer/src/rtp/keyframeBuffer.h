#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class InterleavedMessageContainer;

// The RTP messages of a stream since its last video key frame, with
// per-channel frame counters and timestamps, and the last sender report of
// each channel, so that a late consumer can start at a key frame. Index 0
// of each pair is video, 1 audio.
class KeyframeBuffer {
public:
    // maxBytes > 0 caps the frame bytes held: beyond it the buffer empties
    // and waits for the next key frame.
    explicit KeyframeBuffer(bool waitForKeyframe, size_t maxBytes = 0);
    ~KeyframeBuffer();

    KeyframeBuffer(const KeyframeBuffer&) = delete;
    KeyframeBuffer& operator=(const KeyframeBuffer&) = delete;

    // Keeps the shared pointer: hand it a container of its own (a clone, or
    // the container of an immutable message); a container's own timestamp
    // counts in place of its message's.
    void AddMessage(const std::shared_ptr<InterleavedMessageContainer>& message);
    // Stored sender reports (video, then audio), then the buffered messages.
    std::vector<std::shared_ptr<InterleavedMessageContainer>> GetMessages() const;
    // Rebuilds each stored sender report at the channel's base timestamp.
    void UpdateSenderReports(uint8_t videoChannel, uint8_t audioChannel, uint32_t videoClockRate,
                             uint32_t audioClockRate);
    bool IsStarted() const { return started; }
    uint32_t GetFrameCount(int channelIndex) const { return frameCount[channelIndex & 1]; }
    uint32_t GetFrameEndCount(int channelIndex) const { return frameEndCount[channelIndex & 1]; }
    uint32_t GetBaseTimestamp(int channelIndex) const { return baseTimestamp[channelIndex & 1]; }
    size_t GetBufferedBytes() const { return bufferedBytes; }
    void Clear();
    void Reset();

private:
    void Append(const std::shared_ptr<InterleavedMessageContainer>& message);

    std::vector<std::shared_ptr<InterleavedMessageContainer>> messages;
    bool started;
    uint32_t frameCount[2] = {0, 0};
    uint32_t frameEndCount[2] = {0, 0};
    uint32_t lastTimestamp[2] = {0, 0};
    uint32_t baseTimestamp[2] = {0, 0};
    std::shared_ptr<InterleavedMessageContainer> senderReports[2];
    size_t maxBytes;
    size_t bufferedBytes = 0;
};
