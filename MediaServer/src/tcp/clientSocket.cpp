#include "tcp/clientSocket.h"

#include "utils/logger.h"
#include "utils/eventLoop.h"

#include <cstring>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/util.h>

ClientSocketStart startClientSocket(const std::string& host, unsigned port, bufferevent_data_cb onRead,
                                    bufferevent_event_cb onEvent, void* arg,
                                    const std::function<std::string()>& request) {
    ClientSocketStart start;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const std::string portText = std::to_string(port);
    if (evutil_getaddrinfo(host.c_str(), portText.c_str(), &hints, &addresses) != 0 || !addresses) {
        if (addresses)
            evutil_freeaddrinfo(addresses);
        start.status = ClientSocketStart::NoAddress;
        return start;
    }
    event_base* base = loopEventBase();
    for (addrinfo* address = addresses; address && base; address = address->ai_next) {
        bufferevent* event = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
        if (!event)
            continue;
        bufferevent_setcb(event, onRead, nullptr, onEvent, arg);
        // libevent waits for the connect on the write event, so its write
        // time-out limits the connect; lifted once connected, it never
        // limits a later write.
        const timeval connectLimit{clientConnectTimeoutMs / 1000, (clientConnectTimeoutMs % 1000) * 1000};
        bufferevent_set_timeouts(event, nullptr, &connectLimit);
        bufferevent_enable(event, EV_READ | EV_WRITE);
        std::string bytes = request ? request() : std::string();
        if (!bytes.empty())
            bufferevent_write(event, bytes.data(), bytes.size());
        if (bufferevent_socket_connect(event, address->ai_addr, int(address->ai_addrlen)) == 0) {
            start.status = ClientSocketStart::Connecting;
            start.event = event;
            start.requestSize = bytes.size();
            break;
        }
        freeClientSocket(event);
    }
    evutil_freeaddrinfo(addresses);
    return start;
}

void freeClientSocket(bufferevent*& event) {
    if (!event)
        return;
    bufferevent_setcb(event, nullptr, nullptr, nullptr, nullptr);
    bufferevent_free(event);
    event = nullptr;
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
