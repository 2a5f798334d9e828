#pragma once

#include "communication/communicatorBase.h"

#include <cstdint>
#include <memory>

// Keeps the newest RTCP sender report of each medium a live stream's source
// sent, and the time stamped on its first RTP packet of each medium. A
// player that starts between two reports maps its clock from it, so that
// its timeline agrees with the source's next report.
class SenderReportStore : public CommunicatorBase {
public:
    SenderReportStore();
    ~SenderReportStore() override;

    // channelIndex 0 video, 1 audio; null before the first report.
    std::shared_ptr<const InterleavedMessageContainer> get(int channelIndex) const { return reports[channelIndex & 1]; }
    // Wall-clock microseconds stamped on the first RTP packet of the medium
    // that carried a time; 0 before it.
    uint64_t getFirstPacketTime(int channelIndex) const { return firstPacketTimes[channelIndex & 1]; }

protected:
    void onInterleavedMessage(const InterleavedMessageContainer& message,
                              const std::shared_ptr<UserData>& userData) override;

private:
    std::shared_ptr<const InterleavedMessageContainer> reports[2];
    uint64_t firstPacketTimes[2] = {0, 0};
};
