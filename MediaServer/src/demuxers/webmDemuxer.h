#pragma once

#include "rtp/audioPacket.h"
#include "utils/runtimeError.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVIOContext;
struct AVFormatContext;

// Turns a pushed WebM byte stream (any chunking) back into its packets. A
// reader thread of its own runs FFmpeg's container reader over the pushed
// bytes and hands each packet to onPackets; errors of that thread go to
// onError. Destruction stops and joins the thread, including a callback that
// is running: never destroy it while holding a lock the callbacks take.
class WebmDemuxer {
public:
    using PacketsCallback = std::function<void(const std::vector<std::shared_ptr<AudioPacket>>&)>;
    using ErrorCallback = std::function<void(const RuntimeError&)>;

    // Read bytes are dropped from the buffer once it holds more than this.
    static constexpr size_t CompactThreshold = 102400;
    // Unread bytes beyond this are refused: the reader is not keeping up.
    static constexpr size_t MaxUnreadBytes = 4 * 1024 * 1024;

    WebmDemuxer(const PacketsCallback& onPackets, const ErrorCallback& onError);
    ~WebmDemuxer();

    WebmDemuxer(const WebmDemuxer&) = delete;
    WebmDemuxer& operator=(const WebmDemuxer&) = delete;

    // Called from the event loop; returns at once. Throws RuntimeError when
    // the unread bytes would exceed MaxUnreadBytes (the data is not taken).
    void PushData(const std::string& data);

    // Waits until the reader has taken every pushed byte and waits for more,
    // or the time-out passes. For tests and tools that need a quiet point.
    bool WaitForDrain(std::chrono::milliseconds timeout);

    // Buffer state, for tests.
    size_t GetBufferSize();
    size_t GetReadPosition();

private:
    void Run();
    void OpenInput();
    void CloseInput();
    void BackOff(std::chrono::milliseconds& delay);
    static int ReadPacket(void* opaque, uint8_t* destination, int size);

    PacketsCallback onPackets;
    ErrorCallback onError;
    size_t readPosition = 0;
    std::string buffer;
    std::mutex mutex;
    bool opened = false;
    AVIOContext* ioContext = nullptr;
    AVFormatContext* formatContext = nullptr;
    std::atomic<bool> stopping{false};
    bool readerWaiting = false;
    size_t pushedBytes = 0;
    std::atomic<uint64_t> totalRead{0};
    std::condition_variable dataAvailable;
    std::condition_variable drained;
    std::shared_ptr<std::thread> thread;
};
