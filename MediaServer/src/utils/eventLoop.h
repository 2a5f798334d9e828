#pragma once

#include <event2/event.h>

// The event base of the loop thread, for the utilities that arm events on it
// (timers, the loop's task queue). ServerContext::eventBase is this very
// pointer, so start-up sets it in one place.
event_base*& loopEventBase();
