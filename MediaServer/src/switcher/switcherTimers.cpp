#include "switcher/switcherTimers.h"

#include "switcher/switcherClock.h"
#include "utils/timer.h"

SwitcherTimers::SwitcherTimers(Callback onWatchdog, Callback onClose, int64_t periodUs)
    : onWatchdog(std::move(onWatchdog)), onClose(std::move(onClose)), periodUs(periodUs) {}

SwitcherTimers::~SwitcherTimers() = default;

void SwitcherTimers::startWatchdog() {
    if (watchdog)
        return;
    const timeval period{static_cast<time_t>(periodUs / 1000000), static_cast<suseconds_t>(periodUs % 1000000)};
    // The callback by copy, not this: it may end this object.
    watchdog = std::make_unique<Timer>(
        period, static_cast<short>(EV_PERSIST),
        [callback = onWatchdog](const std::shared_ptr<UserData>&) {
            if (callback)
                callback();
        },
        nullptr);
}

void SwitcherTimers::requestClose() {
    closeTimer = std::make_unique<Timer>(
        [callback = onClose](const std::shared_ptr<UserData>&) {
            if (callback)
                callback();
        },
        nullptr);
}

void SwitcherTimers::markItemStart() {
    itemStartUs = switcherClock::steadyUs();
}

bool SwitcherTimers::itemTimedOut(int64_t timeoutUs) const {
    return itemStartUs != 0 && timeoutUs != 0 && switcherClock::steadyUs() - itemStartUs >= timeoutUs;
}
