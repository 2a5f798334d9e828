/*
 * Feeds a stream's packets to the MP4 box writer and passes the bytes it produces on to a sink.
 * AddMessage lets h264Stream build pictures and timeline give them decode times before WriteVideo
 * writes them, and lets aacStream build audio samples through WriteAudio; the writer answers
 * through OnWrite during those same calls. A null mux means closed: Close sets it, and the writing
 * methods test it first. The container marked last flushes the timeline, closes the output and
 * then tells the sink that the stream is over.
 */
#include "muxers/mp4Muxer.h"

#include "communication/messageContainer.h"
#include "muxers/aacStream.h"
#include "muxers/h264Stream.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "rtsp/spsParser.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"

#include <algorithm>
#include <cstring>

namespace {
// Sink failures come back from the writer as this status.
constexpr int kSinkFailed = -100;
} // namespace

Mp4Muxer::Mp4Muxer(int mode, Sdp& sdp, Sink sink) : mode(static_cast<Mode>(mode)), sink(std::move(sink)) {
    mux = MP4E_create_mux(mode == ModeSequential ? 1 : 0, mode == ModeFragmented ? 1 : 0, this, &Mp4Muxer::OnWrite);
    if (!mux)
        THROW_RUNTIME_ERROR("Mp4Muxer - MP4E_create_mux failed");
    // No destructor runs for an object whose constructor throws, so the catch below has to release
    // mux through Close itself.
    try {
        h264Stream = std::make_unique<H264Stream>(sdp.GetSps(), sdp.GetPps());
        timeline = std::make_unique<DecodeTimeline>(std::max(0, SpsParser::FromBytes(sdp.GetSps()).ReorderFrames()));
        aacStream = std::make_unique<AACStream>();
        const auto resolution = sdp.GetResolution();
        if (mp4_h26x_write_init(&writer, mux, resolution.width, resolution.height) != 0)
            THROW_RUNTIME_ERROR("Mp4Muxer - mp4_h26x_write_init failed");
        if (sdp.HasChannel(MediaTypeAudio)) {
            const auto& sampleInfo = sdp.GetSampleInfo(MediaTypeAudio);
            mp4e_track_info_t info;
            std::memset(&info, 0, sizeof(info));
            info.object_type = 0x40;
            std::memcpy(info.language, "und", 4);
            info.track_media_kind = e_audio;
            info.timescale = sampleInfo.clockRate;
            info.default_sample_duration = 0;
            info.u.a.channel_count = static_cast<int>(sampleInfo.channelCount);
            const int track = MP4E_new_track(mux, &info);
            if (track < 0)
                THROW_RUNTIME_ERROR("Mp4Muxer - MP4E_new_track failed");
            audioTrack = track;
            // Two bytes, or five when the rate is written out.
            const auto config = sdp.GetAudioSpecificConfig();
            if (MP4E_set_dsi(mux, audioTrack, config.data(), static_cast<int>(config.size())) != 0)
                THROW_RUNTIME_ERROR("Mp4Muxer - MP4E_set_dsi failed");
        }
    } catch (...) {
        // A muxer that failed to start writes nothing more.
        this->sink = nullptr;
        Close();
        throw;
    }
}

Mp4Muxer::~Mp4Muxer() {
    Close();
}

void Mp4Muxer::Close() {
    if (!mux)
        return;
    MP4E_mux_t* closing = mux;
    // Cleared first: a sink that calls back in finds the muxer closed.
    mux = nullptr;
    // This still writes through OnWrite, so the sink may be called from here. The destructor comes
    // this way too, so a failure is logged and not thrown.
    const int status = MP4E_finish(closing);
    mp4_h26x_write_free(&writer);
    if (status != 0)
        LOG_WARNING("Mp4Muxer - closing the output failed (" + std::to_string(status) + ")");
}

// A std::exception from the sink is turned into a status here, so it does not unwind through the
// writer; WriteVideo and WriteAudio throw once the failed call returns. The offset is ignored,
// since the sink takes the pieces in the order they come.
int Mp4Muxer::OnWrite(int64_t, const void* data, size_t size, void* token) {
    auto* self = static_cast<Mp4Muxer*>(token);
    if (!self->sink)
        return 0;
    try {
        self->sink(std::string(static_cast<const char*>(data), size), false);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Mp4Muxer - sink failed: ") + e.what());
        return kSinkFailed;
    }
    return 0;
}

void Mp4Muxer::AddMessage(const InterleavedMessageContainer& container) {
    if (container.info.last) {
        // Remembered before Close clears mux, so that a second end message does not signal the
        // sink again.
        const bool open = mux != nullptr;
        if (open)
            WriteVideo(timeline->Flush());
        Close();
        if (open && sink)
            sink("", true);
        return;
    }
    const auto& message = container.getMessage();
    if (!mux || !message)
        return;
    if (message->IsVideo()) {
        const auto units = h264Stream->AddMessage(message);
        if (units.empty())
            return;
        // One call per picture, so that its slices make one sample.
        size_t total = 0;
        for (const auto& unit : units)
            total += unit->size;
        std::string picture;
        picture.reserve(total);
        for (const auto& unit : units)
            picture.append(reinterpret_cast<const char*>(unit->data.get()), unit->size);
        // WriteVideo passes the size on as an int.
        if (picture.size() > 0x7FFFFFFF)
            THROW_RUNTIME_ERROR("Mp4Muxer - picture too large");
        const uint32_t timestamp = units.front()->timestamp;
        WriteVideo(timeline->Add(std::move(picture), timestamp, timestamp + units.front()->duration));
        return;
    }
    if (!message->IsAudio() || audioTrack < 0)
        return;
    if (mode == ModeFragmented && mux->fragment_counter == 0) {
        // The initialization part goes out with the first sample, which must
        // be video: it carries the parameter sets.
        if (heldAudio.size() >= kMaxHeldAudio)
            heldAudio.erase(heldAudio.begin());
        heldAudio.push_back(std::make_shared<InterleavedMessage>(*message));
        return;
    }
    if (!heldAudio.empty()) {
        // Taken out of the member before writing, so that a throw does not leave the same audio to
        // be written twice. The held messages go ahead of the current one to keep the order of
        // arrival.
        auto held = std::move(heldAudio);
        heldAudio.clear();
        for (const auto& previous : held)
            WriteAudio(previous);
    }
    WriteAudio(message);
}

void Mp4Muxer::WriteVideo(const std::vector<DecodeTimeline::Sample>& pictures) {
    for (const auto& picture : pictures) {
        // Tested for each picture, because a write can run the sink, and the sink may have closed
        // the muxer meanwhile.
        if (!mux)
            return;
        if (mp4_h26x_write_nal(&writer, reinterpret_cast<const unsigned char*>(picture.data.data()),
                               static_cast<int>(picture.data.size()), picture.duration, picture.compositionOffset) != 0)
            THROW_RUNTIME_ERROR("Mp4Muxer - mp4_h26x_write_nal failed");
    }
}

void Mp4Muxer::WriteAudio(const std::shared_ptr<InterleavedMessage>& message) {
    for (const auto& sample : aacStream->AddMessage(message)) {
        if (!mux)
            return;
        // Audio samples are all marked as random access points; unlike slices they need no
        // gathering and no composition offset.
        if (MP4E_put_sample(mux, audioTrack, sample->data.get(), static_cast<int>(sample->size), sample->duration,
                            MP4E_SAMPLE_RANDOM_ACCESS) != 0)
            THROW_RUNTIME_ERROR("Mp4Muxer - MP4E_put_sample failed");
    }
}
