// Recording throughput: a 2 Mbit/s H.264 + AAC stream written by one and
// by four simultaneous recorders (full level, 10 s segments). Reports the
// stream bytes recorded per second and the CPU seconds spent per second of
// stream.
#include "communication/messageContainer.h"
#include "recording/recorder.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "utils/logger.h"
#include "serverContext.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kSeconds = 20;
constexpr int kFps = 25;
// 2000000 / 8 / 25 is 10000 bytes for each picture, key or not, which makes the load even. At 1400
// bytes a fragment that is 8 fragments, the last carrying 200.
constexpr size_t kFrameBytes = 2000000 / 8 / kFps; // 2 Mbit/s
constexpr size_t kFragment = 1400;

const char* kSdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=bench\r\nt=0 0\r\n"
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n"
                   "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
                   "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                   "indexdeltalength=3;config=1188\r\na=control:trackID=2\r\n";

// The 16-bit length in the prefix covers the RTP header and payload but not the prefix itself.
std::string frame(uint8_t channel, uint8_t payloadType, bool marker, uint16_t sequence, uint32_t timestamp,
                  const std::string& payload) {
    std::string packet = {static_cast<char>(0x80), static_cast<char>((marker ? 0x80 : 0) | payloadType),
                          static_cast<char>(sequence >> 8), static_cast<char>(sequence & 0xFF)};
    for (int shift = 24; shift >= 0; shift -= 8)
        packet += static_cast<char>((timestamp >> shift) & 0xFF);
    packet += std::string("\x11\x22\x33\x44", 4) + payload;
    return std::string{'$', static_cast<char>(channel), static_cast<char>(packet.size() >> 8),
                       static_cast<char>(packet.size() & 0xFF)} +
           packet;
}

struct Stream {
    std::vector<InterleavedMessageContainer> messages;
    // Sum of the framed sizes, with the four-byte interleaved prefix and RTP header of each
    // message.
    uint64_t bytes = 0;
};

