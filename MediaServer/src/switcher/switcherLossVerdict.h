#pragma once

#include "switcher/switcherPendingLoss.h"

#include <string>

// The rules' one verdict on a lost picture (the video on air or waited
// for, found lost by the watch, or a cut that can no longer wait): what
// was lost, where the playlist goes, and what of the cut that waits is
// dropped. The switcher carries it out as it stands.
struct SwitcherLossVerdict {
    enum class Way {
        None,     // nothing was lost
        Item,     // an item ahead, of another camera, can play now
        Playlist, // the queued playlist can start now
        Wait,     // nothing can: the playlist waits from the lost item, its cameras tried
    };

    // The lost stream.
    std::string name;
    // How the cut that waited for it was lost (None: the watch found the
    // picture lost).
    SwitcherPendingLoss cutLoss = SwitcherPendingLoss::None;
    Way way = Way::None;
    // It was on air: the rest of the frame it had begun never comes.
    bool endsFrame = false;
    // A cut to the lost stream that still waits once the way is taken is
    // dropped (it would hold the output back), with its own audio.
    bool dropsCut = false;
    // Otherwise the lost camera's audio that never got ready is dropped.
    bool dropsAudio = false;

    bool lost() const { return way != Way::None; }
    bool movesOn() const { return way == Way::Item || way == Way::Playlist; }
};
