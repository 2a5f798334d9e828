/*
 * Gives recording sources their two signals: the end marker, a container without a message sent to
 * the links, and readiness, a shared flag followed by a handler posted through the stored poster.
 */
#include "recording/recordingSource.h"

#include "communication/messageContainer.h"
#include "communication/recordingDownload.h"

void RecordingSource::SendEndMarker(bool moreData, uint64_t previousFileStartTime, uint64_t fileStartTime) {
    InterleavedMessageContainer marker;
    marker.info.last = true;
    marker.info.recordingDownload = std::make_shared<Metadata::RecordingDownload>(
        Metadata::RecordingDownload{-1, moreData, previousFileStartTime, fileStartTime});
    sendInterleavedMessage(marker);
}

void RecordingSource::SetReadyHandler(LoopTaskQueue::Poster poster, LoopTaskQueue::Task handler) {
    readyPoster = std::move(poster);
    readyHandler = std::move(handler);
}

void RecordingSource::ReadySignal::raise() const {
    ready->store(true); // first: the handler finds the source ready
    // Without a handler the flag alone changes, and IsReady has to be polled.
    if (handler)
        poster.post(handler);
}
