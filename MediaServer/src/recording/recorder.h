#pragma once

#include "communication/communicatorBase.h"
#include "communication/messageContainer.h"
#include "recording/mipLevel.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class RecordingBlockData;
class RecordingFile;
class RtspSessionInfo;
class Sdp;

enum RecorderTriggerState : int { RecorderRecording = 0, RecorderWaiting = 1, RecorderStopping = 2 };

// Writes one incoming RTP stream into recording files on several mip levels
// at once: full levels keep every packet, sparse ones a key frame every spf
// seconds. Files rotate at key frames; a triggered recorder keeps a
// prebuffer while it waits and records on for the postbuffer after a stop.
// Every file is reported to the listeners as a block. Loop thread only.
class Recorder : public CommunicatorBase {
public:
    static constexpr uint64_t kNoStartTime = UINT64_MAX;
    // A frame whose end never comes is written in pieces of this many packets.
    static constexpr size_t kMaxPendingPackets = 4096;
    // Packets sent ahead of a key-frame slice in its access unit (delimiter,
    // parameter sets, SEI) open the key frame's file with it, up to this
    // many; a longer run is left where it came, in the previous file.
    static constexpr size_t kMaxKeyFramePrefix = 16;

    Recorder(const std::string& name, const std::vector<MipLevel>& mipLevels, int triggered, uint64_t startTime,
             uint32_t prebuffer, uint32_t postbuffer, std::shared_ptr<RtspSessionInfo> sessionInfo);
    // Takes over from the recorder of a stream that reconnected: same
    // settings and trigger state, the new session, and the levels continue
    // after what the previous one wrote.
    Recorder(const Recorder& previous, std::shared_ptr<RtspSessionInfo> sessionInfo);
    ~Recorder() override;

    void StartTriggered();
    void StopTriggered();
    RecorderTriggerState GetTriggerState() const { return state; }

    // Once per recorder: closes every open file and reports the valid ones
    // in one RecordingBlockCreated event.
    void CloseFiles(bool recordingStopped);

    std::vector<MipLevel> GetMipLevels() const { return mipLevels; }
    uint64_t GetStartTime() const { return startTime; }
    const std::string& GetName() const { return name; }
    // The open block of the first level with this spf, flushed to disk.
    std::shared_ptr<RecordingBlockData> GetRecordingInfo(int spf);
    // Releases, without events, the files of levels that started before time.
    void DropMipLevels(uint64_t time);

    // A waiting recorder keeps at most this many bytes of prebuffer: beyond
    // it the oldest key frame interval is dropped (a very long prebuffer
    // must not hold the whole stream in memory).
    static constexpr size_t kDefaultPrebufferLimit = 64 * 1024 * 1024;
    void SetPrebufferLimit(size_t bytes) { prebufferLimit = bytes; }

    // Wall clock of the postbuffer, microseconds; replaceable for tests.
    void SetClock(std::function<int64_t()> value) { clock = std::move(value); }

protected:
    void onInterleavedMessage(const InterleavedMessageContainer& container,
                              const std::shared_ptr<UserData>& userData) override;

private:
    struct LevelState {
        uint64_t notBefore = 0;
        uint64_t sparseGridStart = 0;
        uint64_t lastPrimaryTime = 0;
        std::array<uint64_t, 2> framesWritten{0, 0};
        int firstSegmentLength = 0;
        std::shared_ptr<RecordingFile> file;
        std::string relativePath;
        uint64_t blockStart = 0;
        uint64_t bytes = 0;
        std::array<uint32_t, 2> frameCount{0, 0};
        uint32_t lastVideoTimestamp = 0;
        uint64_t videoTicks = 0;
        uint64_t currentFileStartTime = 0;
        uint32_t lastPrimaryTimestamp = 0;
        std::shared_ptr<Sdp> sdp;
    };
    struct PrebufferEntry {
        InterleavedMessageContainer container;
        uint64_t time;
        bool keyStart;
    };

    void Init();
    // keyStart: the packet opens a key frame's access unit (its first
    // leading packet, or the key-frame slice itself), where files start.
    void ProcessMessage(const InterleavedMessageContainer& container, bool keyStart);
    void PrebufferMessage(const InterleavedMessageContainer& container, uint64_t t, bool keyStart);
    void DropPrebufferFront(size_t count);
    void RequestKeyFrame(const InterleavedMessage& message, uint64_t t, bool forced);
    void WriteToLevels(const InterleavedMessageContainer& container, uint64_t t, bool keyStart);
    bool IsLevelDue(size_t index, const InterleavedMessage& message, uint64_t t, bool keyStart);
    void WriteLevelMessage(size_t index, const InterleavedMessageContainer& container, uint64_t t, bool keyStart);
    uint64_t GetSegmentLength(size_t index) const;
    bool OpenLevelFile(size_t index, uint64_t t);
    void DropLevelFile(size_t index);
    void CloseLevelFile(size_t index, uint64_t time);
    uint64_t GetIndexTime(size_t index, const InterleavedMessage& message);
    void CountMessage(size_t index, const InterleavedMessage& message, uint64_t t);
    std::shared_ptr<RecordingBlockData> FillBlockData(uint64_t end, size_t index) const;
    bool ValidateBlock(const RecordingBlockData& block, size_t index, std::string* error) const;
    void NotifyWarning(const std::string& message);
    void NotifyBlock(unsigned type, const std::shared_ptr<RecordingBlockData>& block);

    std::string name;
    std::vector<MipLevel> mipLevels;
    int triggered = 0;
    uint64_t startTime = kNoStartTime;
    uint32_t prebuffer = 0;
    uint32_t postbuffer = 0;
    std::shared_ptr<RtspSessionInfo> sessionInfo;
    std::array<std::vector<InterleavedMessageContainer>, 2> pending;
    RecorderTriggerState state = RecorderRecording;
    uint64_t stopTime = 0;
    bool closed = false;
    // Index of the medium that paces the levels, not known until the first message.
    static constexpr int kPrimaryMediaUnknown = 2;
    int primaryMedia = kPrimaryMediaUnknown;
    bool hasVideo = true;
    std::array<int64_t, 2> timeOffset{0, 0};
    std::array<bool, 2> timeOffsetSet{false, false};
    uint64_t lastKeyFrameTime = 0;
    bool keyFrameRequested = false;
    std::vector<PrebufferEntry> prebufferList;
    size_t prebufferBytes = 0;
    size_t prebufferLimit = kDefaultPrebufferLimit;
    std::vector<LevelState> levels;
    std::function<int64_t()> clock;
};
