#pragma once

#include "communication/communicatorBase.h"
#include "rtp/keyframeBuffer.h"

#include <atomic>
#include <cstdint>

// Fan-out stage of a live stream: passes every message on to all links,
// drops video until the stream's first key frame, and replays the current
// group of pictures to each newly linked consumer, its timestamps squeezed
// so that the replay ends at the live edge.
class RtpBuffer : public CommunicatorBase {
public:
    // A camera with a very long GOP must not exhaust memory.
    static constexpr size_t kMaxBufferedBytes = 32 * 1024 * 1024;

    explicit RtpBuffer(size_t maxBufferedBytes = kMaxBufferedBytes);
    ~RtpBuffer() override;

    const KeyframeBuffer& getBuffer() const { return buffer; }
    // Steady-clock microseconds when the last message arrived; 0 before.
    int64_t getLastArrivalUs() const { return lastArrivalUs.load(std::memory_order_relaxed); }
    // The same for the last video RTP packet: only its video shows that a
    // camera sends pictures (its audio and RTCP may go on without them).
    int64_t getLastVideoArrivalUs() const { return lastVideoArrivalUs.load(std::memory_order_relaxed); }

protected:
    void doAddLink(const std::shared_ptr<CommunicatorBase>& target, const std::shared_ptr<UserData>& userData,
                   bool dataEnabled, bool messagesEnabled) override;
    void onInterleavedMessage(const InterleavedMessageContainer& message,
                              const std::shared_ptr<UserData>& userData) override;

private:
    KeyframeBuffer buffer;
    // Video flows from the first key frame on, even while the buffer waits
    // for a later one after an overflow.
    bool videoStarted = false;
    // Read by switchers, which may run on another loop thread.
    std::atomic<int64_t> lastArrivalUs{0};
    std::atomic<int64_t> lastVideoArrivalUs{0};
};
