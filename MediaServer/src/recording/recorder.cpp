/*
 * Cuts a live packet stream into recording files, with at most one open file per mip level.
 * Packets are held per medium until their frame ends, then go through the trigger state, which
 * writes them, keeps them in the prebuffer or closes the files after the postbuffer. Each level
 * decides for itself whether a packet is due and when to open or close its file. Finished files
 * are described by block data, validated and announced to listeners. Nothing is recorded until the
 * session has an SDP.
 */
#include "recording/recorder.h"

#include "recording/directories.h"
#include "recording/recordingBlockData.h"
#include "recording/recordingFile.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"
#include "utils/timeUtils.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {

// Microseconds per second: message times are in microseconds, configured durations in seconds.
constexpr uint64_t kUs = 1000000;
constexpr mode_t kFolderMode = 0755;

// 0 video, 1 audio, -1 anything else (RTCP, unknown channels).
int mediaIndex(const InterleavedMessage& message) {
    if (message.IsRtcp())
        return -1;
    if (message.GetMediaType() == MediaTypeVideo)
        return MediaIndexVideo;
    if (message.GetMediaType() == MediaTypeAudio)
        return MediaIndexAudio;
    return -1;
}

// Gives 0 when t lies before the start. A plain unsigned difference would become huge and make a
// segment look overdue.
uint64_t elapsed(uint64_t t, uint64_t since) {
    return t > since ? t - since : 0;
}

// Whether `before`, just ahead of a key-frame slice with this timestamp,
// belongs to the slice's access unit.
bool leadsKeyFrame(const InterleavedMessage& before, uint32_t timestamp) {
    return before.GetTimestamp() == timestamp && !before.IsKeyFrame() && !before.IsFrameEnd();
}

} // namespace

Recorder::Recorder(const std::string& name, const std::vector<MipLevel>& mipLevels, int triggered, uint64_t startTime,
                   uint32_t prebuffer, uint32_t postbuffer, std::shared_ptr<RtspSessionInfo> sessionInfo)
    : CommunicatorBase(CommunicatorTypeRecorder), name(name), mipLevels(mipLevels), triggered(triggered),
      startTime(startTime), prebuffer(prebuffer), postbuffer(postbuffer), sessionInfo(std::move(sessionInfo)),
      state(triggered != 0 ? RecorderWaiting : RecorderRecording), clock(currentTimeUs) {
    Init();
}

Recorder::Recorder(const Recorder& previous, std::shared_ptr<RtspSessionInfo> sessionInfo)
    : CommunicatorBase(CommunicatorTypeRecorder), name(previous.name), mipLevels(previous.mipLevels),
      triggered(previous.triggered), startTime(previous.startTime), prebuffer(previous.prebuffer),
      postbuffer(previous.postbuffer), sessionInfo(std::move(sessionInfo)), state(previous.state),
      stopTime(previous.stopTime), clock(previous.clock) {
    // Settings, trigger state and stop time carry over from the previous recorder; open files, the
    // prebuffer and the time offsets do not.
    Init();
    for (size_t i = 0; i < levels.size() && i < previous.levels.size(); ++i) {
        // Keeps the spacing of a sparse level across the change of recorder: with spf 10 and a
        // last frame at 100 s, nothing before 110 s is taken. A dense level only has to reach the
        // last time already recorded.
        const uint64_t after =
            previous.levels[i].lastPrimaryTime + static_cast<uint64_t>(std::max(mipLevels[i].spf, 0)) * kUs;
        levels[i].notBefore = std::max(static_cast<uint64_t>(std::max<int64_t>(mipLevels[i].firstFrameTime, 0)), after);
    }
}

Recorder::~Recorder() {
    // Reports the files still open; does nothing if CloseFiles has already run.
    CloseFiles(true);
}

