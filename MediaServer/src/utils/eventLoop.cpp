/*
 * Returns a reference to one static pointer, null until assigned.
 */
#include "utils/eventLoop.h"

event_base*& loopEventBase() {
    static event_base* base = nullptr;
    return base;
}
