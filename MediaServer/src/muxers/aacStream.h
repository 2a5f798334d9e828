#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class InterleavedMessage;

// Splits the AAC access units of RTP messages (RFC 3640) into samples.
// Works one message late: the durations come from the next timestamp.
class AACStream {
public:
    struct StreamMsg {
        std::unique_ptr<uint8_t[]> data;
        uint32_t size = 0;
        uint32_t duration = 1024;
    };

    std::vector<std::shared_ptr<StreamMsg>> AddMessage(const std::shared_ptr<InterleavedMessage>& message);

private:
    std::shared_ptr<InterleavedMessage> lastMessage;
};
