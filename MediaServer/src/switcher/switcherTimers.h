#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

class SwitcherOwner;
class Timer;

// The switcher's times, all on the switcher's clock (the steady clock, or
// a driven one in tests): when the current item started (for its
// time-out), the data watchdog that checks every few
// seconds that both tracks still go out, the check of the sources several
// times a second (and on the next pass when one stopped), and the close
// that removes the switcher on a later pass of the loop (never within the
// call that asks for it). All tell the owner, which may end within the
// call.
class SwitcherTimers {
public:
    static constexpr int64_t watchdogPeriodUs = 5000000;
    // A track that has sent nothing for longer than this is silent.
    static constexpr int64_t silenceLimitUs = 4000000;
    static constexpr int64_t sourceCheckPeriodUs = 250000;

    using Clock = std::function<int64_t()>;

    // clock: the time of the item starts and time-outs (steady
    // microseconds by default).
    explicit SwitcherTimers(SwitcherOwner& owner, int64_t periodUs = watchdogPeriodUs, Clock clock = nullptr);
    ~SwitcherTimers();

    // Starts the periodic watchdog and source check once; later calls keep
    // the running ones.
    void startWatchdog();
    // Checks the sources on the next pass of the loop too.
    void requestSourceCheck();
    bool hasWatchdog() const { return watchdog != nullptr; }
    // Asks for the close on the next pass of the loop.
    void requestClose();
    bool isClosing() const { return closeTimer != nullptr; }

    // The current item starts now.
    void markItemStart();
    int64_t getItemStartUs() const { return itemStartUs; }
    // An item with this time-out (µs, 0 = none) has played long enough.
    bool itemTimedOut(int64_t timeoutUs) const;
    // A track whose last packet went out at lastSendUs is silent at nowUs.
    static bool isSilent(int64_t lastSendUs, int64_t nowUs) { return nowUs - lastSendUs > silenceLimitUs; }
    // A playlist starts now: a track that has sent nothing yet is silent
    // from then on, not from before (its first source may take a while).
    void markPlaylistStart(int64_t nowUs) { playlistStartUs = nowUs; }
    // Before the output's first packet, a video that can play was found
    // now (a ready camera, after others that were down): its first key
    // frame is given the whole silence limit, so that the search for it is
    // not closed on and started again from the first item.
    void markVideoPlayable(int64_t nowUs) { playlistStartUs = std::max(playlistStartUs, nowUs); }
    // The output goes on now after a pause (a cut that waited for a key
    // frame): each track has the silence limit from now to follow.
    void markResumed(int64_t nowUs) { resumedUs = nowUs; }
    // Since when a track whose last packet went out at lastSendUs (0:
    // nothing sent yet) counts as silent.
    int64_t silentSinceUs(int64_t lastSendUs) const {
        return std::max(lastSendUs != 0 ? lastSendUs : playlistStartUs, resumedUs);
    }
    // The watchdog's verdict on a track.
    bool isTrackSilent(int64_t lastSendUs, int64_t nowUs) const { return isSilent(silentSinceUs(lastSendUs), nowUs); }

private:
    int64_t nowUs() const;

    SwitcherOwner& owner;
    int64_t periodUs;
    Clock clock;
    int64_t itemStartUs = 0;
    int64_t playlistStartUs = 0;
    int64_t resumedUs = 0;
    std::unique_ptr<Timer> watchdog;
    std::unique_ptr<Timer> sourceCheck;
    std::unique_ptr<Timer> sourceCheckSoon;
    std::unique_ptr<Timer> closeTimer;
};