// Parsed once, as a live source hands them on.
const Stream& stream() {
    // Built on the first call and kept until the process ends, so the runs with one and four
    // recorders get the very same messages and the returned reference stays valid.
    static const Stream built = [] {
        Stream result;
        std::vector<std::pair<std::string, uint64_t>> frames;
        uint16_t videoSequence = 0;
        uint16_t audioSequence = 0;
        uint64_t audioTime = 0;
        uint32_t audioTimestamp = 0;
        for (int picture = 0; picture < kSeconds * kFps; ++picture) {
            // Arrival time in microseconds from a fixed base, 40000 apart at 25 pictures per
            // second. It is separate from the RTP timestamp.
            const uint64_t time = 1000000000000ull + static_cast<uint64_t>(picture) * 1000000 / kFps;
            // Audio due up to this picture's time goes in first, so the list stays in order of
            // time. Picture 0 is preceded by the packet at 0, picture 1 (40000) by the one at
            // 21333; the next, at 42666, waits for picture 2.
            while (audioTime <= static_cast<uint64_t>(picture) * 1000000 / kFps) {
                // One access unit: 0x0010 is the header length in bits, and 0x0200 >> 3 is 64, its
                // size in bytes.
                const std::string aac = std::string("\x00\x10\x02\x00", 4) + std::string(64, 'a');
                frames.emplace_back(frame(2, 97, true, audioSequence++, audioTimestamp, aac),
                                    1000000000000ull + audioTime);
                // 1024 samples at 48 kHz last 21333.33 microseconds, so arrival time falls a third
                // of a microsecond per packet behind the RTP timestamp.
                audioTime += 21333;
                audioTimestamp += 1024;
            }
            // A key picture every 50 pictures, that is every two seconds.
            const bool key = picture % (2 * kFps) == 0;
            const uint8_t type = key ? 5 : 1;
            const uint32_t timestamp = 90000u + static_cast<uint32_t>(picture) * 3600u;
            for (size_t offset = 0; offset < kFrameBytes; offset += kFragment) {
                const bool start = offset == 0;
                // True for the fragment that reaches the picture's size: at offset 9800, 9800 +
                // 1400 is at least 10000. It sets both the FU end bit and the RTP marker.
                const bool end = offset + kFragment >= kFrameBytes;
                std::string payload = {static_cast<char>(0x60 | 28),
                                       static_cast<char>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
                // Only the first fragment holds the start of the slice; these four bytes come on
                // top of kFrameBytes.
                if (start)
                    payload += std::string("\x88\x84\x00\x33", 4);
                payload += std::string(std::min(kFragment, kFrameBytes - offset), 'v');
                frames.emplace_back(frame(0, 96, end, videoSequence++, timestamp, payload), time);
            }
        }
        uint32_t last[2] = {0, 0};
        for (const auto& [bytes, time] : frames) {
            InterleavedMessage parsed;
            size_t position = 0;
            parsed.Parse(position, bytes.data(), bytes.size(), 0, 2, last[0], last[1]);
            // Media types are used as 1 and 2 here, hence the minus one. Messages that are not RTP
            // leave the remembered timestamps alone.
            if (parsed.IsRtp())
                last[parsed.GetMediaType() - 1] = parsed.GetTimestamp();
            InterleavedMessageContainer container(std::make_shared<InterleavedMessage>(parsed), MessageInfo{});
            // The arrival time travels in the container's info, beside the message, because the
            // parsed bytes do not hold it.
            container.info.time = time;
            result.messages.push_back(container);
            result.bytes += bytes.size();
        }
        return result;
    }();
    return built;
}

void BM_RecordStream(benchmark::State& state) {
    ServerLogger::setLevel(0);
    const int recorders = static_cast<int>(state.range(0));
    const auto& input = stream();
    // Has to be a writable array: mkdtemp replaces the six X characters in place with the name it
    // made.
    char folder[] = "/tmp/kestrova_recorder_bench_XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    // Set before any recorder is made, so that recordings go under the temporary folder.
    ServerContext::instance().config.recordings_prefix = folder;
    auto session = std::make_shared<RtspSessionInfo>();
    session->SetSdp(std::make_unique<Sdp>(kSdp));
    MipLevel level;
    level.recordingFilePath = "r%spf_%time.rtp";
    level.firstSegmentDuration = 10;
    level.segmentDuration = 10;
    for (auto _ : state) {
        std::vector<std::shared_ptr<Recorder>> list;
        for (int i = 0; i < recorders; ++i) {
            MipLevel own = level;
            // Gives each recorder its own file names, such as n0_ and n1_, so that simultaneous
            // recorders do not write to the same file.
            own.recordingFilePath = "n" + std::to_string(i) + "_%time.rtp";
            list.push_back(std::make_shared<Recorder>("bench", std::vector<MipLevel>{own}, 0, Recorder::kNoStartTime, 0,
                                                      0, session));
        }
        // The outer loop runs over messages, so all recorders advance together through the stream,
        // instead of one finishing before the next begins.
        for (const auto& message : input.messages)
            for (const auto& recorder : list)
                recorder->receiveInterleavedMessage(message, nullptr);
        // The recorders are let go inside the timed loop, so the work of ending a recording
        // counts, and before the folder is removed.
        list.clear();
    }
    std::filesystem::remove_all(folder);
    const double streamSeconds = static_cast<double>(kSeconds) * recorders * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(input.bytes) * recorders * static_cast<int64_t>(state.iterations()));
    // The rate is stream seconds per CPU second, and kInvert turns it round. Four recorders and
    // three iterations give 20 * 4 * 3 = 240 stream seconds; if they took 1.2 CPU seconds, the
    // counter shows 0.005.
    state.counters["cpu_s_per_stream_s"] =
        benchmark::Counter(streamSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_RecordStream)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
