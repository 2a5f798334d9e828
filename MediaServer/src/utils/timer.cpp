#include "utils/timer.h"

#include "utils/eventLoop.h"

#include <utility>

Timer::Timer(Callback callback, std::shared_ptr<UserData> userData)
    : callback(std::move(callback)), userData(std::move(userData)) {
    arm(loopEventBase(), timeval{0, 0}, 0);
}

Timer::Timer(const timeval& timeout, Callback callback, std::shared_ptr<UserData> userData)
    : callback(std::move(callback)), userData(std::move(userData)) {
    arm(loopEventBase(), timeout, 0);
}

Timer::Timer(const timeval& interval, short flags, Callback callback, std::shared_ptr<UserData> userData)
    : callback(std::move(callback)), userData(std::move(userData)) {
    arm(loopEventBase(), interval, flags);
}

Timer::Timer(event_base* base, const timeval& timeout, short flags, Callback callback,
             std::shared_ptr<UserData> userData)
    : callback(std::move(callback)), userData(std::move(userData)) {
    arm(base, timeout, flags);
}

Timer::~Timer() {
    if (ev)
        event_free(ev);
}

bool Timer::isPending() const { return ev && event_pending(ev, EV_TIMEOUT, nullptr); }

void Timer::arm(event_base* base, const timeval& timeout, short flags) {
    if (!base)
        return;
    ev = event_new(base, -1, flags, &Timer::dispatch, this);
    if (ev)
        event_add(ev, &timeout);
}

void Timer::dispatch(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<Timer*>(arg);
    // Copies: the callback may destroy the Timer, and with it these members.
    std::shared_ptr<UserData> data = self->userData;
    Callback cb = self->callback;
    if (cb)
        cb(data);
}
