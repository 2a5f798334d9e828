/*
 * Resolves a switcher source to the objects behind it: a live one is looked up by sourceName on
 * each call, so a removed stream gives null or not ready, while a recording answers from its own
 * publisher. For recordings, queuePlay counts appended plays and startsQueuedPlay uses them up as
 * segments change.
 */
#include "switcher/switcherStreamInfo.h"

#include "communication/clientConnectionBase.h"
#include "communication/connectionLive.h"
#include "communication/messageContainer.h"
#include "communication/recordingDownload.h"
#include "recording/recordingPublisher.h"
#include "serverContext.h"

std::shared_ptr<ConnectionLive> SwitcherStreamInfo::getConnection() const {
    if (!isLive())
        return nullptr;
    const auto& live = ServerContext::instance().liveConnections;
    auto it = live.find(sourceName);
    return it == live.end() ? nullptr : it->second;
}

std::shared_ptr<CommunicatorBase> SwitcherStreamInfo::getSource() const {
    if (!isLive())
        return publisher;
    auto connection = getConnection();
    return connection ? connection->getSource() : nullptr;
}

std::shared_ptr<ClientConnectionBase> SwitcherStreamInfo::getTransport() const {
    auto connection = getConnection();
    return connection ? connection->getTransport() : nullptr;
}

bool SwitcherStreamInfo::isReady() const {
    if (!isLive())
        return true;
    auto connection = getConnection();
    return connection && connection->isReady();
}

bool SwitcherStreamInfo::queuePlay() {
    if (isLive() || !publisher)
        return false;
    RecordingItem item;
    item.type = RecordingItem::TypeFile;
    item.path = name;
    publisher->addRecordings({item});
    // Both tracks owe a start, since each reaches the new play with its own message.
    ++queuedPlays[0];
    ++queuedPlays[1];
    return true;
}

bool SwitcherStreamInfo::startsQueuedPlay(const InterleavedMessageContainer& message, int track) {
    const auto& download = message.info.recordingDownload;
    if (isLive() || !download || !message.message || track < 0 || track > 1)
        return false;
    int& last = lastSegment[track];
    // The first segment seen only sets the baseline: with one play queued, segments 0, 0, 1 give
    // false, false, true.
    const bool next = last != -1 && download->segmentIndex != last;
    // Stored before the count is checked, so a change with nothing queued is not reported later.
    last = download->segmentIndex;
    if (!next || queuedPlays[track] <= 0)
        return false;
    --queuedPlays[track];
    return true;
}
