#include "communication/messageContainer.h"
#include "muxers/mp4H264Writer.h"
#include "muxers/mp4Muxer.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string description(bool audio, bool parameterSets) {
    std::string text = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=fuzz\r\nt=0 0\r\n"
                       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1";
    if (parameterSets)
        text += ";sprop-parameter-sets=Z0LADdoFB+wFqDAwNSgAAAMACAAAAwHkeKFV,aM48gA==";
    text += "\r\na=control:trackID=1\r\n";
    if (audio)
        text += "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
                "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1188;sizelength=13;"
                "indexlength=3;indexdeltalength=3\r\na=control:trackID=2\r\n";
    return text;
}

// The output must be whole boxes laid end to end: the writer never leaves
// a box unfinished or a size that disagrees with what it wrote.
void checkBoxes(const std::string& output) {
    size_t at = 0;
    while (at < output.size()) {
        if (output.size() - at < 8)
            abort();
        const uint32_t size = (static_cast<uint32_t>(static_cast<uint8_t>(output[at])) << 24) |
                              (static_cast<uint32_t>(static_cast<uint8_t>(output[at + 1])) << 16) |
                              (static_cast<uint32_t>(static_cast<uint8_t>(output[at + 2])) << 8) |
                              static_cast<uint32_t>(static_cast<uint8_t>(output[at + 3]));
        if (size < 8 || size > output.size() - at)
            abort();
        at += size;
    }
}

int collect(int64_t offset, const void* data, size_t size, void* token) {
    auto* output = static_cast<std::string*>(token);
    if (offset != static_cast<int64_t>(output->size()))
        abort();
    output->append(static_cast<const char*>(data), size);
    return 0;
}

// Annex-B buffers straight into the H.264 writer: each chunk is a 2-byte
// length and its bytes.
void writeNalBuffers(const uint8_t* data, size_t size, bool fragmented) {
    std::string output;
    MP4E_mux_t* mux = MP4E_create_mux(fragmented ? 0 : 1, fragmented ? 1 : 0, &output, collect);
    h264_writer_t writer;
    if (mp4_h26x_write_init(&writer, mux, 320, 240) != 0)
        abort();
    size_t at = 0;
    while (size - at >= 2) {
        const size_t length = std::min<size_t>((data[at] << 8) | data[at + 1], size - at - 2);
        at += 2;
        mp4_h26x_write_nal(&writer, data + at, static_cast<int>(length), 3000);
        at += length;
    }
    MP4E_finish(mux);
    mp4_h26x_write_free(&writer);
    checkBoxes(output);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ServerLogger::setLevel(0);
    return 0;
}

// First byte: bit 0 fragmented, bit 1 no audio section, bit 2 no parameter
// sets in the description, bit 3 the rest is Annex-B buffers for the H.264
// writer instead of interleaved frames (video channel 0, audio 2).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    const int mode = flags & 1 ? Mp4Muxer::ModeFragmented : Mp4Muxer::ModeSequential;
    if (flags & 8) {
        writeNalBuffers(data + 1, size - 1, mode == Mp4Muxer::ModeFragmented);
        return 0;
    }
    Sdp sdp(description(!(flags & 2), !(flags & 4)));
    std::string output;
    int ends = 0;
    {
        Mp4Muxer muxer(mode, sdp, [&](const std::string& chunk, bool last) {
            if (last) {
                if (!chunk.empty())
                    abort();
                ++ends;
            }
            output += chunk;
        });
        const char* bytes = reinterpret_cast<const char*>(data + 1);
        const size_t length = size - 1;
        uint32_t last[2] = {0, 0};
        size_t position = 0;
        bool failed = false;
        while (position < length && !failed) {
            auto message = std::make_shared<InterleavedMessage>();
            const size_t before = position;
            const int result = message->Parse(position, bytes, length, 0, 2, last[0], last[1]);
            if (result == InterleavedMessage::ParseNeedMore || position <= before)
                break;
            if (result != InterleavedMessage::ParseOk)
                continue;
            if (message->IsVideo())
                last[0] = message->GetTimestamp();
            else if (message->IsAudio())
                last[1] = message->GetTimestamp();
            try {
                muxer.AddMessage(InterleavedMessageContainer(message, MessageInfo{}));
            } catch (const RuntimeError&) {
                failed = true; // the stream push closes such a client
            }
        }
        MessageInfo end;
        end.last = true;
        muxer.AddMessage(InterleavedMessageContainer(nullptr, end));
        if (ends != 1)
            abort();
    }
    checkBoxes(output);
    return 0;
}
