#pragma once

#include <cstdint>

// What the switcher's rules of loss see of one camera at one moment: its
// stream as the server has it, whether it rests, whether it sends pictures.
// A decision reads each camera once, so that every part of it (what was
// lost, what can follow, whether a cut is dropped) judges the same camera.
struct SwitcherCameraView {
    // The server has its stream, and whether it closed or got ready.
    bool registered = false;
    bool closed = false;
    bool ready = false;
    // Found lost and not heard since as its rest asks: passed over.
    bool rests = false;
    // Ready, and its pictures stopped for longer than the silence limit
    // (its audio may go on): lost before it is switched to.
    bool sendsNoPicture = false;
    // Ready, and nothing at all came for longer than the silence limit.
    bool stale = false;
    // There, not ready, and waited for longer than the wait.
    bool overdue = false;
    // When it last sent a picture (0: none known).
    int64_t lastPictureUs = 0;

    bool gone() const { return !registered || closed; }
    // It can come on now: there, ready (an output without a picture yet
    // waits for one that connects, within the wait), sending pictures and
    // not resting.
    bool canPlay(bool outputHasVideo) const {
        if (rests || gone() || (outputHasVideo && !ready) || sendsNoPicture)
            return false;
        return outputHasVideo || !overdue;
    }
};
