#pragma once

// How the source of a cut that waits was lost.
enum class SwitcherPendingLoss {
    None,      // it may still be waited for
    Lost,      // found lost before (silent, or never ready), or its stream closed
    Removed,   // its stream left the server
    Overdue,   // not ready, and waited for longer than the wait
    Quiet,     // ready, and silent for longer than the silence limit
    NoPicture, // its video sent nothing for the silence limit since the cut
    Late,      // no key frame within the key-frame wait of the paused output
};
