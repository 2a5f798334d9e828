/*
 * Reads one live stream from the server's registry into a snapshot, its times converted to the
 * switcher's clock.
 */
#include "switcher/switcherLiveState.h"

#include "communication/connectionLive.h"
#include "switcher/switcherClock.h"
#include "serverContext.h"

SwitcherLiveState switcherLiveStateOf(const std::string& streamName) {
    SwitcherLiveState state;
    const auto& live = ServerContext::instance().liveConnections;
    auto it = live.find(streamName);
    // An unknown name or a null entry leaves the defaults, so gone() is true.
    if (it == live.end() || !it->second)
        return state;
    const auto& connection = it->second;
    state.registered = true;
    state.closed = connection->isClosed();
    state.ready = connection->isReady();
    // 0 means none known and stays 0; converted, it could pass for a real time.
    if (const int64_t arrival = connection->getLastArrivalUs())
        state.lastArrivalUs = switcherClock::fromSteadyClockUs(arrival);
    if (const int64_t video = connection->getLastVideoArrivalUs())
        state.lastVideoUs = switcherClock::fromSteadyClockUs(video);
    state.askedUs = switcherClock::fromSteadyClockUs(connection->getAskedUs());
    return state;
}