void Recorder::Init() {
    closed = false;
    primaryMedia = kPrimaryMediaUnknown;
    hasVideo = true;
    timeOffsetSet = {false, false};
    lastKeyFrameTime = 0;
    keyFrameRequested = false;
    levels.resize(mipLevels.size());
    for (size_t i = 0; i < mipLevels.size(); ++i) {
        const auto& level = mipLevels[i];
        // The first segment gets a random length, so levels and recorders started together need
        // not all cut at the same moment. With 10 and 60 seconds the range is 51 and the length 10
        // to 60. A first duration above the segment duration is taken as it is.
        const int64_t range = static_cast<int64_t>(level.segmentDuration) - level.firstSegmentDuration + 1;
        levels[i].firstSegmentLength =
            range >= 1 ? level.firstSegmentDuration + static_cast<int>(rand() % range) : level.firstSegmentDuration;
        levels[i].notBefore = static_cast<uint64_t>(std::max<int64_t>(level.firstFrameTime, 0));
    }
}

void Recorder::onInterleavedMessage(const InterleavedMessageContainer& container, const std::shared_ptr<UserData>&) {
    if (!container.message || !sessionInfo || !sessionInfo->GetSdp())
        return;
    // Decided on the first message that finds an SDP. The primary medium is video if there is any,
    // and its times serve as the end of files that are closed without a new packet to end them.
    if (primaryMedia == kPrimaryMediaUnknown) {
        hasVideo = sessionInfo->GetSdp()->HasChannel(MediaTypeVideo);
        primaryMedia = hasVideo ? MediaIndexVideo : MediaIndexAudio;
    }
    const int m = mediaIndex(*container.message);
    if (m < 0)
        return;
    // Whole frames reach the trigger logic and the levels together. The
    // incoming bytes live only for this call, so held packets are copies.
    if (!container.message->IsFrameEnd() && pending[m].size() < kMaxPendingPackets) {
        pending[m].push_back(InterleavedMessageContainer::clone(container));
        return;
    }
    auto frame = std::move(pending[m]);
    pending[m].clear();
    // An access unit whose delimiter and parameter sets come as packets of
    // their own ahead of the key-frame slice starts with them: a file opened
    // at the slice alone would lack them and leave them at the end of the
    // previous one. They are in this frame, so nothing more is held.
    const size_t count = frame.size() + 1;
    // Index i runs over the held packets, and the last index is the packet that has just arrived.
    const auto at = [&](size_t i) -> const InterleavedMessage& {
        return i < frame.size() ? *frame[i].message : *container.message;
    };
    std::vector<bool> keyStarts(count, false);
    for (size_t key = 0; key < count; ++key) {
        if (!at(key).IsKeyFrame())
            continue;
        // Walks back from the key-frame slice over the packets that lead it. With three parameter
        // packets at 0 to 2 and the slice at 3, all of one timestamp, packet 0 is marked as the
        // start, provided the prefix limit allows three.
        size_t first = key;
        while (first > 0 && leadsKeyFrame(at(first - 1), at(key).GetTimestamp()) && first + kMaxKeyFramePrefix > key)
            --first;
        if (first > 0 && leadsKeyFrame(at(first - 1), at(key).GetTimestamp()))
            first = key; // more than a prefix: not worth treating apart
        keyStarts[first] = true;
    }
    for (size_t i = 0; i < frame.size(); ++i)
        ProcessMessage(frame[i], keyStarts[i]);
    ProcessMessage(container, keyStarts.back());
}

