/*
 * Plays a time range of one recording file: StartReading loads it, on a pool worker or the calling
 * thread, and ReadMessages then sends its messages on, followed by an end marker. The two threads
 * share only the Loaded object, which is filled before the ready signal is raised, so the
 * accessors test readiness before they look into it. A failed load also ends in ready, but leaves
 * no file, and IsValid stays false.
 */
#include "recording/recordingFileSource.h"

#include "communication/messageContainer.h"
#include "communication/recordingDownload.h"
#include "recording/recordingFile.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "utils/logger.h"

RecordingFileSource::RecordingFileSource(std::string path, uint64_t start, uint64_t end,
                                         std::shared_ptr<ThreadPool> pool, int queueId)
    : RecordingSource(start, end), path(std::move(path)), pool(std::move(pool)), queueId(queueId) {}

void RecordingFileSource::Load(Loaded& loaded, const std::string& path, uint64_t start, uint64_t end, int ioMode,
                               const std::shared_ptr<ThreadPool::Limiter>& limiter) {
    auto file = std::make_shared<RecordingFile>();
    if (!file->Open(path, RecordingFile::ModeRead, ioMode)) {
        LOG_DEBUG("RecordingFileSource - cannot open " + path);
        return;
    }
    const std::string& text = file->GetHeaderData();
    // Set before the range is prepared, so a description can be available even when the file turns
    // out to have no readable data.
    if (!text.empty())
        loaded.sdp = std::make_shared<Sdp>(text);
    if (!file->PrepareFileData(start, end) || !file->GetHeader())
        return;
    // Assigned only after the range was loaded, so a file that is present can be read and has a
    // header.
    loaded.file = file;
    if (limiter) {
        loaded.limiter = limiter;
        // GetSize gives the bytes held in the buffer here, not the size of the file.
        limiter->add(static_cast<int64_t>(file->GetSize()));
    }
}

void RecordingFileSource::StartReading() {
    if (started)
        return;
    started = true;
    // Checked again at play time: a link below the prefix may have been made
    // since the request was accepted.
    const std::string prefixError = RecordingFile::CheckRecordingsPrefix(path);
    if (!prefixError.empty()) {
        LOG_WARNING("RecordingFileSource - " + prefixError);
        // Ready without a file, so that whoever waits for this source goes on and finds it
        // invalid.
        SetReady();
        return;
    }
    if (!pool) {
        Load(*loaded, path, start, end, RecordingFile::IoStreamRead, nullptr);
        SetReady();
        return;
    }
    // The worker holds the loaded data only weakly (a source released
    // meanwhile is not loaded for nothing) and reports through the loop's
    // queue, never to the source itself.
    std::weak_ptr<Loaded> target = loaded;
    // Path, times and signal are copied into the task, because the source may be gone when it
    // runs.
    pool->addTask(queueId, [target, signal = GetReadySignal(), path = path, start = start,
                            end = end](const std::shared_ptr<ThreadPool::Limiter>& limiter) {
        auto into = target.lock();
        if (!into)
            return;
        Load(*into, path, start, end, RecordingFile::IoReadAll, limiter);
        signal.raise(); // last: a reader that sees ready also sees the file
    });
}

bool RecordingFileSource::IsValid() {
    return IsReady() && loaded->file != nullptr;
}

std::shared_ptr<Sdp> RecordingFileSource::GetSdp() {
    return IsReady() ? loaded->sdp : nullptr;
}

// How far into the loaded range the wanted start lies: start 3 s with a range from the key frame
// at 2 s gives 1 s.
uint64_t RecordingFileSource::GetStartOffset() {
    if (!IsValid())
        return 0;
    const uint64_t keyFrameTime = loaded->file->GetFirstKeyFrameTime();
    return keyFrameTime < start ? start - keyFrameTime : 0;
}

uint64_t RecordingFileSource::GetEndOffset() {
    if (!IsValid() || end == 0)
        return 0;
    const uint64_t keyFrameTime = loaded->file->GetFirstKeyFrameTime();
    return end > keyFrameTime ? end - keyFrameTime : 1; // a trim end before the range: nothing passes
}

// A file loaded whole is sent in one call. A streamed one sends up to 20 messages per call: 45
// messages take three calls, and the last one sends 5 and the final marker.
void RecordingFileSource::ReadMessages() {
    if (stopped || !IsValid())
        return;
    auto self = shared_from_this(); // a receiver may release this source
    auto file = loaded->file;
    auto header = file->GetHeader();
    const uint64_t previous = header->previousFileStartTime;
    const uint64_t fileStart = header->fileStartTime;
    const int limit = file->GetIoMode() == RecordingFile::IoStreamRead ? kStreamBatchSize : 0;
    for (int count = 0; limit == 0 || count < limit; ++count) {
        // Tested before each message, since a receiver may call Stop while handling the previous
        // one.
        if (stopped)
            return;
        auto message = file->ReadMessage();
        if (!message) {
            // Set before the marker goes out, so a call made from its receiver can't send a second
            // one.
            stopped = true; // the item ends once
            SendEndMarker(false, previous, fileStart);
            return;
        }
        MessageInfo info;
        info.recordingDownload =
            std::make_shared<Metadata::RecordingDownload>(Metadata::RecordingDownload{-1, false, previous, fileStart});
        sendInterleavedMessage(InterleavedMessageContainer(message, info));
    }
    // The batch is full but the file isn't finished: true tells this marker from the final one
    // above.
    if (!stopped)
        SendEndMarker(true, previous, fileStart);
}
