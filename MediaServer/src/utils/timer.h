#pragma once

#include <functional>
#include <memory>

#include <event2/event.h>

class UserData;

// One libevent timer on the server's event loop. Armed at construction;
// destroying it cancels it. A callback may destroy the Timer's owner (and so
// the Timer): nothing touches the Timer after the callback returns.
class Timer {
public:
    using Callback = std::function<void(const std::shared_ptr<UserData>&)>;

    // Zero delay: runs once on the next pass of the loop.
    Timer(Callback callback, std::shared_ptr<UserData> userData);
    // One-shot after the time-out.
    Timer(const timeval& timeout, Callback callback, std::shared_ptr<UserData> userData);
    // Flags go to libevent; EV_PERSIST makes the timer periodic.
    Timer(const timeval& interval, short flags, Callback callback, std::shared_ptr<UserData> userData);
    // The same, on an explicit event base (tests, or code that runs its own loop).
    Timer(event_base* base, const timeval& timeout, short flags, Callback callback,
          std::shared_ptr<UserData> userData);
    ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    bool isPending() const;

private:
    void arm(event_base* base, const timeval& timeout, short flags);
    static void dispatch(evutil_socket_t, short, void* arg);

    Callback callback;
    std::shared_ptr<UserData> userData;
    event* ev = nullptr;
};
