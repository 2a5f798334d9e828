#pragma once

#include "aliases/recordingItem.h"
#include "communication/communicatorBase.h"
#include "rtp/keyframeBuffer.h"

#include <cstdint>
#include <memory>
#include <vector>

class InterleavedMessageContainer;
class LoopTaskQueue;
class RecordingSource;
class Sdp;
class ThreadPool;

// Plays a list of recording items as one stream on one timeline: one source
// per item, a few started ahead, the start and end of every item trimmed,
// every message retimed, and the discontinuities counted in segmentIndex.
// The consumer asks for each batch with ReadMore.
class Concat : public CommunicatorBase, public std::enable_shared_from_this<Concat> {
public:
    // What a trimmed item keeps before its trim point.
    enum TrimMode : int {
        // The video from the key frame before it, sent at once with the
        // timestamp of its last frame.
        TrimCollapseToKeyFrame = 0,
        // Video and audio from that key frame, unchanged.
        TrimFromKeyFrame = 1,
        // Nothing before the first key frame past the trim point.
        TrimAfterKeyFrame = 2
    };

    // trimMode is a TrimMode value.
    Concat(std::vector<RecordingItem> items, std::shared_ptr<ThreadPool> pool, int prefetch, bool waitForConsumer,
           int trimMode);
    ~Concat() override;

    void Start();
    void ReadMore();
    void AddItems(const std::vector<RecordingItem>& newItems);
    std::shared_ptr<Sdp> GetSdp() const { return sdp; }

protected:
    void onInterleavedMessage(const InterleavedMessageContainer& container,
                              const std::shared_ptr<UserData>& userData) override;

private:
    struct ChannelState {
        uint32_t lastTimestamp = 0;
        uint64_t ticks = 0;
        bool started = false; // the medium's first message of the item was seen
        uint64_t base = 0;    // time of that first message
    };
    // The last message of a medium on the current continuous stretch.
    struct StretchEnd {
        bool known = false;
        uint64_t time = 0;
        uint32_t timestamp = 0;
    };

    void CreateSources(size_t from);
    void StartSources();
    void NextSource();
    void Advance();
    void FlushBuffer();
    void Send(const InterleavedMessageContainer& container);
    void SendEndMarker();
    uint64_t ItemStartTime(int media, uint32_t timestamp, uint64_t fileTime, uint32_t clockRate);
    void Notify(unsigned type, const std::string& text);
    void OnSourceReady();

    std::vector<RecordingItem> items;
    std::shared_ptr<ThreadPool> pool;
    int prefetch;
    bool waitForConsumer;
    TrimMode trimMode;
    std::shared_ptr<Sdp> sdp;
    std::vector<std::shared_ptr<RecordingSource>> sources;
    unsigned started = 0;
    unsigned current = 0;
    int itemStarted = 0;
    ChannelState channelState[2];
    StretchEnd stretchEnd[2];
    bool continuing = false; // the current item goes on from the previous one
    bool shiftKnown = false;
    int64_t shift = 0; // where the recorder's file start lies from the stretch's own clock
    bool aligned = false;
    KeyframeBuffer keyframeBuffer{true};
    // Sources report readiness here (thread-pool reads included); a Concat
    // that is gone drops the reports of reads still running.
    std::unique_ptr<LoopTaskQueue> taskQueue;
    // Waiting for the current source to turn ready.
    bool nextSourcePending = false;
    bool readMorePending = false;
    unsigned segmentCounter = 0;
    uint64_t lastFileStartTime = 0;
    uint64_t lastTrimEnd = 0;
    bool delivered = false;
    bool endSent = false;
};
