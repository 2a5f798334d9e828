#pragma once

#include "switcher/switcherPlaylist.h"
#include "switcher/switcherStream.h"

#include <memory>
#include <vector>

// Where the playing playlist goes when its item is left: the videos of
// the items ahead, in the order it would switch to them over one round at
// most, and the queued playlist it hands over to after them (none: it
// stays, or loops back within the videos).
struct SwitcherWayAhead {
    std::vector<SwitcherStream> videos;
    std::shared_ptr<const SwitcherPlaylist> nextPlaylist;
};
