/*
 * Turns a requested stream or recording into a source the switcher can take, and moves sources
 * through the pending and active slots. A request passes the kept check first, then existence,
 * readiness and format checks, and comes back as a target or as an error text. A target is
 * subscribed when it is put in a pending slot, and activation moves it on without subscribing
 * again. A replaced source is released once its name is in no slot, so a slot has to be changed
 * before the release. Live streams can also stay linked outside the slots through a separate list.
 */
#include "switcher/switcherSourceSelection.h"

#include "communication/clientConnectionBase.h"
#include "communication/connectionLive.h"
#include "recording/recordingFile.h"
#include "recording/recordingPublisher.h"
#include "rtsp/sdp.h"
#include "switcher/switcherSessionDescription.h"
#include "utils/logger.h"
#include "serverContext.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <filesystem>

namespace {

std::string quote(const std::string& text) {
    return "\"" + text + "\"";
}

// Gives an entry without the enclosing braces, so that further entries can be appended to it after
// a comma.
std::string infoEntry(const std::string& text) {
    return "\"info\":\"" + text + "\"";
}

// These texts are also what isUnavailableError compares with, so an error for these two cases has
// to be built from them.
const std::string notAvailable = "Stream is not available";
const std::string notReady = "Stream is not ready yet";

} // namespace

SwitcherSourceSelection::SwitcherSourceSelection(std::shared_ptr<RtspSessionInfo> output, SwitcherOwner& owner)
    : output(std::move(output)), owner(owner) {}

std::shared_ptr<SwitcherStreamInfo> SwitcherSourceSelection::createStreamInfo(const SwitcherStream& stream,
                                                                              bool isTransition, bool loop) {
    if (stream.value.empty())
        return nullptr;
    // The live connections are not searched for a recording: its value is a path.
    if (stream.type == RECORDING)
        return createRecordingInfo(stream.value, isTransition, loop);
    const auto& live = ServerContext::instance().liveConnections;
    auto it = live.find(stream.value);
    if (it == live.end() || !it->second)
        return nullptr;
    // A live stream has one name for both purposes, unlike a recording, whose source name gets a
    // suffix per play.
    auto info = std::make_shared<SwitcherStreamInfo>(stream.value, stream.value, STREAM);
    info->description = it->second->getSdp();
    info->isTransition = isTransition;
    info->loop = loop;
    return info;
}

std::shared_ptr<SwitcherStreamInfo> SwitcherSourceSelection::createRecordingInfo(const std::string& path,
                                                                                 bool isTransition, bool loop) {
    // Derived names (transition clips) must stay below the prefix as well.
    const std::string prefixError = RecordingFile::CheckRecordingsPrefix(RecordingFile::BuildPath(path, 0, 0).path);
    if (!prefixError.empty()) {
        LOG_WARNING("Switcher - recording " + quote(path) + " refused: " + prefixError);
        return nullptr;
    }
    // Hands over the prepared recording and empties its place, so a second request for the same
    // path opens the file anew. It was prepared with both flags false, so they are set here to
    // what this play needs.
    if (isPrepared(path)) {
        auto info = std::move(preparedRecording);
        preparedRecording.reset();
        info->isTransition = isTransition;
        info->loop = loop;
        return info;
    }
    RecordingItem item;
    item.type = RecordingItem::TypeFile;
    item.path = path;
    // The random suffix tells plays of one file apart: name stays the path that requests are
    // matched with, while sourceName is what slots are compared by when a source is released.
    auto info = std::make_shared<SwitcherStreamInfo>(path, path + "_" + std::to_string(rand()), RECORDING);
    info->description = std::make_shared<RtspSessionInfo>();
    info->isTransition = isTransition;
    info->loop = loop;
    info->publisher = std::make_shared<RecordingPublisher>(std::vector<RecordingItem>{item}, info->description,
                                                           PlaybackSpeed{true, 1.0}, 0, 1.0, false);
    // The source is checked at once, so its file is read here rather than
    // on the thread pool: the description is there when start returns,
    // unless the file could not be read.
    info->publisher->start(true);
    if (!SwitcherSessionDescription::hasDescription(info->description))
        return nullptr;
    return info;
}

