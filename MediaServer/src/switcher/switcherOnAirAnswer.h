#pragma once

#include "switcher/switcherPendingLoss.h"

#include <cstddef>
#include <string>
#include <vector>

// Why the switcher asks what goes on air.
enum class SwitcherAsk {
    // The check of the sources: only a lost picture, or a cut that can no
    // longer wait, moves the output.
    Check,
    // Something may play now, or was asked for: a camera back or its stream
    // added again, a rest's end, the queue pushed or played next, an
    // operator's switch.
    WayOn,
    // The data watchdog, at the output's pause: the way on, with nothing
    // tried again that was tried when the wait began.
    Pause,
};

// The rules' one answer to "what goes on air now": what was lost, if
// anything, and where the output goes. The switcher carries it out as it
// stands.
struct SwitcherOnAirAnswer {
    enum class Way {
        Stay,     // what plays, or the cut that waits, goes on
        Item,     // an item of the playing playlist that can play now
        Playlist, // a queued playlist that can start now
        Wait,     // nothing can: the playlist waits, its cameras tried
    };

    // The lost stream (empty: nothing was lost).
    std::string lost;
    // How the cut that waited for it was lost (None: the watch found the
    // picture lost, or nothing was).
    SwitcherPendingLoss cutLoss = SwitcherPendingLoss::None;
    Way way = Way::Stay;
    // Item: the positions of the playing playlist that can play now, in the
    // order the playlist goes to them.
    std::vector<int> positions;
    // Playlist: its place in the queue; those ahead of it stay queued.
    std::size_t queued = 0;
    // Wait: the positions of the playing playlist whose cameras are tried,
    // so that they rest and stay linked, and the cameras waited for.
    std::vector<int> tries;
    std::vector<std::string> waitsFor;
    // The lost stream was on air: the rest of its frame never comes.
    bool endsFrame = false;
    // The cut to the lost stream is dropped, with its own audio (a cut that
    // can no longer wait never holds what plays).
    bool dropsCut = false;
    // Otherwise the lost camera's audio that never got ready is dropped.
    bool dropsAudio = false;

    bool lostSomething() const { return !lost.empty(); }
    bool movesOn() const { return way == Way::Item || way == Way::Playlist; }
};
