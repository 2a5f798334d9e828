#include "tcp/clientSocket.h"

#include "tcp/nameLookup.h"
#include "utils/logger.h"
#include "utils/eventLoop.h"

#include <cstring>
#include <map>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/util.h>

namespace {

// The bufferevents whose name is being looked up, with their look-up.
std::map<bufferevent*, uint64_t>& pendingLookups() {
    static std::map<bufferevent*, uint64_t> pending;
    return pending;
}

void limitConnect(bufferevent* event) {
    // libevent waits for the connect on the write event, so its write
    // time-out limits the connect; lifted once connected, it never
    // limits a later write.
    const timeval connectLimit{clientConnectTimeoutMs / 1000, (clientConnectTimeoutMs % 1000) * 1000};
    bufferevent_set_timeouts(event, nullptr, &connectLimit);
    bufferevent_enable(event, EV_READ | EV_WRITE);
}

// A bufferevent with the callbacks and the request queued, not yet enabled.
bufferevent* newClientSocket(event_base* base, bufferevent_data_cb onRead, bufferevent_event_cb onEvent, void* arg,
                             const std::function<std::string()>& request, size_t& requestSize) {
    bufferevent* event = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    if (!event)
        return nullptr;
    bufferevent_setcb(event, onRead, nullptr, onEvent, arg);
    std::string bytes = request ? request() : std::string();
    if (!bytes.empty())
        bufferevent_write(event, bytes.data(), bytes.size());
    requestSize = bytes.size();
    return event;
}

// Connects event to the first address whose connect call does not fail at
// once.
bool connectToFirst(bufferevent* event, const evutil_addrinfo* addresses) {
    limitConnect(event);
    for (const evutil_addrinfo* address = addresses; address; address = address->ai_next)
        if (bufferevent_socket_connect(event, address->ai_addr, int(address->ai_addrlen)) == 0)
            return true;
    return false;
}

} // namespace

ClientSocketStart startClientSocket(const std::string& host, unsigned port, bufferevent_data_cb onRead,
                                    bufferevent_event_cb onEvent, void* arg,
                                    const std::function<std::string()>& request) {
    ClientSocketStart start;
    event_base* base = loopEventBase();
    if (!base)
        return start;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = EVUTIL_AI_NUMERICHOST;
    addrinfo* addresses = nullptr;
    const std::string portText = std::to_string(port);
    // A literal address needs no look-up: connected at once, as always.
    const int literal = evutil_getaddrinfo(host.c_str(), portText.c_str(), &hints, &addresses);
    if (literal == 0 && addresses) {
        for (addrinfo* address = addresses; address; address = address->ai_next) {
            bufferevent* event = newClientSocket(base, onRead, onEvent, arg, request, start.requestSize);
            if (!event)
                continue;
            limitConnect(event);
            if (bufferevent_socket_connect(event, address->ai_addr, int(address->ai_addrlen)) == 0) {
                start.status = ClientSocketStart::Connecting;
                start.event = event;
                break;
            }
            freeClientSocket(event);
        }
        evutil_freeaddrinfo(addresses);
        if (start.status != ClientSocketStart::Connecting)
            start.requestSize = 0;
        return start;
    }
    if (addresses)
        evutil_freeaddrinfo(addresses);
    // A name: looked up without blocking the loop; the bufferevent holds
    // what is written meanwhile and connects once the addresses come.
    bufferevent* event = newClientSocket(base, onRead, onEvent, arg, request, start.requestSize);
    if (!event) {
        start.requestSize = 0;
        return start;
    }
    const uint64_t lookup =
        startNameLookup(host, port, [event, onEvent, arg](const evutil_addrinfo* found, const std::string&) {
            pendingLookups().erase(event);
            if (found && connectToFirst(event, found))
                return;
            // The owner may free event in here.
            onEvent(event, found ? clientSocketConnectFailed : clientSocketNoAddress, arg);
        });
    if (lookup == 0) {
        freeClientSocket(event);
        start.requestSize = 0;
        start.status = ClientSocketStart::NoAddress;
        return start;
    }
    pendingLookups()[event] = lookup;
    start.status = ClientSocketStart::Connecting;
    start.event = event;
    return start;
}

void freeClientSocket(bufferevent*& event) {
    if (!event)
        return;
    auto& pending = pendingLookups();
    if (auto found = pending.find(event); found != pending.end()) {
        cancelNameLookup(found->second);
        pending.erase(found);
    }
    bufferevent_setcb(event, nullptr, nullptr, nullptr, nullptr);
    bufferevent_free(event);
    event = nullptr;
}

size_t unsentBytes(bufferevent* event) {
    return event ? evbuffer_get_length(bufferevent_get_output(event)) : 0;
}

std::string takeClientInput(bufferevent* event) {
    evbuffer* input = bufferevent_get_input(event);
    const size_t length = evbuffer_get_length(input);
    std::string data(length, '\0');
    if (length > 0)
        evbuffer_remove(input, data.data(), length);
    return data;
}

std::string clientSocketEvent(bufferevent* event, const std::string& component, const std::string& peer, short what,
                              int error) {
    if (what & BEV_EVENT_CONNECTED) {
        // Clearing the time-out is not enough: the write event keeps it and
        // takes it up again the next time it fires (a write that waits on a
        // slow peer would end after the limit). Fresh events on the same
        // socket forget it (safe here: callbacks are deferred, so libevent
        // is not inside the write event).
        bufferevent_set_timeouts(event, nullptr, nullptr);
        bufferevent_setfd(event, bufferevent_getfd(event));
        LOG_DEBUG(component + " - connected to " + peer);
    }
    // Only the connect has a time limit.
    if (what & BEV_EVENT_TIMEOUT)
        return component + " - connect timed out";
    if (what & BEV_EVENT_ERROR)
        return component + " - communication error: " + std::strerror(error);
    if (what & BEV_EVENT_EOF)
        return component + " - EOF";
    return "";
}

std::shared_ptr<Timer> makeClientTimer(int milliseconds, Timer::Callback callback,
                                       const std::weak_ptr<CommunicatorBase>& owner, short flags) {
    const timeval interval{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return std::make_shared<Timer>(interval, flags, std::move(callback),
                                   std::make_shared<UserDataCommunicatorWeak>(owner));
}