void SwitcherSourceSelection::prepareRecording(const std::string& path) {
    if (path.empty() || isPrepared(path))
        return;
    // One recording is held ahead at a time. The earlier one is dropped even when the new file
    // turns out not to be there, and then nothing is prepared.
    preparedRecording.reset();
    // Only a file that is there: a missing transition clip is no fault.
    const std::string file = RecordingFile::BuildPath(path, 0, 0).path;
    // With an error code the file check reports a failure as false instead of throwing.
    std::error_code error;
    if (!RecordingFile::CheckRecordingsPrefix(file).empty() || !std::filesystem::is_regular_file(file, error))
        return;
    preparedRecording = createRecordingInfo(path, false, false);
}

bool SwitcherSourceSelection::isStreamMissing(const SwitcherStream& stream, bool readyNeeded) {
    // Recordings and empty references are not counted as missing here; isRecordingThere answers
    // for files.
    if (stream.type != STREAM || stream.value.empty())
        return false;
    const auto& live = ServerContext::instance().liveConnections;
    auto it = live.find(stream.value);
    return it == live.end() || !it->second || it->second->isClosed() || (readyNeeded && !it->second->isReady());
}

bool SwitcherSourceSelection::isUnavailableError(const std::string& error) {
    // Compares the whole text, so an incompatibility error, which starts with another info entry
    // and carries both formats, gives false.
    return error == infoEntry(notAvailable) || error == infoEntry(notReady);
}

bool SwitcherSourceSelection::isRecordingThere(const std::string& path) {
    const std::string file = RecordingFile::BuildPath(path, 0, 0).path;
    std::error_code error;
    return !path.empty() && RecordingFile::CheckRecordingsPrefix(file).empty() &&
           std::filesystem::is_regular_file(file, error);
}

std::string SwitcherSourceSelection::notReadyError() {
    return infoEntry(notReady);
}

bool SwitcherSourceSelection::isVideoKept(const SwitcherStream& stream) const {
    // A recording named again normally starts a new play. It is kept just while its active play is
    // marked as repeating and no other video is pending.
    if (stream.type == RECORDING && repeatingVideo && activeVideo == repeatingVideo && !pendingVideo &&
        activeVideo->name == stream.value)
        return true;
    // A live stream has no beginning to return to, so it is kept whether it is on air or still
    // waiting for its cut.
    return stream.type == STREAM &&
           ((activeVideo && activeVideo->name == stream.value) || (pendingVideo && pendingVideo->name == stream.value));
}

bool SwitcherSourceSelection::isAudioKept(const SwitcherStream& stream, bool isMaster, bool isSecondary) const {
    // The audio of a repeating recording follows the same rule as its video, but not for a master
    // or secondary request, which asks for a play of its own.
    if (stream.type == RECORDING && !isMaster && !isSecondary && repeatingVideo && activeAudio == repeatingVideo &&
        !pendingAudio && activeAudio->name == stream.value)
        return true;
    if (!isSecondary && stream.type == STREAM &&
        ((activeAudio && activeAudio->name == stream.value) || (pendingAudio && pendingAudio->name == stream.value)))
        return true;
    // A master clip already looping goes on playing instead of starting over. The loop flag tells
    // it from the same file played once as an item's audio.
    if (isMaster && activeAudio && activeAudio->loop && activeAudio->name == stream.value)
        return true;
    return isSecondary && activeSecondaryAudio && activeSecondaryAudio->name == stream.value;
}

bool SwitcherSourceSelection::isVideoCompatible(const std::shared_ptr<SwitcherStreamInfo>& info) const {
    // Until a video is active and the output has a description there is nothing to fit, so the
    // first source is accepted whatever its format.
    if (!activeVideo || !output->GetSdp())
        return true;
    return SwitcherSessionDescription::hasDescription(info->description) &&
           CheckVideoCompatibility(output->GetSdp(), info->description->GetSdp());
}

bool SwitcherSourceSelection::isAudioCompatible(const std::shared_ptr<SwitcherStreamInfo>& info) const {
    if (!activeAudio || !output->GetSdp())
        return true;
    return SwitcherSessionDescription::hasDescription(info->description) &&
           CheckAudioCompatibility(output->GetSdp(), info->description->GetSdp());
}

std::shared_ptr<SwitcherStreamInfo> SwitcherSourceSelection::getVideoTarget(const SwitcherStream& stream,
                                                                            std::string& error) {
    // Leaves error untouched, which is how the caller tells a kept stream from a refused one: both
    // return empty.
    if (stream.type == AUTOMATION || isVideoKept(stream))
        return nullptr;
    return checkVideoStream(stream, error);
}

