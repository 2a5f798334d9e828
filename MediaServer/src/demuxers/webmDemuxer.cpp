/*
 * Feeds pushed bytes to FFmpeg's blocking container reader on a separate thread. PushData appends
 * to buffer and wakes ReadPacket, which FFmpeg calls from inside OpenInput and av_read_frame and
 * which sleeps while nothing is unread; Run passes the resulting packets to onPackets. The mutex
 * guards buffer, readPosition, readerWaiting and pushedBytes, while opened and the FFmpeg contexts
 * are used by the reader thread alone. After an error Run calls onError and tries again until
 * stopping is set.
 */
#include "demuxers/webmDemuxer.h"

#include "decoders/audioFrame.h"
#include "utils/logger.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

namespace {
constexpr int IoBufferSize = 4096;
constexpr std::chrono::milliseconds FirstBackOff{10};
constexpr std::chrono::milliseconds MaxBackOff{1000};
} // namespace

WebmDemuxer::WebmDemuxer(const PacketsCallback& onPackets, const ErrorCallback& onError)
    : onPackets(onPackets), onError(onError) {
    // Started in the body, when the mutex, buffer and condition variables that Run uses already
    // exist.
    thread = std::make_shared<std::thread>([this] { Run(); });
}

WebmDemuxer::~WebmDemuxer() {
    {
        // Taking the mutex closes the gap between the reader's test of stopping and its wait,
        // where the wake-up would be missed.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    dataAvailable.notify_all();
    drained.notify_all();
    if (thread && thread->joinable())
        thread->join();
}

void WebmDemuxer::PushData(const std::string& data) {
    if (data.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only unread bytes count: with 3000000 buffered and 1000000 of them read, a push of
        // 2000000 makes 4000000 and still fits under 4194304.
        if (buffer.size() - readPosition + data.size() > MaxUnreadBytes)
            THROW_RUNTIME_ERROR("WebmDemuxer - input buffer full");
        buffer.append(data);
        pushedBytes += data.size();
    }
    dataAvailable.notify_all();
}

bool WebmDemuxer::WaitForDrain(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    // An empty buffer is not enough, as the reader may still be working on the last bytes;
    // readerWaiting shows that it came back for more. A stop also ends the wait with true.
    return drained.wait_for(lock, timeout,
                            [this] { return stopping || (readerWaiting && readPosition == buffer.size()); });
}

size_t WebmDemuxer::GetBufferSize() {
    std::lock_guard<std::mutex> lock(mutex);
    return buffer.size();
}

size_t WebmDemuxer::GetReadPosition() {
    std::lock_guard<std::mutex> lock(mutex);
    return readPosition;
}

int WebmDemuxer::ReadPacket(void* opaque, uint8_t* destination, int size) {
    auto* self = static_cast<WebmDemuxer*>(opaque);
    if (size <= 0)
        return 0;
    std::unique_lock<std::mutex> lock(self->mutex);
    // A loop, because a wait can wake without new data. readerWaiting changes under the lock, so
    // WaitForDrain sees it together with the buffer state.
    while (self->buffer.size() == self->readPosition && !self->stopping) {
        self->readerWaiting = true;
        self->drained.notify_all();
        self->dataAvailable.wait(lock);
        self->readerWaiting = false;
    }
    // A stop wins over unread bytes: end-of-file makes the FFmpeg call in progress give up, so the
    // thread can be joined.
    if (self->stopping)
        return AVERROR_EOF;
    size_t n = std::min(static_cast<size_t>(size), self->buffer.size() - self->readPosition);
    std::memcpy(destination, self->buffer.data() + self->readPosition, n);
    self->readPosition += n;
    self->totalRead += n;
    // The size includes bytes already read. At 110000 bytes with 4096 read, 105904 remain and
    // readPosition returns to 0.
    if (self->buffer.size() > CompactThreshold) {
        self->buffer.erase(0, self->readPosition);
        self->readPosition = 0;
    }
    return static_cast<int>(n);
}

void WebmDemuxer::OpenInput() {
    if (opened)
        return;
    auto* ioBuffer = static_cast<unsigned char*>(av_malloc(IoBufferSize));
    if (ioBuffer)
        ioContext = avio_alloc_context(ioBuffer, IoBufferSize, 0, this, &WebmDemuxer::ReadPacket, nullptr, nullptr);
    if (!ioContext) {
        av_free(ioBuffer);
        THROW_RUNTIME_ERROR("WebmDemuxer - ioContext initialization error");
    }
    formatContext = avformat_alloc_context();
    if (!formatContext) {
        CloseInput();
        THROW_RUNTIME_ERROR("WebmDemuxer - ioContext initialization error");
    }
    formatContext->pb = ioContext;
    // Tells FFmpeg that the I/O context belongs to the caller, so closing the input leaves it for
    // CloseInput.
    formatContext->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Only the WebM reader: probing any format FFmpeg knows would let pushed
    // bytes pick demuxers that open other files or URLs.
    const AVInputFormat* format = av_find_input_format("webm");
    int result = avformat_open_input(&formatContext, "", format, nullptr);
    if (result < 0) {
        // FFmpeg has freed the format context; the I/O context is ours.
        formatContext = nullptr;
        CloseInput();
        THROW_RUNTIME_ERROR("WebmDemuxer - open input error: " + avErrorToString(result));
    }
    opened = true;
}

void WebmDemuxer::CloseInput() {
    if (formatContext)
        avformat_close_input(&formatContext);
    if (ioContext) {
        // Freed through the context, since FFmpeg may have replaced the buffer from OpenInput, and
        // avio_context_free does not free it.
        av_freep(&ioContext->buffer);
        avio_context_free(&ioContext);
    }
    opened = false;
}

void WebmDemuxer::BackOff(std::chrono::milliseconds& delay) {
    std::unique_lock<std::mutex> lock(mutex);
    size_t pushed = pushedBytes;
    dataAvailable.wait_for(lock, delay, [this, pushed] { return stopping.load() || pushedBytes != pushed; });
    // The delay grows 10, 20, 40 and so on to 640, then stays at 1000 ms. It doubles even when a
    // push ended the wait early.
    delay = std::min(delay * 2, MaxBackOff);
}

void WebmDemuxer::Run() {
    auto delay = FirstBackOff;
    while (!stopping) {
        uint64_t readBefore = totalRead.load();
        bool failed = false;
        try {
            OpenInput();
            while (opened) {
                auto packet = std::make_shared<AudioPacket>(av_packet_alloc());
                if (!packet->packet)
                    THROW_RUNTIME_ERROR("WebmDemuxer - read frame error: out of memory");
                int result = av_read_frame(formatContext, packet->packet);
                // A stop shows up here as a failed read; leaving now keeps it from being reported
                // as the end of a segment.
                if (stopping)
                    break;
                if (result == AVERROR_EOF) {
                    // The segment has ended: a new stream may follow.
                    CloseInput();
                    THROW_RUNTIME_ERROR("WebmDemuxer - read frame error: " + avErrorToString(result));
                }
                // Unlike at end-of-file, opened stays true, so the next round reads on with the
                // same context.
                if (result < 0)
                    THROW_RUNTIME_ERROR("WebmDemuxer - read frame error: " + avErrorToString(result));
                delay = FirstBackOff;
                // Progress is measured from the last good packet, so an error counts as stuck only
                // if no byte was read since then.
                readBefore = totalRead.load();
                // The mutex is not held here, so a callback may call PushData.
                if (onPackets)
                    onPackets({packet});
            }
        } catch (const RuntimeError& error) {
            failed = true;
            if (onError)
                onError(error);
        }
        if (stopping)
            break;
        // An error that consumed no input would repeat at once: back off
        // instead of spinning. New bytes or the stop end the wait early.
        if (failed && totalRead.load() == readBefore)
            BackOff(delay);
        else if (failed)
            delay = FirstBackOff;
    }
    CloseInput();
    std::lock_guard<std::mutex> lock(mutex);
    readerWaiting = true;
    drained.notify_all();
}
