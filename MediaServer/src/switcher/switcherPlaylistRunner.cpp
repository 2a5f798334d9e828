/*
 * Moves the playing playlist along, driven by the messages of its sources. An item ends in one of
 * two ways: checkItemEnd sees a last message or a timeout, or followQueuedPlays sees the first
 * packet of a play queued ahead on the same source. Both go through switchToNextStream, which
 * advances the queue object's cursor and has the owner do the switch. After a cut, onVideoCutOver
 * looks one item ahead, so that a repeat of the same file runs on from its publisher and another
 * recording is prepared early. Audio clips apart from the video repeat on their own and leave the
 * cursor alone.
 */
#include "switcher/switcherPlaylistRunner.h"

#include "rtp/interleavedMessage.h"
#include "switcher/splitPath.h"
#include "switcher/switcherOutputRewriter.h"
#include "switcher/switcherOwner.h"
#include "switcher/switcherPlaylistQueue.h"
#include "switcher/switcherSourceSelection.h"
#include "switcher/switcherStreamInfo.h"
#include "switcher/switcherTimers.h"
#include "utils/logger.h"

#include <algorithm>
#include <array>

SwitcherPlaylistRunner::SwitcherPlaylistRunner(std::string switcherName, SwitcherPlaylistQueue& playlists,
                                               SwitcherSourceSelection& selection, SwitcherTimers& timers,
                                               SwitcherOutputRewriter& output, SwitcherOwner& owner)
    : switcherName(std::move(switcherName)), playlists(playlists), selection(selection), timers(timers), output(output),
      owner(owner) {}

void SwitcherPlaylistRunner::onVideoCutOver() {
    queueVideoPlay();
    prepareNextRecording();
}

void SwitcherPlaylistRunner::onMessage(const InterleavedMessageContainer& message, const std::string& sourceName) {
    // Comes before checkItemEnd, so that a packet which starts a queued play has already moved the
    // cursor when the timeout is looked up for the current item.
    followQueuedPlays(message, sourceName);
    // An ended recording sends no more of its frame: the next source may cut
    // in at its key frame.
    if (message.info.last && selection.getActiveVideo() && sourceName == selection.getActiveVideo()->sourceName)
        output.endVideoFrame();
    checkItemEnd(message, sourceName);
    if (!message.info.last)
        return;
    // The slots are read afresh here, since checkItemEnd may have switched them. A clip with a
    // successor pending is not started again.
    if (selection.getActiveAudio() && !selection.getPendingAudio() &&
        sourceName == selection.getActiveAudio()->sourceName && !selection.getActiveAudio()->isLive())
        checkAudioClipEnd(selection.getActiveAudio(), false);
    if (selection.getActiveSecondaryAudio() && !selection.getPendingSecondaryAudio() &&
        sourceName == selection.getActiveSecondaryAudio()->sourceName && !selection.getActiveSecondaryAudio()->isLive())
        checkAudioClipEnd(selection.getActiveSecondaryAudio(), true);
}

void SwitcherPlaylistRunner::checkItemEnd(const InterleavedMessageContainer& message, const std::string& sourceName) {
    if (!playlists.getCurrentPlaylist() || !selection.getActiveVideo() ||
        sourceName != selection.getActiveVideo()->sourceName)
        return;
    // The closing message may carry no packet, hence the null test. Audio packets of the video's
    // source are passed over, so a timeout is noticed only at a video packet or at the end of the
    // source.
    const bool isVideo = message.message && message.message->IsVideo();
    if (!isVideo && !message.info.last)
        return;
    const int index = playlists.currentItemIndex();
    if (index < 0)
        return;
    const SwitcherPlaylistItem& item = playlists.getCurrentPlaylist()->items[static_cast<size_t>(index)];
    if (timers.itemTimedOut(item.timeout))
        LOG_DEBUG("Switcher - stream timeout reached");
    else if (message.info.last)
        LOG_DEBUG("Switcher - recording stream finished");
    else
        return;
    switchToNextStream(true);
    // Has to follow the switch, because it looks at the pending video that the switch may have
    // set.
    playTransitionClip();
}

// The transition test on the active video keeps a clip from being followed by a clip of its own,
// whose path would carry the suffix twice.
void SwitcherPlaylistRunner::playTransitionClip() {
    // An ending recording followed by a live stream: the clip fills the wait
    // for the camera's key frame.
    if (!(selection.isPending(SwitcherSourceSelection::pendingVideoFlag)) || !selection.getActiveVideo() ||
        selection.getActiveVideo()->isLive() || selection.getActiveVideo()->isTransition ||
        !selection.getPendingVideo() || !selection.getPendingVideo()->isLive())
        return;
    LOG_DEBUG("Switcher - switch to the transition clip");
    auto info = openRecording(transitionClipPath(selection.getActiveVideo()->name), true, false, "video transition");
    if (!info)
        return;
    // Messages are matched to a slot by source name, so the info takes its slot before it is
    // subscribed to.
    selection.setActiveVideoStream(info);
    selection.subscribeStream(info);
}

