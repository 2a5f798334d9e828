#pragma once

#include <cstdint>
#include <functional>
#include <string>

// What the switcher's rules of loss read of a live stream, by name: whether
// the server has it, whether it is ready, and its times on the switcher's
// clock. The rules read streams only through this, so that they run on a
// table of streams and a driven clock as well as on the server's registry.
struct SwitcherLiveState {
    // The registry holds a stream of that name.
    bool registered = false;
    bool closed = false;
    bool ready = false;
    // When its buffer last received (0: none known, as for a pushed stream).
    int64_t lastArrivalUs = 0;
    // When it was asked for: made, or made again by a reconnection (0: not
    // registered).
    int64_t askedUs = 0;
    // When its buffer last received video (0: none known): only its video
    // shows that a camera sends pictures.
    int64_t lastVideoUs = 0;

    // Not there for the switcher: not registered, or closed.
    bool gone() const { return !registered || closed; }
};

using SwitcherLiveLookup = std::function<SwitcherLiveState(const std::string& streamName)>;

// The state of the server's live stream of that name, its times moved to
// the switcher's clock.
SwitcherLiveState switcherLiveStateOf(const std::string& streamName);
