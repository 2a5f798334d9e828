/*
 * Rebuilds a recording by reading its packets back and replaying them as if they came from a live
 * stream. Start sets up source, session and recorder; timer passes then run ReadBatch, which hands
 * packets to Forward, and the recorder's events return through onEvent. Success, failure and abort
 * all end in Finish. The done callback doubles as the running flag: once it is empty, later reads
 * and events are ignored. The object must already be owned by a shared_ptr when Start is called,
 * because Prepare registers it through shared_from_this.
 */
#include "recording/recordingAnalyser.h"

#include "communication/messageContainer.h"
#include "recording/recorder.h"
#include "recording/recordingBlockData.h"
#include "recording/recordingFile.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"
#include "utils/timer.h"

#include <climits>
#include <filesystem>
#include <system_error>

namespace {

// Both paths name the same file, also through links or "..".
bool sameFile(const std::string& a, const std::string& b) {
    // Comparing normalized text comes first because it also works when the destination does not
    // exist yet.
    if (RecordingFile::NormalizePath("/", a) == RecordingFile::NormalizePath("/", b))
        return true;
    // The error_code overload reports a missing file through error instead of throwing, and that
    // case counts as two different files.
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

} // namespace

RecordingAnalyser::RecordingAnalyser() : CommunicatorBase(CommunicatorTypeRecordingAnalyser) {}

RecordingAnalyser::~RecordingAnalyser() {
    // The recorder closes its file when it goes; nobody listens any more.
    done = nullptr;
    readTimer.reset();
}

void RecordingAnalyser::Start(const RecordingItem& value, const std::string& destinationTemplate, Done callback) {
    item = value;
    destination = destinationTemplate;
    done = std::move(callback);
    try {
        Prepare();
        ScheduleRead();
    } catch (const RuntimeError& error) {
        LOG_WARNING("RecordingAnalyser (" + item.path + "): " + error.what() + " (" + error.fileName() + ":" +
                    std::to_string(error.line) + ")");
        recorder.reset();
        source.reset();
        Finish(nullptr);
    }
}

// Throws RuntimeError on any refusal, which Start turns into an empty result. The path checks must
// stay ahead of the recorder's construction.
void RecordingAnalyser::Prepare() {
    if (item.type != RecordingItem::TypeFile)
        THROW_RUNTIME_ERROR("unsupported recording type");

    const auto sourcePath = RecordingFile::BuildPath(item.path, 0, 0);
    const auto destinationPath = RecordingFile::BuildPath(destination, 0, 0);
    for (const auto* path : {&sourcePath.path, &destinationPath.path}) {
        const std::string error = RecordingFile::CheckRecordingsPrefix(*path);
        if (!error.empty())
            THROW_RUNTIME_ERROR(error);
    }
    // The recorder truncates its file at open: the input must survive.
    if (sameFile(sourcePath.path, destinationPath.path))
        THROW_RUNTIME_ERROR("destination is the recording file itself: " + destinationPath.path);

    source = std::make_shared<RecordingFile>();
    // Negative trims become 0 here, since the cast below would turn -1 into 18446744073709551615.
    const int64_t trimStart = item.trimStartTime > 0 ? item.trimStartTime : 0;
    const int64_t trimEnd = item.trimEndTime > 0 ? item.trimEndTime : 0;
    if (!source->Open(sourcePath.path, RecordingFile::ModeRead, RecordingFile::IoStreamRead) ||
        !source->PrepareFileData(static_cast<uint64_t>(trimStart), static_cast<uint64_t>(trimEnd)))
        THROW_RUNTIME_ERROR("read file error");
    const auto header = source->GetHeader();
    if (!header)
        THROW_RUNTIME_ERROR("read file error");
    fileStartTime = header->fileStartTime;

    session = std::make_shared<RtspSessionInfo>();
    auto sdp = std::make_unique<Sdp>(source->GetHeaderData());
    // Index 0 is video and 1 is audio, the same order as channelState. The rates are read before
    // sdp is moved into the session.
    clockRate = {sdp->GetSampleInfo(MediaTypeVideo).clockRate, sdp->GetSampleInfo(MediaTypeAudio).clockRate};
    session->SetSdp(std::move(sdp));
    session->SetVideoChannel(header->videoChannel);
    session->SetAudioChannel(header->audioChannel);

    // One file however long the recording: a segment that never ends.
    MipLevel level;
    level.recordingFilePath = destinationPath.relativePath;
    level.firstSegmentDuration = INT_MAX;
    level.segmentDuration = INT_MAX;
    recorder = std::make_shared<Recorder>(kRecorderName, std::vector<MipLevel>{level}, 0, Recorder::kNoStartTime, 0, 0,
                                          session);
    recorder->addListener(shared_from_this());
    addLink(recorder, nullptr, true, true);
}

// The timer holds only a weak pointer, so a scheduled read does not keep the analyser alive.
void RecordingAnalyser::ScheduleRead() {
    std::weak_ptr<RecordingAnalyser> weak = weak_from_this();
    readTimer = std::make_unique<Timer>(
        [weak](const std::shared_ptr<UserData>&) {
            if (auto self = weak.lock())
                self->ReadBatch();
        },
        nullptr);
}

void RecordingAnalyser::ReadBatch() {
    // Finish may drop the last outside owner in the middle of this method, while members are still
    // used afterwards.
    auto self = shared_from_this();
    if (!done || !source || !recorder)
        return;
    for (size_t n = 0; n < kBatchSize; ++n) {
        auto message = source->ReadMessage();
        if (!message) {
            // Every frame is in: the recorder reports its one block.
            source.reset();
            // A block event handled during this call finishes the job in onEvent, and the Finish
            // below then does nothing. Without one, it reports an empty result.
            recorder->CloseFiles(true);
            Finish(nullptr);
            return;
        }
        Forward(message);
        // A recorder warning raised while forwarding may already have finished the job.
        if (!done)
            return;
    }
    ScheduleRead();
}

void RecordingAnalyser::Forward(const std::shared_ptr<InterleavedMessage>& message) {
    // Parameter sets and SEI travel as media packets too, not flagged RTP.
    if (message->IsRtcp() || (message->GetMediaType() != MediaTypeVideo && message->GetMediaType() != MediaTypeAudio))
        return;
    const size_t m = message->GetMediaType() == MediaTypeVideo ? 0 : 1;
    auto& state = channelState[m];
    const uint32_t timestamp = message->GetTimestamp();
    if (state.lastTimestamp != 0)
        state.ticks += static_cast<uint32_t>(timestamp - state.lastTimestamp);
    state.lastTimestamp = timestamp;
    // Microseconds since the channel's first packet: 180000 ticks at 90000 Hz give 2000000. A
    // clock rate of 0 leaves every packet of the channel at fileStartTime.
    const uint64_t elapsed = clockRate[m] == 0 ? 0 : state.ticks * 1000000 / clockRate[m];

    MessageInfo info;
    info.binary = true;
    info.time = fileStartTime + elapsed;
    // The message points into the read buffer, which moves on.
    sendInterleavedMessage(InterleavedMessageContainer::clone(InterleavedMessageContainer(message, info)));
}

void RecordingAnalyser::onEvent(const Id&, const unsigned& type, const std::string& message,
                                const std::shared_ptr<EventMetadata>& metadata) {
    if (!done)
        return;
    // A warning ends the rebuild just as an error does, with no block.
    if (type == Warning || type == Error) {
        LOG_WARNING("RecordingAnalyser (" + item.path + ") - " + message);
        Finish(nullptr);
    } else if (type == RecordingBlockCreated) {
        auto block = std::dynamic_pointer_cast<MetadataRecordingBlock>(metadata);
        // The recorder has a single level, so the first block is the result; missing metadata or
        // an empty list gives an empty pointer.
        Finish(block && !block->blocks.empty() ? block->blocks.front() : nullptr);
    }
}

void RecordingAnalyser::Abort() {
    readTimer.reset();
    Finish(nullptr);
}

// Only the first call gets through, which is what limits the callback to one invocation.
void RecordingAnalyser::Finish(const std::shared_ptr<RecordingBlockData>& block) {
    if (!done)
        return;
    // The callback may release the last owner of this analyser.
    auto self = weak_from_this().lock();
    // The callback is moved out and done cleared before the call, so a nested Finish or Abort
    // returns at once. The explicit nullptr is needed because a moved-from std::function is not
    // guaranteed to be empty.
    Done callback = std::move(done);
    done = nullptr;
    readTimer.reset();
    callback(block);
}
