#include "websocket/wsFrame.h"

#include <cstdlib>
#include <string>

// Splits the input into frames, checking that every frame taken survives a
// serialise/parse round trip and that an untaken tail is left unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string buffer(reinterpret_cast<const char*>(data), size);
    for (;;) {
        std::string before = buffer;
        WsFrame frame;
        WsFrame::ParseStatus status = frame.parseFrame(buffer, 1u << 20);
        if (status != WsFrame::ParseStatus::Complete) {
            if (buffer != before)
                abort();
            break;
        }
        if (buffer.size() >= before.size() || frame.getPayload().size() != frame.getPayloadLength())
            abort();
        std::string out;
        frame.serialize(out);
        WsFrame again;
        if (!again.parse(out) || !out.empty() || again.getPayload() != frame.getPayload() ||
            again.getOpcode() != frame.getOpcode() || again.getFin() != frame.getFin() ||
            again.getMasked() != frame.getMasked())
            abort();
    }
    return 0;
}