// Opens the file anew under the same name and loop setting and puts it in the slot of the one that
// ended. If it can't be opened, the slot keeps the ended info. The parameter is a copy, so the old
// info outlives its replacement in the slot.
void SwitcherPlaylistRunner::checkAudioClipEnd(std::shared_ptr<SwitcherStreamInfo> info, bool secondary) {
    LOG_DEBUG("Switcher - audio clip end, play the same file again (" + info->name + ")");
    auto newInfo = openRecording(info->name, false, info->loop, "audio");
    if (!newInfo)
        return;
    if (secondary)
        selection.setActiveSecondaryAudioStream(newInfo);
    else
        selection.setActiveAudioStream(newInfo);
    selection.subscribeStream(newInfo);
}

std::shared_ptr<SwitcherStreamInfo> SwitcherPlaylistRunner::openRecording(const std::string& path, bool isTransition,
                                                                          bool loop, const std::string& kind) {
    auto info = selection.createStreamInfo(SwitcherStream(path, RECORDING), isTransition, loop);
    if (!info) {
        LOG_WARNING("Switcher - " + kind + " stream switch: could not get stream \"" + path + "\"");
        return nullptr;
    }
    // An info without a source could never send, so callers get null for it too and leave their
    // slots as they are.
    if (!info->getSource()) {
        LOG_WARNING("Switcher - " + kind + " stream switch: stream \"" + path + "\" is not available");
        return nullptr;
    }
    return info;
}

void SwitcherPlaylistRunner::switchToNextStream(bool itemEnded) {
    timers.markItemStart();
    // An item that played to its end breaks the row of failures; the calls made below with false
    // keep counting it.
    if (itemEnded)
        failedSwitchChain = 0;
    // Held as a copy: switchToItem may change the current playlist, and this one is still needed
    // for its order and name afterwards.
    auto playlist = playlists.getCurrentPlaylist();
    switch (playlists.advance(itemEnded)) {
    case SwitcherPlaylistQueue::Next::None:
        return;
    case SwitcherPlaylistQueue::Next::Playlist:
        owner.playNextPlaylist();
        return;
    case SwitcherPlaylistQueue::Next::Item:
        break;
    }
    const int nextIndex = playlists.currentItemIndex();
    if (nextIndex < 0)
        return;
    if (owner.switchToItem(playlist->items[static_cast<size_t>(nextIndex)], playlist, nextIndex)) {
        failedSwitchChain = 0;
        stalled = false;
        return;
    }
    // One round over the whole order at most: a looping playlist whose
    // items all fail would otherwise try them without end. Said once until
    // an item plays again.
    if (++failedSwitchChain >= playlist->order.size()) {
        if (!stalled)
            LOG_ERROR("Switcher - no stream of playlist \"" + playlist->name +
                      "\" could be switched, switcher: " + switcherName);
        else
            LOG_DEBUG("Switcher - no stream of playlist \"" + playlist->name + "\" could be switched");
        stalled = true;
        failedSwitchChain = 0;
        owner.onPlaylistStalled();
        return;
    }
    // False makes advance leave the failed item without using up its repeats. It may also answer
    // that nothing follows or that the next playlist is due, which ends the chain early.
    switchToNextStream(false);
}

