#pragma once

#include "switcher/switcherPlaylistItem.h"
#include "switcher/switcherStream.h"

#include <optional>
#include <string>

// The audio the control API chose beside the playlist's.
struct SwitcherAudioChoice {
    // For an output that has no audio at all.
    SwitcherStream defaultAudio;
    // Replaces every item's audio while set.
    std::optional<SwitcherStream> master;
    // Mixed under the master audio while set.
    std::optional<SwitcherStream> secondary;
    // The audio that the playlist's items last named.
    SwitcherStream itemAudio;
};

// The automation that may switch each track: the one an item names as its
// placeholder. Empty: no automation may.
struct SwitcherAutomationLocks {
    std::optional<std::string> video;
    std::optional<std::string> audio;
};

// The sources of one track by name, as the selection holds them.
struct SwitcherTrackSources {
    std::optional<std::string> active;
    std::optional<std::string> pending;
};

// What a switch decision looks at besides the request.
struct SwitcherSwitchState {
    // The tracks of the output description; both while it has none yet.
    bool outputHasVideo = true;
    bool outputHasAudio = true;
    SwitcherTrackSources video;
    SwitcherTrackSources audio;
    SwitcherAudioChoice choice;
};

// One track of a switch.
struct SwitcherTrackPlan {
    bool wanted = false;
    SwitcherStream stream;
    // The active source is asked for while a cut to another one is pending:
    // that cut is dropped, so the output follows the last request.
    bool cancelsPending = false;
};

// What one switch does: which sources each track asks for, in what role,
// and what the switcher remembers of it.
struct SwitcherSwitchPlan {
    SwitcherTrackPlan video;
    SwitcherTrackPlan audio;
    // The audio asked for is the master audio, or (no audio named, none
    // playing) the default audio.
    bool audioIsMaster = false;
    bool audioIsDefault = false;
    // Remembered as the items' audio once the video is taken.
    std::optional<SwitcherStream> itemAudio;
    // The secondary audio asked for; none: the secondary slot is emptied.
    std::optional<SwitcherStream> secondary;
};

// An automation request with the tracks its automation may not switch
// emptied.
struct SwitcherAutomationPlan {
    SwitcherPlaylistItem item;
    bool videoRefused = false;
    bool audioRefused = false;
    // Nothing is left to switch.
    bool empty() const { return item.video.empty() && item.audio.empty(); }
};

// A switch that the master audio's change asks for.
struct SwitcherMasterAudioPlan {
    SwitcherPlaylistItem item;
    // Reported as the current playlist item's audio (the item's own audio
    // comes back), else without playlist.
    bool asPlaylistItem = false;
};

// The switcher's switching policy: from a request and the state it is given,
// what to switch to. Decides only; the switcher resolves the sources,
// notifies, and keeps the locks and the audio choice.
class SwitcherSwitchPolicy {
public:
    static SwitcherSwitchPlan plan(const SwitcherPlaylistItem& item, const SwitcherSwitchState& state);
    // The locks that an item which starts to play sets.
    static SwitcherAutomationLocks locksOf(const SwitcherPlaylistItem& item);
    static SwitcherAutomationPlan automationRequest(const SwitcherAutomationLocks& locks,
                                                    const std::string& automationName,
                                                    const SwitcherPlaylistItem& request);
    // After the master audio was set or removed, while a playlist plays.
    static SwitcherMasterAudioPlan masterAudioChange(const SwitcherAudioChoice& choice);
};
