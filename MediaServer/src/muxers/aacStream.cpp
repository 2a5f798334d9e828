/*
 * Keeps a copy of the latest message and cuts it into samples when its successor arrives, sharing
 * the time between the two equally among its access units.
 */
#include "muxers/aacStream.h"

#include "rtp/interleavedMessage.h"

#include <cstring>

std::vector<std::shared_ptr<AACStream::StreamMsg>>
AACStream::AddMessage(const std::shared_ptr<InterleavedMessage>& message) {
    std::vector<std::shared_ptr<StreamMsg>> result;
    if (!message)
        return result;
    if (lastMessage && !lastMessage->GetAccessUnits().empty()) {
        const auto& units = lastMessage->GetAccessUnits();
        // Unsigned subtraction stays correct when the RTP timestamp wraps. With 2 units and 2048
        // ticks elapsed, each sample lasts 1024; a remainder is dropped.
        const uint32_t elapsed = message->GetTimestamp() - lastMessage->GetTimestamp();
        const uint32_t duration = elapsed / static_cast<uint32_t>(units.size());
        for (const auto& unit : units) {
            // The offset is tested first so that the subtraction cannot underflow; a unit reaching
            // past the message is skipped.
            if (unit.offset > lastMessage->GetSize() || lastMessage->GetSize() - unit.offset < unit.size)
                continue;
            auto sample = std::make_shared<StreamMsg>();
            sample->data = std::make_unique<uint8_t[]>(unit.size ? unit.size : 1);
            if (unit.size)
                std::memcpy(sample->data.get(), lastMessage->GetData() + unit.offset, unit.size);
            sample->size = unit.size;
            sample->duration = duration;
            result.push_back(std::move(sample));
        }
    }
    lastMessage = std::make_shared<InterleavedMessage>(*message);
    return result;
}