std::shared_ptr<SwitcherStreamInfo> SwitcherSourceSelection::checkVideoStream(const SwitcherStream& stream,
                                                                              std::string& error) {
    auto info = createStreamInfo(stream, false, false);
    if (!info) {
        LOG_WARNING("Switcher - video stream switch: could not get stream " + quote(stream.value));
        error = infoEntry(notAvailable);
        return nullptr;
    }
    // The first video is taken even if it is not ready or has no description yet;
    // hasFirstPendingNotReady then reports the wait once it is pending.
    if (!activeVideo)
        return info;
    // Tested before the format, because a stream without a description would otherwise be reported
    // as incompatible rather than not ready.
    if (!info->isReady()) {
        LOG_WARNING("Switcher - video stream switch: stream " + quote(stream.value) + " is not ready yet");
        error = infoEntry(notReady);
        return nullptr;
    }
    if (isVideoCompatible(info))
        return info;
    LOG_WARNING("Switcher - video stream switch: stream " + quote(stream.value) +
                " is incompatible with already started stream");
    // Completes the entries to "info":"...","old_stream":{...},"new_stream":{...}, limited to the
    // video part, so a difference in audio does not show here.
    error = infoEntry("Video stream is incompatible with already started stream") +
            ",\"old_stream\":" + getCompatibilityJson(output, MediaTypeVideo) +
            ",\"new_stream\":" + getCompatibilityJson(info->description, MediaTypeVideo);
    return nullptr;
}

std::shared_ptr<SwitcherStreamInfo>
SwitcherSourceSelection::getAudioTarget(const SwitcherStream& stream, bool isMaster, bool isSecondary,
                                        const std::shared_ptr<SwitcherStreamInfo>& videoTarget, std::string& error) {
    if (stream.type == AUTOMATION || isAudioKept(stream, isMaster, isSecondary))
        return nullptr;
    return checkAudioStream(stream, isMaster, videoTarget, error);
}

std::shared_ptr<SwitcherStreamInfo>
SwitcherSourceSelection::checkAudioStream(const SwitcherStream& stream, bool isMaster,
                                          const std::shared_ptr<SwitcherStreamInfo>& videoTarget, std::string& error) {
    std::shared_ptr<SwitcherStreamInfo> info;
    // A recording that also plays the video is read once.
    if (stream.type == RECORDING && !isMaster) {
        // The same object then sits in a video and an audio slot, and its source is released when
        // the last of them lets go. The active recording is shared only if the video gets no new
        // target, since otherwise it is about to be replaced. A master clip skips this, as it
        // needs its own play with the loop flag.
        if (videoTarget && videoTarget->name == stream.value)
            info = videoTarget;
        else if (!videoTarget && activeVideo && activeVideo->name == stream.value)
            info = activeVideo;
    }
    if (!info)
        info = createStreamInfo(stream, false, isMaster);
    if (!info) {
        LOG_WARNING("Switcher - audio stream switch: could not get stream " + quote(stream.value));
        error = infoEntry(notAvailable);
        return nullptr;
    }
    // With no audio active, the readiness, channel and format checks below are all skipped.
    if (!activeAudio)
        return info;
    if (!info->isReady()) {
        LOG_WARNING("Switcher - audio stream switch: stream " + quote(stream.value) + " is not ready yet");
        error = infoEntry(notReady);
        return nullptr;
    }
    // Has to precede the format check, so that a silent source gets its own message instead of an
    // incompatibility with an empty new format.
    if (!SwitcherSessionDescription::hasDescription(info->description) ||
        !info->description->GetSdp()->HasChannel(MediaTypeAudio)) {
        LOG_WARNING("Switcher - audio stream switch: stream " + quote(stream.value) + " doesn't contain audio");
        error = infoEntry("Stream doesn't contain audio");
        return nullptr;
    }
    if (isAudioCompatible(info))
        return info;
    LOG_WARNING("Switcher - audio stream switch: stream " + quote(stream.value) +
                " is incompatible with already started stream");
    error = infoEntry("Audio stream is incompatible with already started stream") +
            ",\"old_stream\":" + getCompatibilityJson(output, MediaTypeAudio) +
            ",\"new_stream\":" + getCompatibilityJson(info->description, MediaTypeAudio);
    return nullptr;
}

bool SwitcherSourceSelection::hasPendingNotReady() const {
    for (const auto* slot : {&pendingVideo, &pendingAudio, &pendingSecondaryAudio}) {
        if (*slot && !(*slot)->isReady())
            return true;
    }
    return false;
}

