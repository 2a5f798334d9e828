#pragma once

#include "muxers/decodeTimeline.h"
#include "muxers/mp4H264Writer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AACStream;
class H264Stream;
class InterleavedMessage;
class InterleavedMessageContainer;
class Sdp;

// Turns a stream's interleaved RTP messages (H.264, AAC) into MP4: mode 0 a
// plain file written front to back with its index last, mode 1 fragmented
// MP4 (an initialization part, then one fragment per picture or audio frame).
// Pictures are written in arrival (decode) order; their RTP timestamps are
// presentation times, which become composition offsets.
// The output reaches the sink in pieces as it is produced; the sink's flag
// is set once, with an empty chunk, after the end of the stream. The sink is
// called from inside the writer, so it must not destroy the muxer; it may
// throw, which fails the call that wrote.
class Mp4Muxer {
public:
    using Sink = std::function<void(const std::string& chunk, bool last)>;

    enum Mode : int { ModeSequential = 0, ModeFragmented = 1 };

    // Audio that waits for the first video fragment is capped at this many
    // messages (the oldest go first).
    static constexpr size_t kMaxHeldAudio = 512;

    // Throws RuntimeError when the description cannot be turned into tracks.
    Mp4Muxer(int mode, Sdp& sdp, Sink sink);
    ~Mp4Muxer();
    Mp4Muxer(const Mp4Muxer&) = delete;
    Mp4Muxer& operator=(const Mp4Muxer&) = delete;

    // Throws RuntimeError when the writer refuses a sample.
    void AddMessage(const InterleavedMessageContainer& container);
    // Writes what is pending (and in mode 0 the index); a second call does nothing.
    void Close();

    static int OnWrite(int64_t offset, const void* data, size_t size, void* token);

private:
    void WriteAudio(const std::shared_ptr<InterleavedMessage>& message);
    void WriteVideo(const std::vector<DecodeTimeline::Sample>& pictures);

    Mode mode;
    Sink sink;
    MP4E_mux_t* mux = nullptr;
    h264_writer_t writer{};
    int audioTrack = -1;
    std::unique_ptr<H264Stream> h264Stream;
    // Decode times and composition offsets for pictures sent out of display
    // order (B-frames); the plain case passes straight through.
    std::unique_ptr<DecodeTimeline> timeline;
    std::unique_ptr<AACStream> aacStream;
    std::vector<std::shared_ptr<InterleavedMessage>> heldAudio;
};