void Recorder::ProcessMessage(const InterleavedMessageContainer& container, bool keyStart) {
    const InterleavedMessage& message = *container.message;
    const int m = mediaIndex(message);
    // With a start time given, the first packet of each medium is placed on it: start 5000000 and
    // packet time 2000000 give an offset of 3000000, so a packet at 2040000 is recorded as
    // 5040000.
    if (!timeOffsetSet[m]) {
        timeOffsetSet[m] = true;
        timeOffset[m] =
            startTime == kNoStartTime ? 0 : static_cast<int64_t>(startTime) - static_cast<int64_t>(container.info.time);
    }
    // A negative offset works too: the unsigned addition wraps round to the right difference.
    const uint64_t t = container.info.time + static_cast<uint64_t>(timeOffset[m]);
    if (message.IsKeyFrame())
        lastKeyFrameTime = t;

    // The postbuffer is measured on the recorder's clock, as StopTriggered set it, not on message
    // times.
    if (state == RecorderRecording || (state == RecorderStopping && static_cast<uint64_t>(clock()) <= stopTime)) {
        WriteToLevels(container, t, keyStart);
        return;
    }
    // A stop time is still set only on the first packet after the postbuffer, so this runs once
    // per stop. The same packet then goes on to the prebuffer below.
    if (stopTime != 0) {
        // The postbuffer has run out.
        stopTime = 0;
        state = RecorderWaiting;
        // StartTriggered leaves its entries in the list; if they stayed, the next trigger would
        // write them a second time.
        prebufferList.clear();
        prebufferBytes = 0;
        // Asked for at once, because the prebuffer can only begin at a key frame.
        RequestKeyFrame(message, t, true);
        for (size_t i = 0; i < levels.size(); ++i) {
            if (!levels[i].file)
                continue;
            // The next file comes after a gap, so its header must not name this one as its
            // predecessor.
            levels[i].currentFileStartTime = 0;
            CloseLevelFile(i, levels[i].lastPrimaryTime);
        }
    }
    if (state == RecorderWaiting) {
        PrebufferMessage(container, t, keyStart);
        RequestKeyFrame(message, t, false);
    }
}

void Recorder::PrebufferMessage(const InterleavedMessageContainer& container, uint64_t t, bool keyStart) {
    if (keyStart) {
        const uint64_t reach = static_cast<uint64_t>(prebuffer) * kUs;
        // Searches from the newest entry for a key start that is already old enough, and drops
        // what lies before it. With a prebuffer of 5 s, key starts at 0, 4 and 8 s and a new one
        // at 10 s, the list then begins at 4 s. Entry 0 is not tested, as there is nothing before
        // it to drop.
        for (size_t i = prebufferList.size(); i-- > 1;) {
            const auto& entry = prebufferList[i];
            if (entry.keyStart && entry.time + reach <= t) {
                DropPrebufferFront(i);
                break;
            }
        }
    }
    // A key-frame slice whose leading packets went to the postbuffer still
    // starts the prebuffer.
    if (prebufferList.empty() && !keyStart && !container.message->IsKeyFrame())
        return;
    // The first entry counts as a key start even if it is a bare slice, so the list begins at a
    // point where a file can open.
    prebufferList.push_back({InterleavedMessageContainer::clone(container), t, keyStart || prebufferList.empty()});
    prebufferBytes += container.message->GetSize();
    // Over the byte limit, everything up to the next key start goes, since the rest of a group is
    // useless without its key frame. If there is no later key start the list empties and waits for
    // one.
    while (prebufferBytes > prebufferLimit && !prebufferList.empty()) {
        size_t next = 1;
        while (next < prebufferList.size() && !prebufferList[next].keyStart)
            ++next;
        DropPrebufferFront(next);
    }
}

void Recorder::DropPrebufferFront(size_t count) {
    // The sizes are read before the erase; count must not exceed the list's length.
    for (size_t i = 0; i < count; ++i)
        prebufferBytes -= prebufferList[i].container.message->GetSize();
    prebufferList.erase(prebufferList.begin(), prebufferList.begin() + static_cast<ptrdiff_t>(count));
}

void Recorder::RequestKeyFrame(const InterleavedMessage& message, uint64_t t, bool forced) {
    if (!forced && mediaIndex(message) != MediaIndexVideo)
        return;
    if (message.IsKeyFrame())
        keyFrameRequested = false;
    // Unless forced, one request is made when the last key frame is more than a second old, and no
    // other until a key frame arrives. Regular key frames keep the start of the prebuffer close to
    // the time asked for.
    if (forced || (!keyFrameRequested && t - lastKeyFrameTime > kUs)) {
        keyFrameRequested = true;
        notifyListeners(KeyFrameRequest, "", nullptr);
    }
}