bool SwitcherSourceSelection::hasFirstPendingNotReady() const {
    const auto unready = [](const std::shared_ptr<SwitcherStreamInfo>& info) { return info && !info->isReady(); };
    // A track that already has an active source keeps sending while the next one gets ready, so it
    // does not count. The secondary audio counts only if neither audio slot is active.
    return (!activeVideo && unready(pendingVideo)) || (!activeAudio && unready(pendingAudio)) ||
           (!activeAudio && !activeSecondaryAudio && unready(pendingSecondaryAudio));
}

void SwitcherSourceSelection::setPendingVideoStream(const std::shared_ptr<SwitcherStreamInfo>& info) {
    // Kept aside because releaseStream looks through the slots: while the old source is still in
    // one, it would count as held and stay subscribed. The owner is told before the new source is
    // subscribed.
    auto previous = pendingVideo;
    pendingVideo = info;
    // Held-back messages belong to the source that was pending.
    if (previous != info)
        owner.onPendingVideoChanged();
    releaseStream(previous);
    subscribeStream(info);
}

// Same order as for video, slot first and release after, but the owner is not told of the change.
void SwitcherSourceSelection::setPendingAudioStream(const std::shared_ptr<SwitcherStreamInfo>& info) {
    auto previous = pendingAudio;
    pendingAudio = info;
    releaseStream(previous);
    subscribeStream(info);
}

void SwitcherSourceSelection::setPendingSecondaryAudioStream(const std::shared_ptr<SwitcherStreamInfo>& info) {
    auto previous = pendingSecondaryAudio;
    pendingSecondaryAudio = info;
    releaseStream(previous);
    subscribeStream(info);
}

void SwitcherSourceSelection::setActive(Slot slot, std::shared_ptr<SwitcherStreamInfo>& held,
                                        const std::shared_ptr<SwitcherStreamInfo>& info) {
    // held is one of the active slots, overwritten before the release so that the old source no
    // longer counts as held. Nothing is subscribed here: a source that did not come through a
    // pending slot needs subscribeStream from the caller. The owner is told last, when the slot
    // has its new value.
    auto previous = held;
    held = info;
    releaseStream(previous);
    owner.onActiveChanged(slot, info);
}

void SwitcherSourceSelection::setActiveVideoStream(const std::shared_ptr<SwitcherStreamInfo>& info) {
    setActive(Slot::ActiveVideo, activeVideo, info);
}

void SwitcherSourceSelection::setActiveAudioStream(const std::shared_ptr<SwitcherStreamInfo>& info) {
    setActive(Slot::ActiveAudio, activeAudio, info);
}

void SwitcherSourceSelection::setActiveSecondaryAudioStream(const std::shared_ptr<SwitcherStreamInfo>& info) {
    setActive(Slot::ActiveSecondaryAudio, activeSecondaryAudio, info);
}

void SwitcherSourceSelection::activatePendingVideo() {
    // The copy keeps the source alive and the argument stable if the owner changes the pending
    // slot while it is told. The slot is emptied only afterwards and directly, so
    // onPendingVideoChanged is not called. The pending flag is left to the caller, and with
    // nothing pending the active slot becomes empty.
    auto pending = pendingVideo;
    setActiveVideoStream(pending);
    pendingVideo.reset();
}

void SwitcherSourceSelection::activatePendingAudio() {
    auto pending = pendingAudio;
    setActiveAudioStream(pending);
    pendingAudio.reset();
}

void SwitcherSourceSelection::activatePendingSecondaryAudio() {
    auto pending = pendingSecondaryAudio;
    setActiveSecondaryAudioStream(pending);
    pendingSecondaryAudio.reset();
}

void SwitcherSourceSelection::cancelPendingVideo() {
    // A video must be pending, as its name is read without a check. The owner is told while the
    // slot still holds the source, and again by setPendingVideoStream once it is empty.
    LOG_DEBUG("Switcher - cancel the pending video stream: " + pendingVideo->sourceName);
    owner.onPendingVideoChanged();
    setPendingVideoStream(nullptr);
    clearPending(pendingVideoFlag);
}

void SwitcherSourceSelection::cancelPendingAudio() {
    LOG_DEBUG("Switcher - cancel the pending audio stream: " + pendingAudio->sourceName);
    setPendingAudioStream(nullptr);
    clearPending(pendingAudioFlag);
}

