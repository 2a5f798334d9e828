#pragma once

#include "communication/communicatorBase.h"
#include "utils/loopTaskQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>

class Sdp;

// Reads one playlist item and sends its messages, each with a
// Metadata::RecordingDownload, to its links; an end marker (no message,
// last set) ends a batch (moreData true) or the item (moreData false).
class RecordingSource : public CommunicatorBase {
public:
    RecordingSource(uint64_t start, uint64_t end)
        : CommunicatorBase(CommunicatorTypeRecordingSource), start(start), end(end) {}

    // Both measured from the first message the source sends; 0 = no trim.
    virtual uint64_t GetStartOffset() { return start; }
    virtual uint64_t GetEndOffset() { return end; }
    virtual bool IsValid() = 0;
    // Opens and prepares; IsReady turns true at the end, valid or not.
    virtual void StartReading() = 0;
    virtual void ReadMessages() = 0;
    virtual void Stop() {}
    // Only meaningful once IsReady is true.
    virtual std::shared_ptr<Sdp> GetSdp() { return sdp; }

    bool IsReady() const { return ready->load(); }
    // The handler runs on the loop thread, through the poster's queue, after
    // ready turns true (whichever thread set it). Set before StartReading.
    void SetReadyHandler(LoopTaskQueue::Poster poster, LoopTaskQueue::Task handler);

protected:
    // Sets ready, then hands the handler to the loop. What a worker keeps
    // when the source itself may be gone by the time it finishes.
    struct ReadySignal {
        std::shared_ptr<std::atomic<bool>> ready;
        LoopTaskQueue::Poster poster;
        LoopTaskQueue::Task handler;
        void raise() const;
    };

    void SendEndMarker(bool moreData, uint64_t previousFileStartTime, uint64_t fileStartTime);
    void SetReady() const { GetReadySignal().raise(); }
    ReadySignal GetReadySignal() const { return ReadySignal{ready, readyPoster, readyHandler}; }

    uint64_t start;
    uint64_t end;
    // Shared with a reading task on the pool, which may outlive the source.
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Sdp> sdp;

private:
    LoopTaskQueue::Poster readyPoster;
    LoopTaskQueue::Task readyHandler;
};