void Recorder::StartTriggered() {
    if (triggered != 1)
        return;
    if (state == RecorderWaiting) {
        // Writing notifies listeners, so the loop runs over a copy that stays valid if one of them
        // causes the list to change.
        const auto entries = prebufferList;
        for (const auto& entry : entries)
            WriteToLevels(entry.container, entry.time, entry.keyStart);
    }
    // A start during the postbuffer only cancels the stop: the files are still open and the
    // packets are already in them, so nothing is replayed.
    state = RecorderRecording;
    stopTime = 0;
}

void Recorder::StopTriggered() {
    if (triggered != 1 || state != RecorderRecording)
        return;
    // The files stay open. They are closed in ProcessMessage by the first packet handled after the
    // stop time: with the clock at 100 s and a postbuffer of 5, after 105 s.
    state = RecorderStopping;
    stopTime = static_cast<uint64_t>(clock()) + static_cast<uint64_t>(postbuffer) * kUs;
}

void Recorder::WriteToLevels(const InterleavedMessageContainer& container, uint64_t t, bool keyStart) {
    for (size_t i = 0; i < levels.size(); ++i)
        WriteLevelMessage(i, container, t, keyStart);
}

bool Recorder::IsLevelDue(size_t index, const InterleavedMessage& message, uint64_t t, bool keyStart) {
    auto& level = levels[index];
    if (t < level.notBefore)
        return false;
    const int spf = mipLevels[index].spf;
    if (spf == 0)
        return true;
    // A sparse level holds video key frames only: the key frame's access
    // unit from its first packet on.
    if (mediaIndex(message) != MediaIndexVideo)
        return false;
    // The later packets of a key frame are recognised by the timestamp that CountMessage stored
    // for its first one.
    if (!keyStart && !message.IsKeyFrame() && message.GetTimestamp() != level.lastPrimaryTimestamp)
        return false;
    if (level.sparseGridStart == 0)
        level.sparseGridStart = t;
    // Slots are counted from the first frame, so late key frames do not add up to a drift: with
    // spf 10 and a start at 100 s, a frame taken at 113 s is followed by one due at 120 s, not 123
    // s. The count rises only at the frame's end, so all its packets pass.
    return t >= level.sparseGridStart + level.framesWritten[MediaIndexVideo] * static_cast<uint64_t>(spf) * kUs;
}

void Recorder::WriteLevelMessage(size_t index, const InterleavedMessageContainer& container, uint64_t t,
                                 bool keyStart) {
    const InterleavedMessage& message = *container.message;
    if (!IsLevelDue(index, message, t, keyStart))
        return;
    auto& level = levels[index];
    const int spf = mipLevels[index].spf;
    // Without video every packet may start a file.
    const bool unitStart = keyStart || !hasVideo;
    // A dense file is closed before the key frame is written, so that the next file starts with
    // it. Segments therefore run over: with 60 s and a key frame every 7 s, the cut comes at 63 s.
    if (unitStart && level.file && spf == 0 && elapsed(t, level.blockStart) >= GetSegmentLength(index))
        CloseLevelFile(index, t);
    // A key-frame slice opens a file also when its leading packets were not
    // due here (before the level's first time, say).
    if (!level.file && (unitStart || message.IsKeyFrame()))
        OpenLevelFile(index, t);
    // GetIndexTime advances the level's tick count, so it must run exactly once for each packet
    // written. After a failed write the file is given up, and the level waits for the next point
    // where one can open.
    if (level.file && !level.file->WriteMessage(message.GetData(), message.GetSize(), GetIndexTime(index, message),
                                                message.IsKeyFrame())) {
        DropLevelFile(index);
        NotifyWarning("recorder - write message data");
    }
    // Counts even when no file is open, so the grid of a sparse level moves on after a failed
    // open.
    CountMessage(index, message, t);
    if (spf != 0 && message.IsFrameEnd() && level.file) {
        auto block = FillBlockData(t, index);
        if (ValidateBlock(*block, index, nullptr))
            NotifyBlock(RecordingBlockNewFrame, block);
        // Closes a sparse file when the next slot would reach the segment length: with spf 10 and
        // 60 s, frames at 0 to 50 s fit, and the sixth closes it. The file is tested again because
        // a listener may have dropped it during the notification.
        if (level.file && static_cast<uint64_t>(spf) * kUs + elapsed(t, level.blockStart) >= GetSegmentLength(index))
            CloseLevelFile(index, t);
    }
}

