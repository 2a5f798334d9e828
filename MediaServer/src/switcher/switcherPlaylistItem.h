#pragma once

#include "switcher/switcherStream.h"

#include <cstdint>

// One playlist entry: what to show and hear, for how long and how often.
struct SwitcherPlaylistItem {
    SwitcherStream video;
    SwitcherStream audio;
    // Microseconds; 0 = no time limit.
    int64_t timeout = 0;
    // Plays in a row before the playlist moves on; 0 = forever. Compared
    // as an unsigned 32-bit number.
    int repeat = 1;
};