bool SwitcherSourceSelection::isHeld(const std::string& sourceName) const {
    for (const auto* slot :
         {&activeVideo, &activeAudio, &activeSecondaryAudio, &pendingVideo, &pendingAudio, &pendingSecondaryAudio}) {
        // Compares source names, not objects or paths: a recording shared by video and audio is
        // one source, while two plays of the same file are two.
        if (*slot && (*slot)->sourceName == sourceName)
            return true;
    }
    return false;
}

void SwitcherSourceSelection::subscribeStream(const std::shared_ptr<SwitcherStreamInfo>& info) {
    if (!info)
        return;
    const SwitcherSubscriber self = owner.subscriber();
    // Without both a target and a listener nothing is linked, and releaseStream does nothing
    // either.
    if (!self.target || !self.listener)
        return;
    if (auto source = info->getSource()) {
        // The link carries the source name as its user data. The transport below gets the listener
        // alone.
        source->addLink(self.target, std::make_shared<UserDataString>(info->sourceName), true, true);
        source->addListener(self.listener);
    }
    if (auto transport = info->getTransport())
        transport->addListener(self.listener);
}

void SwitcherSourceSelection::releaseStream(const std::shared_ptr<SwitcherStreamInfo>& info) {
    // Call it after the slot has been changed, never before.
    if (!info || isHeld(info->sourceName))
        return;
    for (const auto& kept : keptLinks) {
        // The live check keeps a recording whose source name equals a kept stream's name from
        // being left subscribed.
        if (kept.name == info->sourceName && info->isLive())
            return;
    }
    const SwitcherSubscriber self = owner.subscriber();
    if (!self.target || !self.listener)
        return;
    if (auto source = info->getSource()) {
        source->removeLink(self.target);
        source->removeListener(self.listener);
    }
    if (auto transport = info->getTransport())
        transport->removeListener(self.listener);
}

void SwitcherSourceSelection::keepLinked(const std::vector<std::string>& names) {
    const SwitcherSubscriber self = owner.subscriber();
    if (!self.target || !self.listener)
        return;
    const auto listed = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    // Released: the ones no longer asked for, unless a slot holds them.
    for (auto it = keptLinks.begin(); it != keptLinks.end();) {
        if (listed(it->name)) {
            ++it;
            continue;
        }
        auto source = it->source.lock();
        // Copied because erasing the entry destroys its name. The entry must be gone before
        // releaseStream runs, which would otherwise find it in the list and return early.
        const std::string name = it->name;
        it = keptLinks.erase(it);
        // Unlinks the source object the entry remembers, which may no longer be the one registered
        // under that name. releaseStream then removes the link and listeners of what an info with
        // this name gives.
        if (source && !isHeld(name))
            source->removeLink(self.target);
        if (!isHeld(name))
            releaseStream(std::make_shared<SwitcherStreamInfo>(name, name, STREAM));
    }
    for (const auto& name : names) {
        const auto& live = ServerContext::instance().liveConnections;
        auto found = live.find(name);
        std::shared_ptr<CommunicatorBase> source =
            found != live.end() && found->second ? found->second->getSource() : nullptr;
        auto kept = std::find_if(keptLinks.begin(), keptLinks.end(), [&](const KeptLink& k) { return k.name == name; });
        // The entry is made even if no such stream is registered: its source stays empty, and a
        // later call links the stream once it is there. A name listed twice finds its first entry
        // and changes nothing.
        if (kept == keptLinks.end()) {
            keptLinks.push_back({name, {}});
            kept = std::prev(keptLinks.end());
        }
        auto previous = kept->source.lock();
        // Covers an unchanged stream and one that is still absent, where both are null, so
        // repeated calls do not add a second link.
        if (previous == source)
            continue;
        if (previous && !isHeld(name))
            previous->removeLink(self.target);
        // Held weakly, so this list does not keep a closed stream's source alive; once it is gone,
        // lock gives null and a new one under the name counts as a change.
        kept->source = source;
        // Also while a slot holds the name: the slot subscribed the stream
        // it found then, not one registered anew under the name since.
        if (source)
            source->addLink(self.target, std::make_shared<UserDataString>(name), true, true);
    }
}

std::string SwitcherSourceSelection::getCompatibilityJson(const std::shared_ptr<RtspSessionInfo>& description,
                                                          int parts) {
    return SwitcherSessionDescription::getCompatibilityJson(description, parts);
}