uint64_t Recorder::GetSegmentLength(size_t index) const {
    // A first length of 0 means the first segment is over, or none was configured, and the regular
    // duration applies.
    const int seconds =
        levels[index].firstSegmentLength != 0 ? levels[index].firstSegmentLength : mipLevels[index].segmentDuration;
    return static_cast<uint64_t>(std::max(seconds, 0)) * kUs;
}

void Recorder::DropLevelFile(size_t index) {
    // Gives the file up without announcing a block, and keeps the next header from pointing back
    // to it.
    levels[index].file.reset();
    levels[index].currentFileStartTime = 0;
}

bool Recorder::OpenLevelFile(size_t index, uint64_t t) {
    auto& level = levels[index];
    const auto& mip = mipLevels[index];
    const auto paths = RecordingFile::BuildPath(mip.recordingFilePath, t, static_cast<uint32_t>(std::max(mip.spf, 0)));
    // A template is checked where it is accepted; what it expands to is
    // checked again before anything is created.
    const std::string prefixError = RecordingFile::CheckRecordingsPrefix(paths.path);
    if (!prefixError.empty()) {
        LOG_WARNING("Recorder (" + name + ") - " + prefixError);
        DropLevelFile(index);
        NotifyWarning("recorder - open file error: " + paths.path);
        return false;
    }
    if (!paths.folder.empty() && !isDirectory(paths.folder))
        makeDirectories(paths.folder, kFolderMode);

    // The counters start afresh with each file; framesWritten does not, as it carries the grid of
    // a sparse level across files.
    level.relativePath = paths.relativePath;
    level.blockStart = t;
    level.bytes = 0;
    level.frameCount = {0, 0};
    level.lastVideoTimestamp = 0;
    level.videoTicks = 0;

    level.file = std::make_shared<RecordingFile>();
    if (!level.file->Open(paths.path, RecordingFile::ModeWrite,
                          mip.spf == 0 ? RecordingFile::IoBufferedWrite : RecordingFile::IoDirectWrite)) {
        DropLevelFile(index);
        NotifyWarning("recorder - open file error: " + paths.path);
        return false;
    }
    if (!level.sdp && sessionInfo && sessionInfo->GetSdp()) {
        level.sdp = std::make_shared<Sdp>(*sessionInfo->GetSdp());
        // A sparse level holds no audio, so its SDP must not list any: ValidateBlock rejects a
        // block whose SDP names a medium without frames.
        level.sdp->KeepChannels(mip.spf != 0 ? MediaTypeVideo : MediaTypeAll);
    }
    if (!level.sdp || level.sdp->GetText().empty()) {
        DropLevelFile(index);
        NotifyWarning("recorder - no sdp data found");
        return false;
    }
    RecordingFile::FileHeader header;
    // Still the start of the file before this one; it is replaced further down, once the header
    // has been written.
    header.previousFileStartTime = level.currentFileStartTime;
    header.fileStartTime = t;
    header.videoChannel = sessionInfo->GetVideoChannel();
    header.audioChannel = sessionInfo->GetAudioChannel();
    header.headerDataLength = static_cast<uint32_t>(level.sdp->GetText().size());
    if (!level.file->WriteHeader(header) || !level.file->WriteMessage(level.sdp->GetText(), 0, false)) {
        DropLevelFile(index);
        NotifyWarning("recorder - write file header");
        return false;
    }
    level.bytes = RecordingFile::HeaderSize(header.version) + header.headerDataLength;
    level.currentFileStartTime = t;
    // Announced without validation: at this point the duration and the frame counts are 0, which
    // ValidateBlock would refuse.
    NotifyBlock(RecordingBlockStart, FillBlockData(t, index));
    return true;
}

