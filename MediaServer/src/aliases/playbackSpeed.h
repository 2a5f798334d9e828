#pragma once

// Pace of a recording playback: realtime follows the media timestamps at
// speed times their rate; otherwise as fast as the client reads.
struct PlaybackSpeed {
    bool realtime = false;
    double speed = 1.0;
};
