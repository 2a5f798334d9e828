#pragma once

#include "switcher/switcherPlaylist.h"
#include "switcher/switcherStream.h"

#include <memory>
#include <vector>

// Where the output can go from the playing playlist's position, as data:
// the playlist's items over one round, and the queue behind it.
struct SwitcherWayAhead {
    struct Stop {
        int position = 0;
        SwitcherStream video;
    };
    // The item at the position first, then those the playlist goes to after
    // it, and round to the ones before it: a playlist, looping or not, can
    // go back to any of its items.
    std::vector<Stop> round;
    // The queued playlists, in their order.
    std::vector<std::shared_ptr<const SwitcherPlaylist>> queue;
};
