#pragma once

#include "recording/recordingSource.h"
#include "utils/threadPool.h"

#include <memory>
#include <string>

class RecordingFile;

// A range of one recording file. With a pool the whole range is loaded on a
// worker (its bytes counted against the pool's budget while the source
// lives); without one it is streamed on the calling thread.
class RecordingFileSource : public RecordingSource, public std::enable_shared_from_this<RecordingFileSource> {
public:
    static constexpr int kStreamBatchSize = 20;

    RecordingFileSource(std::string path, uint64_t start, uint64_t end, std::shared_ptr<ThreadPool> pool, int queueId);

    uint64_t GetStartOffset() override;
    uint64_t GetEndOffset() override;
    bool IsValid() override;
    void StartReading() override;
    void ReadMessages() override;
    void Stop() override { stopped = true; }
    std::shared_ptr<Sdp> GetSdp() override;

private:
    // What the load produces. A pool task holds it only weakly and fills it
    // before the ready flag is set; it never touches the source itself.
    struct Loaded {
        std::shared_ptr<RecordingFile> file;
        std::shared_ptr<Sdp> sdp;
        std::shared_ptr<ThreadPool::Limiter> limiter;
    };
    static void Load(Loaded& loaded, const std::string& path, uint64_t start, uint64_t end, int ioMode,
                     const std::shared_ptr<ThreadPool::Limiter>& limiter);

    std::string path;
    std::shared_ptr<ThreadPool> pool;
    int queueId;
    bool stopped = false;
    bool started = false;
    std::shared_ptr<Loaded> loaded = std::make_shared<Loaded>();
};
