#pragma once

#include "switcher/switcherLossRules.h"
#include "switcher/switcherPlaylist.h"
#include "switcher/switcherPlaylistItem.h"
#include "switcher/switcherSwitchPolicy.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class RtspSessionInfo;
class SwitcherSourceSelection;
struct SwitcherStreamInfo;

// What a switch came to.
enum class SwitcherSwitchOutcome {
    Switched,
    Refused, // an error notification went out
    Rested,  // its video rests (lost, or not ready while another plays)
};

// Carries out one switch request: the switching policy's plan, checked
// against the rules of loss (a video that rests or waited too long, a
// missing master audio for which the item's own audio plays, an item's own
// audio that cannot play and its stand-in, a missing secondary audio left
// out), the targets resolved by the source selection, the notifications,
// and the new pending sources with their waits. Keeps nothing of its own
// between switches. Loop thread only.
class SwitcherSwitchExecutor {
public:
    struct Hooks {
        // Asks the camera of a new video target for a key frame.
        std::function<void(const std::shared_ptr<SwitcherStreamInfo>&)> requestKeyFrame;
        // A new video target was set: before the output's first packet,
        // one that can play gives the watchdog its whole time.
        std::function<void(int64_t nowUs)> videoTargetSet;
    };

    // switcherName: the name the notifications carry; output: the
    // switcher's output description; audioChoice: the switcher's, whose
    // items' audio a switch updates.
    SwitcherSwitchExecutor(std::string switcherName, std::shared_ptr<RtspSessionInfo> output,
                           SwitcherSourceSelection& selection, SwitcherLossRules& loss,
                           SwitcherAudioChoice& audioChoice, Hooks hooks);

    SwitcherSwitchOutcome run(const SwitcherPlaylistItem& item, const std::shared_ptr<SwitcherPlaylist>& playlist,
                              int itemIndex, int64_t nowUs);
    // What the switching policy looks at.
    SwitcherSwitchState state() const;

private:
    // The plan of the request with the item's own audio in place of the
    // master audio, which is missing; warns when this starts.
    SwitcherSwitchPlan planWithoutMasterAudio(const SwitcherPlaylistItem& item, const SwitcherStream& master);
    // An item's own audio that cannot play never holds its picture: the
    // plan takes its stand-in, or keeps the audio that plays.
    SwitcherStandInChoice takeStandIn(SwitcherSwitchPlan& plan, int64_t nowUs);
    // The sources that rest stay linked.
    void keepRestingLinked();

    std::string switcherName;
    std::shared_ptr<RtspSessionInfo> output;
    SwitcherSourceSelection& selection;
    SwitcherLossRules& loss;
    SwitcherAudioChoice& audioChoice;
    Hooks hooks;
};
