#include "http/apiConnectionTimeouts.h"

#include "utils/eventLoop.h"
#include "utils/logger.h"
#include "utils/timer.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/http.h>

timeval ApiConnectionTimeouts::idleTimeout = {60, 0};
timeval ApiConnectionTimeouts::requestTimeout = {20, 0};

// The slot holds a reference on the connection's bufferevent, so that the
// bufferevent (not the connection) stays valid to look at until the slot
// goes: the server clears its callbacks when it frees the connection.
struct ApiConnectionTimeouts::Slot {
    ApiConnectionTimeouts* owner = nullptr;
    bufferevent* bev = nullptr;
    evbuffer_cb_entry* inputWatch = nullptr;
    evhttp_connection* connection = nullptr;
    Phase phase = Phase::Idle;
    std::unique_ptr<Timer> limit;
    std::unique_ptr<Timer> bindStep;
};

namespace {

// The connection that owns bev, or null once the server has freed it.
evhttp_connection* liveConnection(bufferevent* bev) {
    bufferevent_data_cb read = nullptr;
    bufferevent_data_cb write = nullptr;
    bufferevent_event_cb event = nullptr;
    void* arg = nullptr;
    bufferevent_getcb(bev, &read, &write, &event, &arg);
    if (!event || !arg)
        return nullptr;
    auto* connection = static_cast<evhttp_connection*>(arg);
    return evhttp_connection_get_bufferevent(connection) == bev ? connection : nullptr;
}

} // namespace

ApiConnectionTimeouts::ApiConnectionTimeouts(evhttp* server) : closer(loopEventBase()) {
    evhttp_set_bevcb(server, &ApiConnectionTimeouts::makeBufferevent, this);
}

ApiConnectionTimeouts::~ApiConnectionTimeouts() {
    while (!slots.empty())
        release(slots.begin()->first);
}

bufferevent* ApiConnectionTimeouts::makeBufferevent(event_base* base, void* arg) {
    auto* self = static_cast<ApiConnectionTimeouts*>(arg);
    bufferevent* bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!bev)
        return nullptr;
    auto owned = std::make_unique<Slot>();
    Slot* slot = owned.get();
    slot->owner = self;
    slot->bev = bev;
    bufferevent_incref(bev);
    slot->inputWatch = evbuffer_add_cb(bufferevent_get_input(bev), &ApiConnectionTimeouts::onInput, slot);
    self->slots[slot] = std::move(owned);
    self->byBufferevent[bev] = slot;
    self->enter(slot, Phase::Idle);
    // The server sets up its connection object on this bufferevent after
    // this returns: it is looked up on the next pass of the loop, or when
    // its first request arrives before that.
    slot->bindStep = std::make_unique<Timer>([self, slot](const std::shared_ptr<UserData>&) { self->bind(slot); },
                                             nullptr);
    return bev;
}

bool ApiConnectionTimeouts::bind(Slot* slot) {
    if (slot->connection)
        return true;
    evhttp_connection* connection = liveConnection(slot->bev);
    if (!connection) {
        release(slot);
        return false;
    }
    slot->connection = connection;
    evhttp_connection_set_closecb(connection, &ApiConnectionTimeouts::onConnectionClosed, slot);
    return true;
}

void ApiConnectionTimeouts::onInput(evbuffer*, const evbuffer_cb_info* info, void* arg) {
    auto* slot = static_cast<Slot*>(arg);
    if (info->n_added > 0 && slot->phase == Phase::Idle)
        slot->owner->enter(slot, Phase::Request);
}

void ApiConnectionTimeouts::enter(Slot* slot, Phase phase) {
    slot->phase = phase;
    // While a request is answered the timer only checks that the connection
    // is still there.
    const timeval& timeout = phase == Phase::Request ? requestTimeout : idleTimeout;
    slot->limit = std::make_unique<Timer>(
        timeout, [this, slot](const std::shared_ptr<UserData>&) { onLimit(slot); }, nullptr);
}

void ApiConnectionTimeouts::onLimit(Slot* slot) {
    evhttp_connection* connection = liveConnection(slot->bev);
    if (!connection) {
        release(slot);
        return;
    }
    if (slot->phase == Phase::Answering) {
        enter(slot, Phase::Answering);
        return;
    }
    LOG_DEBUG(std::string("HttpApi - connection closed: ") +
              (slot->phase == Phase::Idle ? "idle timeout" : "request not complete in time"));
    // Frees the slot through the close callback.
    evhttp_connection_free(connection);
    if (slots.count(slot))
        release(slot);
}

void ApiConnectionTimeouts::requestArrived(evhttp_request* request) {
    Slot* slot = find(evhttp_request_get_connection(request));
    if (!slot)
        return;
    enter(slot, Phase::Answering);
    evhttp_request_set_on_complete_cb(request, &ApiConnectionTimeouts::onReplySent, this);
}

void ApiConnectionTimeouts::onReplySent(evhttp_request* request, void* arg) {
    auto* self = static_cast<ApiConnectionTimeouts*>(arg);
    Slot* slot = self->find(evhttp_request_get_connection(request));
    if (!slot)
        return;
    // Bytes of a next request may already wait.
    const bool pending = evbuffer_get_length(bufferevent_get_input(slot->bev)) > 0;
    self->enter(slot, pending ? Phase::Request : Phase::Idle);
}

void ApiConnectionTimeouts::onConnectionClosed(evhttp_connection*, void* arg) {
    auto* slot = static_cast<Slot*>(arg);
    slot->owner->release(slot);
}

ApiConnectionTimeouts::Slot* ApiConnectionTimeouts::find(evhttp_connection* connection) {
    bufferevent* bev = connection ? evhttp_connection_get_bufferevent(connection) : nullptr;
    auto it = byBufferevent.find(bev);
    if (it == byBufferevent.end() || !bind(it->second))
        return nullptr;
    return it->second;
}

void ApiConnectionTimeouts::release(Slot* slot) {
    auto it = slots.find(slot);
    if (it == slots.end())
        return;
    std::unique_ptr<Slot> owned = std::move(it->second);
    slots.erase(it);
    if (slot->connection && liveConnection(slot->bev) == slot->connection)
        evhttp_connection_set_closecb(slot->connection, nullptr, nullptr);
    byBufferevent.erase(slot->bev);
    if (slot->inputWatch)
        evbuffer_remove_cb_entry(bufferevent_get_input(slot->bev), slot->inputWatch);
    // The socket leaves the bufferevent for the lingering close; the server
    // may still shut it down (it does) after its close callback returns.
    const evutil_socket_t fd = bufferevent_getfd(slot->bev);
    if (fd >= 0 && bufferevent_setfd(slot->bev, -1) == 0)
        closer.close(fd);
    // The last reference, once the server has let go, frees the bufferevent.
    bufferevent_decref(slot->bev);
    // Timers go with the slot, also when one of them is running this.
}
