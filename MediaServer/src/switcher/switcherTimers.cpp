/*
 * Drives the owner from event-loop timers and measures the current item's play time. Two periodic
 * timers run from the first start until destruction, while one-shot timers bring an extra source
 * check or the close. A set timer pointer doubles as the "already asked" state.
 */
#include "switcher/switcherTimers.h"

#include "switcher/switcherClock.h"
#include "switcher/switcherOwner.h"
#include "utils/timer.h"

#include <utility>

SwitcherTimers::SwitcherTimers(SwitcherOwner& owner, int64_t periodUs, Clock clock)
    : owner(owner), periodUs(periodUs), clock(std::move(clock)) {}

// Defined here because unique_ptr needs the complete Timer, which the header only
// forward-declares.
SwitcherTimers::~SwitcherTimers() = default;

namespace {

// Splits microseconds: 250000 gives {0, 250000}, 5000000 gives {5, 0}.
timeval toTimeval(int64_t us) {
    return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

} // namespace

void SwitcherTimers::startWatchdog() {
    if (watchdog)
        return;
    // The owner by pointer, not this: the call may end this object.
    watchdog = std::make_unique<Timer>(
        toTimeval(periodUs), static_cast<short>(EV_PERSIST),
        [owner = &owner](const std::shared_ptr<UserData>&) { owner->onDataWatchdog(); }, nullptr);
    sourceCheck = std::make_unique<Timer>(
        toTimeval(sourceCheckPeriodUs), static_cast<short>(EV_PERSIST),
        [owner = &owner](const std::shared_ptr<UserData>&) { owner->onSourceCheck(); }, nullptr);
}

void SwitcherTimers::requestSourceCheck() {
    if (sourceCheckSoon)
        return;
    sourceCheckSoon = std::make_unique<Timer>(
        [this, owner = &owner](const std::shared_ptr<UserData>&) {
            // Released first: the check may ask for the next one.
            auto self = std::move(sourceCheckSoon);
            // The local self keeps the running callback's captures alive; this object may be gone
            // once the call returns.
            owner->onSourceCheck();
        },
        nullptr);
}

void SwitcherTimers::requestClose() {
    closeTimer = std::make_unique<Timer>([owner = &owner](const std::shared_ptr<UserData>&) { owner->onCloseDue(); },
                                         nullptr);
}

int64_t SwitcherTimers::nowUs() const {
    return clock ? clock() : switcherClock::steadyUs();
}

void SwitcherTimers::markItemStart() {
    itemStartUs = nowUs();
}

// Zero means no item marked or no limit. Started at 1000000 with limit 2000000, it is true from
// 3000000 on.
bool SwitcherTimers::itemTimedOut(int64_t timeoutUs) const {
    return itemStartUs != 0 && timeoutUs != 0 && nowUs() - itemStartUs >= timeoutUs;
}
