// Raw pushed PCM: the format numbers and the bytes both come from a client.
#include "avProcessing/audioResample.h"
#include "decoders/rawDecoder.h"
#include "utils/runtimeError.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    int32_t channels, rate;
    std::memcpy(&channels, data, 4);
    std::memcpy(&rate, data + 4, 4);
    const int bits = static_cast<int8_t>(channels >> 24);
    channels &= 0xFF;
    try {
        RawDecoder decoder(channels, rate, bits);
        AudioResample resample(rate, decoder.GetSampleFormat(), channels == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO,
                               48000, AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 2);
        size_t position = 8;
        size_t chunk = 1;
        while (position < size) {
            size_t n = std::min(chunk, size - position);
            resample.Resample(decoder.Decode(std::string(reinterpret_cast<const char*>(data) + position, n)));
            position += n;
            chunk = chunk * 3 + 1;
        }
    } catch (const RuntimeError&) {
        // A format the decoder refuses.
    }
    return 0;
}
