#pragma once

#include "aliases/recordingItem.h"
#include "communication/communicatorBase.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class Recorder;
class RecordingBlockData;
class RecordingFile;
class RtspSessionInfo;
class Timer;

// Rebuilds a recording file: its frames are replayed through a one-level
// recorder into a new file, which gets a fresh index; the new block goes to
// the done callback. Reads on the loop thread, one batch per loop pass.
// Nothing in the input is trusted: a damaged file gives every complete frame
// before the damage, or no block at all. The input file is never written.
class RecordingAnalyser : public CommunicatorBase,
                          public EventListener,
                          public std::enable_shared_from_this<RecordingAnalyser> {
public:
    using Done = std::function<void(const std::shared_ptr<RecordingBlockData>&)>;

    static constexpr size_t kBatchSize = 20;
    static constexpr const char* kRecorderName = "recover_recording";

    RecordingAnalyser();
    ~RecordingAnalyser() override;

    // Done is called exactly once, with the rebuilt block or an empty
    // pointer; it may be called before Start returns.
    void Start(const RecordingItem& item, const std::string& destination, Done done);
    // Ends a running restore without a block (its owner goes away).
    void Abort();

    void onEvent(const Id& source, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override;

private:
    struct ChannelState {
        uint32_t lastTimestamp = 0;
        uint64_t ticks = 0;
    };

    void Prepare();
    void ScheduleRead();
    void ReadBatch();
    void Forward(const std::shared_ptr<class InterleavedMessage>& message);
    void Finish(const std::shared_ptr<RecordingBlockData>& block);

    RecordingItem item;
    std::string destination;
    Done done;
    std::shared_ptr<RtspSessionInfo> session;
    std::shared_ptr<RecordingFile> source;
    std::shared_ptr<Recorder> recorder;
    std::array<ChannelState, 2> channelState{};
    std::array<uint32_t, 2> clockRate{0, 0};
    uint64_t fileStartTime = 0;
    std::unique_ptr<Timer> readTimer;
};