void SwitcherPlaylistRunner::followQueuedPlays(const InterleavedMessageContainer& message,
                                               const std::string& sourceName) {
    const auto& rtp = message.message;
    // A last message closes a source instead of starting a play on it, and is left to
    // checkItemEnd.
    if (message.info.last || !rtp || !rtp->IsRtp() || !(rtp->IsVideo() || rtp->IsAudio()))
        return;
    const int track = rtp->IsVideo() ? 0 : 1;
    // One info may sit in several slots: each follows its segments once.
    // Held, not just compared: a switch below may release a slot's info.
    std::array<std::shared_ptr<SwitcherStreamInfo>, 3> seen;
    size_t seenCount = 0;
    // The list holds the slots' addresses, so a slot that a switch changes in one round is read
    // with its new info in the next.
    for (const auto* slot :
         {&selection.getActiveVideo(), &selection.getActiveAudio(), &selection.getActiveSecondaryAudio()}) {
        if (!*slot || (*slot)->sourceName != sourceName ||
            std::find(seen.begin(), seen.begin() + seenCount, *slot) != seen.begin() + seenCount)
            continue;
        seen[seenCount] = *slot;
        const auto& info = seen[seenCount++];
        if (!info->startsQueuedPlay(message, track))
            continue;
        if (track == 0 && info == selection.getActiveVideo()) {
            // The file ended and plays again from the same publisher: the
            // item ends here, and a next item of the same file keeps it.
            LOG_DEBUG("Switcher - recording stream finished");
            // Set only for the length of the switch, so that no later switch takes this info for
            // the one that repeats.
            selection.setRepeatingVideo(info);
            switchToNextStream(true);
            selection.setRepeatingVideo(nullptr);
            // The same two steps as after a cut, now for the item that has just begun.
            queueVideoPlay();
            prepareNextRecording();
        } else if (track == 1 && info != selection.getActiveVideo()) {
            const bool secondary = info == selection.getActiveSecondaryAudio();
            if (secondary ? selection.getPendingSecondaryAudio() != nullptr : selection.getPendingAudio() != nullptr)
                continue; // another audio takes over
            LOG_DEBUG("Switcher - audio clip end, play the same file again (" + info->name + ")");
            queueAudioPlay(info);
        }
    }
}

// Queues one more play on the active recording when the item after this one has the same content.
// A file with repeat 3 qualifies during its first two plays, as do two neighbouring items with
// equal video and audio. One play at most is queued ahead, and none while another video is
// pending.
void SwitcherPlaylistRunner::queueVideoPlay() {
    if (!selection.getActiveVideo() || selection.getActiveVideo()->isLive() ||
        selection.getActiveVideo()->isTransition || selection.getPendingVideo() ||
        selection.getActiveVideo()->queuedPlays[0] > 0)
        return;
    const auto& playlist = playlists.getCurrentPlaylist();
    const int index = playlists.currentItemIndex();
    const int next = playlists.itemIndexAfterEnd();
    if (!playlist || index < 0 || next < 0)
        return;
    const SwitcherPlaylistItem& item = playlist->items[static_cast<size_t>(index)];
    const SwitcherPlaylistItem& following = playlist->items[static_cast<size_t>(next)];
    // Only an item that ends with its file and is followed by the very same
    // item content.
    const auto same = [](const SwitcherStream& a, const SwitcherStream& b) {
        return a.type == b.type && a.value == b.value;
    };
    // A time limit could end the item in mid-file, where a queued play would be of no use. The
    // name test leaves out an active video that is not the one this item asks for.
    if (item.timeout != 0 || item.video.type != RECORDING || item.video.value != selection.getActiveVideo()->name ||
        !same(item.video, following.video) || !same(item.audio, following.audio))
        return;
    selection.getActiveVideo()->queuePlay();
}

// The suffix goes between name and extension: "a.mp4" becomes "a_tr.mp4", if the extension keeps
// its dot in the split. Both the playing and the preparing of a clip take the path from here, so
// they agree on the file.
std::string SwitcherPlaylistRunner::transitionClipPath(const std::string& recordingPath) {
    std::string folder;
    std::string clipName;
    std::string extension;
    splitPath(recordingPath, folder, clipName, extension);
    return folder + clipName + "_tr" + extension;
}

void SwitcherPlaylistRunner::prepareNextRecording() {
    if (!selection.getActiveVideo() || selection.getPendingVideo())
        return;
    const auto& playlist = playlists.getCurrentPlaylist();
    const int next = playlists.itemIndexAfterEnd();
    if (!playlist || next < 0)
        return;
    // A different recording is prepared under its own path. Before a live stream it is the
    // transition clip of the recording now playing, the one playTransitionClip will ask for. In
    // other cases, such as the same file again, the path handed on is empty.
    const SwitcherStream& following = playlist->items[static_cast<size_t>(next)].video;
    std::string path;
    if (following.type == RECORDING && following.value != selection.getActiveVideo()->name)
        path = following.value;
    else if (following.type == STREAM && !selection.getActiveVideo()->isLive() &&
             !selection.getActiveVideo()->isTransition)
        path = transitionClipPath(selection.getActiveVideo()->name);
    selection.prepareRecording(path);
}

// Queues one more play of a clip that is only heard. Its audio counter is tested first, so that no
// second play piles up behind one still waiting.
void SwitcherPlaylistRunner::queueAudioPlay(const std::shared_ptr<SwitcherStreamInfo>& info) {
    // A clip that also plays the video ends with its item.
    if (!info || info->isLive() || info == selection.getActiveVideo() || info == selection.getPendingVideo() ||
        info->queuedPlays[1] > 0)
        return;
    info->queuePlay();
}
