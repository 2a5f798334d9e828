#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class InterleavedMessage;

// Rebuilds Annex-B NAL units of whole pictures from H.264 RTP messages
// (single units, STAP-A, FU-A). Works one message late: a picture's
// duration is known when the next picture's first packet arrives.
class H264Stream {
public:
    struct StreamMsg {
        std::unique_ptr<uint8_t[]> data;
        uint32_t size = 0;
        uint32_t duration = 0;  // RTP clock ticks to the next picture in arrival order
        uint32_t timestamp = 0; // the picture's RTP timestamp (presentation time)
    };

    // Parameter sets as bytes (no start codes); they go in front of the
    // first unit of the stream.
    H264Stream(const std::string& sps, const std::string& pps);

    // The NAL units of the picture that the previous message completed.
    std::vector<std::shared_ptr<StreamMsg>> AddMessage(const std::shared_ptr<InterleavedMessage>& message);

private:
    void TakeUnits(std::vector<std::shared_ptr<StreamMsg>>& result, uint32_t duration, uint32_t timestamp);

    std::string sps;
    std::string pps;
    bool parameterSetsSent = false;
    std::shared_ptr<InterleavedMessage> lastMessage;
    std::shared_ptr<StreamMsg> pendingNal;
    std::vector<std::shared_ptr<StreamMsg>> frameNals;
    size_t pendingCapacity = 0;
    size_t frameBytes = 0;
};
