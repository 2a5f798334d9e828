// Pushed WebM audio comes from a browser: any bytes, in any chunking.
#include "demuxers/webmDemuxer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    size_t packets = 0;
    WebmDemuxer demuxer([&packets](const std::vector<std::shared_ptr<AudioPacket>>& list) { packets += list.size(); },
                        [](const RuntimeError&) {});
    // The first byte picks the chunk size, so that splits are explored too.
    const size_t chunk = 1 + data[0] * 16u;
    for (size_t position = 1; position < size; position += chunk)
        demuxer.PushData(std::string(reinterpret_cast<const char*>(data) + position, std::min(chunk, size - position)));
    demuxer.WaitForDrain(std::chrono::seconds(2));
    return 0;
}
