#pragma once

#include "switcher/switcherPlaylistItem.h"

#include <string>
#include <vector>

// How a playlist walks its items.
enum PlayType : int {
    PLAY_ALL = 0,               // in list order, then the last item goes on
    PLAY_ALL_LOOP = 1,          // in list order, again and again
    PLAY_ALL_SHUFFLED = 2,      // one random order, then the last item goes on
    PLAY_ALL_LOOP_SHUFFLED = 3, // one random order, repeated
    PLAY_ONE_RANDOM = 4,        // one item drawn at random, which goes on
};

// "PLAY_ALL_LOOP" 1, "PLAY_ALL_SHUFFLED" 2, "PLAY_ALL_LOOP_SHUFFLED" 3,
// "PLAY_ONE_RANDOM" 4, any other text 0 (exact comparison).
inline int playTypeFromString(const std::string& text) {
    if (text == "PLAY_ALL_LOOP")
        return PLAY_ALL_LOOP;
    if (text == "PLAY_ALL_SHUFFLED")
        return PLAY_ALL_SHUFFLED;
    if (text == "PLAY_ALL_LOOP_SHUFFLED")
        return PLAY_ALL_LOOP_SHUFFLED;
    if (text == "PLAY_ONE_RANDOM")
        return PLAY_ONE_RANDOM;
    return PLAY_ALL;
}

// A named list of items that the switcher plays; made by the control API
// and shared with the switcher, which fills the play order.
struct SwitcherPlaylist {
    std::string name;
    std::vector<SwitcherPlaylistItem> items;
    int playType = PLAY_ALL;
    // Indices into items in play order.
    std::vector<int> order;

    // order[position], or -1 past the end of the order.
    int getItemIndex(int position) const {
        if (position < 0 || static_cast<size_t>(position) >= order.size())
            return -1;
        return order[static_cast<size_t>(position)];
    }
};
