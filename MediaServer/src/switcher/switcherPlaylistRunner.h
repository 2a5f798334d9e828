#pragma once

#include "switcher/switcherPlaylist.h"
#include "switcher/switcherPlaylistItem.h"

#include <cstddef>
#include <memory>
#include <string>

class InterleavedMessageContainer;
class SwitcherOutputRewriter;
class SwitcherOwner;
class SwitcherPlaylistQueue;
class SwitcherSourceSelection;
class SwitcherTimers;
struct SwitcherStreamInfo;

// Moves the playing playlist on as its sources deliver: an item ends at its
// time-out or when its recording ends, and the next one is switched to (a
// failed one is skipped); a recording followed by a camera bridges the wait
// for the camera's key frame with its transition clip; an audio clip plays
// again when it ends; a recording that plays again, and the next item's
// recording, are set up ahead so that they start without a break. Which
// item follows is the queue's decision; the switching is the owner's.
// Loop thread only.
class SwitcherPlaylistRunner {
public:
    // switcherName: the name the logs carry; owner: switches to an item
    // and plays the next playlist.
    SwitcherPlaylistRunner(std::string switcherName, SwitcherPlaylistQueue& playlists,
                           SwitcherSourceSelection& selection, SwitcherTimers& timers, SwitcherOutputRewriter& output,
                           SwitcherOwner& owner);

    // Every message of a source, before it goes to the output.
    void onMessage(const InterleavedMessageContainer& message, const std::string& sourceName);
    // After the current item ended (itemEnded) or failed to switch.
    void switchToNextStream(bool itemEnded);
    // No item of the playlist could be switched: the output stays with what
    // plays until the switcher's answer to what goes on air moves it.
    bool isStalled() const { return stalled; }
    void setStalled(bool value) { stalled = value; }
    // A new video went out: set up what follows its end.
    void onVideoCutOver();
    // An audio clip now feeds the output: its next play is appended ahead.
    void queueAudioPlay(const std::shared_ptr<SwitcherStreamInfo>& info);

    // The transition clip of a recording: folder/clip.rtp gives
    // folder/clip_tr.rtp.
    static std::string transitionClipPath(const std::string& recordingPath);

private:
    void checkItemEnd(const InterleavedMessageContainer& message, const std::string& sourceName);
    void playTransitionClip();
    void checkAudioClipEnd(std::shared_ptr<SwitcherStreamInfo> info, bool secondary);
    // A recording's info with its source, or nullptr after a warning that
    // names the kind of switch.
    std::shared_ptr<SwitcherStreamInfo> openRecording(const std::string& path, bool isTransition, bool loop,
                                                      const std::string& kind);
    // Plays of one file in a row go through one publisher, appended ahead.
    void followQueuedPlays(const InterleavedMessageContainer& message, const std::string& sourceName);
    void queueVideoPlay();
    // Opens the recording that the end of the active video will cut to (the
    // next item's, or the transition clip before a camera), so that it
    // starts at once.
    void prepareNextRecording();

    std::string switcherName;
    SwitcherPlaylistQueue& playlists;
    SwitcherSourceSelection& selection;
    SwitcherTimers& timers;
    SwitcherOutputRewriter& output;
    SwitcherOwner& owner;
    // Items tried in one chain of failed switches; bounds the chain.
    size_t failedSwitchChain = 0;
    bool stalled = false;
};