void Recorder::CloseLevelFile(size_t index, uint64_t time) {
    auto& level = levels[index];
    // The footer can only be asked for while the file object exists, so its size is added before
    // the reset.
    if (auto footer = level.file ? level.file->GetFooter() : nullptr)
        level.bytes += footer->size();
    level.firstSegmentLength = 0;
    level.file.reset();
    // The block is built from the level's own fields, which outlive the file until the next one
    // opens.
    auto block = FillBlockData(time, index);
    std::string error;
    if (ValidateBlock(*block, index, &error)) {
        NotifyBlock(RecordingBlockCreated, block);
        return;
    }
    RuntimeError failure("", __FILE__, __LINE__);
    notifyListeners(Error, error, std::make_shared<MetadataError>(&failure));
}

uint64_t Recorder::GetIndexTime(size_t index, const InterleavedMessage& message) {
    if (mediaIndex(message) != MediaIndexVideo)
        return 0;
    auto& level = levels[index];
    // The signed 32-bit difference survives a timestamp wrap: from 4294967000 to 3000 is a step of
    // 3296 ticks. A B-frame's backward step is negative and lowers the sum.
    if (level.lastVideoTimestamp != 0)
        level.videoTicks += static_cast<uint64_t>(
            static_cast<int64_t>(static_cast<int32_t>(message.GetTimestamp() - level.lastVideoTimestamp)));
    level.lastVideoTimestamp = message.GetTimestamp();
    const uint32_t rate = level.sdp ? level.sdp->GetSampleInfo(MediaTypeVideo).clockRate : 0;
    // Multiplied before dividing to keep the fraction: 45000 ticks at 90000 Hz give 500000 µs from
    // the file's first video packet.
    return rate == 0 ? 0 : level.videoTicks * kUs / rate;
}

void Recorder::CountMessage(size_t index, const InterleavedMessage& message, uint64_t t) {
    auto& level = levels[index];
    const int m = mediaIndex(message);
    level.bytes += message.GetSize();
    if (m == primaryMedia) {
        level.lastPrimaryTimestamp = message.GetTimestamp();
        level.lastPrimaryTime = t;
    }
    if (message.IsFrameEnd()) {
        // A video frame counts once, at its last packet, while an audio packet counts every access
        // unit it carries.
        const uint64_t frames = m == 0 ? 1 : message.GetAccessUnits().size();
        level.framesWritten[static_cast<size_t>(m)] += frames;
        level.frameCount[static_cast<size_t>(m)] += static_cast<uint32_t>(frames);
    }
}

std::shared_ptr<RecordingBlockData> Recorder::FillBlockData(uint64_t end, size_t index) const {
    const auto& level = levels[index];
    auto block = std::make_shared<RecordingBlockData>();
    block->recordingFilePath = level.relativePath;
    block->startTime = level.blockStart;
    block->endTime = end;
    // Wraps if the end lies before the start, which is why ValidateBlock compares the two times
    // before it looks at the duration.
    block->duration = end - level.blockStart;
    // Capped, so a larger file reports 4294967295 bytes instead of a small wrapped number.
    block->bytes = static_cast<uint32_t>(std::min<uint64_t>(level.bytes, std::numeric_limits<uint32_t>::max()));
    block->videoFrameCount = level.frameCount[MediaIndexVideo];
    block->audioFrameCount = level.frameCount[MediaIndexAudio];
    block->spf = mipLevels[index].spf;
    block->sdp = level.sdp;
    return block;
}

