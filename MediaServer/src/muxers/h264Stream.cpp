#include "muxers/h264Stream.h"

#include "rtp/interleavedMessage.h"
#include "utils/logger.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kNalFuA = 28;
// A picture that grows past this without ending is dropped, not kept.
constexpr size_t kMaxPictureBytes = 16 * 1024 * 1024;

std::shared_ptr<H264Stream::StreamMsg> makeBuffer(const std::vector<std::pair<const uint8_t*, size_t>>& parts) {
    size_t size = 0;
    for (const auto& part : parts)
        size += 4 + part.second;
    auto buffer = std::make_shared<H264Stream::StreamMsg>();
    buffer->data = std::make_unique<uint8_t[]>(size);
    buffer->size = static_cast<uint32_t>(size);
    uint8_t* out = buffer->data.get();
    for (const auto& part : parts) {
        const uint8_t startCode[4] = {0, 0, 0, 1};
        std::memcpy(out, startCode, 4);
        if (part.second)
            std::memcpy(out + 4, part.first, part.second);
        out += 4 + part.second;
    }
    return buffer;
}

// Grows a unit by a fragment; capacity doubles, so a picture of many
// fragments is not copied over and over.
void append(H264Stream::StreamMsg& buffer, size_t& capacity, const uint8_t* bytes, size_t size) {
    if (buffer.size + size > capacity) {
        capacity = std::max<size_t>(2 * capacity, buffer.size + size);
        auto grown = std::make_unique<uint8_t[]>(capacity);
        std::memcpy(grown.get(), buffer.data.get(), buffer.size);
        buffer.data = std::move(grown);
    }
    if (size)
        std::memcpy(buffer.data.get() + buffer.size, bytes, size);
    buffer.size += static_cast<uint32_t>(size);
}

} // namespace

H264Stream::H264Stream(const std::string& sps, const std::string& pps) : sps(sps), pps(pps) {}

std::vector<std::shared_ptr<H264Stream::StreamMsg>>
H264Stream::AddMessage(const std::shared_ptr<InterleavedMessage>& message) {
    std::vector<std::shared_ptr<StreamMsg>> result;
    if (!message)
        return result;
    if (lastMessage) {
        const uint8_t* frame = lastMessage->GetData();
        const uint32_t frameSize = lastMessage->GetSize();
        const uint32_t payloadOffset = lastMessage->GetPayloadOffset();
        const bool fuA = payloadOffset < frameSize && (frame[payloadOffset] & 0x1F) == kNalFuA;
        for (const auto& unit : lastMessage->GetNalUnits()) {
            if (unit.length == 0 || unit.offset > frameSize || frameSize - unit.offset < unit.length)
                continue;
            const uint8_t* p = frame + unit.offset;
            const bool fragment = fuA && unit.offset == payloadOffset + 1;
            if (fragment && !lastMessage->IsNalStart()) {
                // The rest of a unit: behind its FU header. Without its start
                // (a lost packet) it cannot be decoded and is left out.
                if (pendingNal) {
                    append(*pendingNal, pendingCapacity, p + 1, unit.length - 1);
                    frameBytes += unit.length - 1;
                }
            } else {
                // A unit still open lost its end.
                pendingNal.reset();
                std::vector<std::pair<const uint8_t*, size_t>> parts;
                if (!parameterSetsSent) {
                    parameterSetsSent = true;
                    parts.emplace_back(reinterpret_cast<const uint8_t*>(sps.data()), sps.size());
                    parts.emplace_back(reinterpret_cast<const uint8_t*>(pps.data()), pps.size());
                }
                parts.emplace_back(p, unit.length);
                pendingNal = makeBuffer(parts);
                pendingCapacity = pendingNal->size;
                frameBytes += pendingNal->size;
                if (fragment) {
                    // The first fragment's FU header becomes the NAL header:
                    // F and NRI of the FU indicator, the type of the FU header.
                    uint8_t& header = pendingNal->data[pendingNal->size - unit.length];
                    header = static_cast<uint8_t>((frame[payloadOffset] & 0xE0) | (*p & 0x1F));
                }
            }
            if (lastMessage->IsNalEnd() && pendingNal) {
                frameNals.push_back(std::move(pendingNal));
                pendingNal.reset();
            }
        }
        if (frameBytes > kMaxPictureBytes) {
            LOG_WARNING("h264Stream - picture larger than " + std::to_string(kMaxPictureBytes) + " bytes dropped");
            frameNals.clear();
            pendingNal.reset();
            frameBytes = 0;
        }
        // A new timestamp also ends the picture, for senders that leave out
        // the marker bit.
        const bool newPicture = message->GetTimestamp() != lastMessage->GetTimestamp();
        if (lastMessage->IsFrameEnd() || newPicture)
            TakeUnits(result, message->GetTimestamp() - lastMessage->GetTimestamp(), lastMessage->GetTimestamp());
    }
    lastMessage = std::make_shared<InterleavedMessage>(*message);
    return result;
}

void H264Stream::TakeUnits(std::vector<std::shared_ptr<StreamMsg>>& result, uint32_t duration, uint32_t timestamp) {
    pendingNal.reset();
    for (auto& unit : frameNals) {
        unit->duration = duration;
        unit->timestamp = timestamp;
        result.push_back(std::move(unit));
    }
    frameNals.clear();
    frameBytes = 0;
}
