#include "rtsp/aacConfigParser.h"
#include "rtsp/spsParser.h"
#include "utils/base64.h"

#include <cstdlib>
#include <string>

// The SPS reader on raw bytes and on their base64 text, and the AAC
// configuration reader on the bytes as hexadecimal text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto resolution = SpsParser::FromBytes(bytes).Parse();
    if (resolution.width < 0 || resolution.height < 0 || resolution.width > 16384 || resolution.height > 32768)
        abort();
    const int reorder = SpsParser::FromBytes(bytes).ReorderFrames();
    if (reorder < -1 || reorder > 16)
        abort();
    const auto again = SpsParser(base64Encode(bytes)).Parse();
    if (!(again == resolution))
        abort();
    SpsParser(bytes).Parse();
    const auto config = AacConfigParser(bytes).Parse();
    if (config.samplingFrequency > 0xFFFFFF)
        abort();
    return 0;
}