bool Recorder::ValidateBlock(const RecordingBlockData& block, size_t index, std::string* error) const {
    const auto& mip = mipLevels[index];
    // A sparse file may hold a single frame, so only there may start and end be equal.
    if (block.startTime == block.endTime && mip.spf == 0) {
        LOG_DEBUG("Recorder (" + name + ") - invalid recording duration 0");
        return false;
    }
    const bool sdpVideo = block.sdp && block.sdp->HasChannel(MediaTypeVideo);
    const bool sdpAudio = block.sdp && block.sdp->HasChannel(MediaTypeAudio);
    // The media named in the SDP and the media with frames must match in both directions.
    if (sdpVideo != (block.videoFrameCount != 0) || sdpAudio != (block.audioFrameCount != 0)) {
        LOG_DEBUG("Recorder (" + name + ") - incomplete recording, audio or video packets are missing");
        return false;
    }
    if (block.endTime >= block.startTime) {
        // Twice the segment duration is allowed because a dense file has to wait for a key frame
        // to close: 60 s may grow to 120 s.
        const uint64_t limit = static_cast<uint64_t>(std::max(mip.segmentDuration, 0)) * 2 * kUs;
        if (limit >= block.duration)
            return true;
        if (error)
            *error = "Recorder (" + name + ") - recording duration is too long" +
                     ", duration: " + std::to_string(block.duration / kUs) +
                     ", expected duration: " + std::to_string(mip.segmentDuration);
        return false;
    }
    if (error)
        *error = "Recorder (" + name + ") - recording start time is bigger than end time";
    return false;
}

void Recorder::NotifyWarning(const std::string& message) {
    RuntimeError failure("", __FILE__, __LINE__);
    notifyListeners(Warning, message, std::make_shared<MetadataError>(&failure));
}

void Recorder::NotifyBlock(unsigned type, const std::shared_ptr<RecordingBlockData>& block) {
    notifyListeners(
        type, "",
        std::make_shared<MetadataRecordingBlock>(name, false, std::vector<std::shared_ptr<RecordingBlockData>>{block}));
}

void Recorder::CloseFiles(bool recordingStopped) {
    if (closed)
        return;
    // Set before any listener is told, so a call that leads back here returns at once.
    closed = true;
    std::vector<std::shared_ptr<RecordingBlockData>> blocks;
    for (size_t i = 0; i < levels.size(); ++i) {
        auto& level = levels[i];
        if (!level.file)
            continue;
        if (auto footer = level.file->GetFooter())
            level.bytes += footer->size();
        level.firstSegmentLength = 0;
        level.file.reset();
        auto block = FillBlockData(level.lastPrimaryTime, i);
        if (ValidateBlock(*block, i, nullptr))
            blocks.push_back(block);
    }
    // All levels go out in one notification, sent even when no block is valid, so listeners still
    // get the recordingStopped flag.
    notifyListeners(RecordingBlockCreated, "",
                    std::make_shared<MetadataRecordingBlock>(name, recordingStopped, std::move(blocks)));
}

std::shared_ptr<RecordingBlockData> Recorder::GetRecordingInfo(int spf) {
    for (size_t i = 0; i < levels.size(); ++i) {
        if (mipLevels[i].spf != spf || !levels[i].file)
            continue;
        // The file stays open and the block is a snapshot of it up to the last primary packet;
        // flushing first lets a reader find what the block counts.
        levels[i].file->Flush();
        auto block = FillBlockData(levels[i].lastPrimaryTime, i);
        if (ValidateBlock(*block, i, nullptr))
            return block;
    }
    return nullptr;
}

void Recorder::DropMipLevels(uint64_t time) {
    for (auto& level : levels) {
        // Files begun before the given time are released without a block being announced. The
        // level opens a new one at its next key frame, with the regular segment length.
        if (level.blockStart < time) {
            level.firstSegmentLength = 0;
            level.file.reset();
        }
    }
}
