#include "switcher/switcherTimers.h"

#include "switcher/switcherClock.h"
#include "switcher/switcherOwner.h"
#include "utils/timer.h"

SwitcherTimers::SwitcherTimers(SwitcherOwner& owner, int64_t periodUs) : owner(owner), periodUs(periodUs) {}

SwitcherTimers::~SwitcherTimers() = default;

void SwitcherTimers::startWatchdog() {
    if (watchdog)
        return;
    const timeval period{static_cast<time_t>(periodUs / 1000000), static_cast<suseconds_t>(periodUs % 1000000)};
    // The owner by pointer, not this: the call may end this object.
    watchdog = std::make_unique<Timer>(
        period, static_cast<short>(EV_PERSIST),
        [owner = &owner](const std::shared_ptr<UserData>&) { owner->onDataWatchdog(); }, nullptr);
}

void SwitcherTimers::requestClose() {
    closeTimer = std::make_unique<Timer>([owner = &owner](const std::shared_ptr<UserData>&) { owner->onCloseDue(); },
                                         nullptr);
}

void SwitcherTimers::markItemStart() {
    itemStartUs = switcherClock::steadyUs();
}

bool SwitcherTimers::itemTimedOut(int64_t timeoutUs) const {
    return itemStartUs != 0 && timeoutUs != 0 && switcherClock::steadyUs() - itemStartUs >= timeoutUs;
}
