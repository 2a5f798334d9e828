#include "tcp/clientSocket.h"

#include "tcp/nameLookup.h"
#include "utils/logger.h"
#include "utils/eventLoop.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/util.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Address {
    sockaddr_storage bytes{};
    socklen_t length = 0;
};

// A connect under way: the name's look-up, then each of its addresses in
// turn (on refusal or time-out) until one takes the connection or the
// connect's limit runs out. The owner's callbacks are set back once it
// ends.
struct ConnectAttempt {
    bufferevent_data_cb onRead = nullptr;
    bufferevent_event_cb onEvent = nullptr;
    void* arg = nullptr;
    uint64_t lookup = 0; // while the name is looked up
    std::vector<Address> addresses;
    size_t next = 0;
    Clock::time_point deadline;
};

std::map<bufferevent*, std::unique_ptr<ConnectAttempt>>& attempts() {
    static std::map<bufferevent*, std::unique_ptr<ConnectAttempt>> connecting;
    return connecting;
}

std::vector<Address> copyAddresses(const addrinfo* list) {
    std::vector<Address> copied;
    for (const addrinfo* address = list; address; address = address->ai_next) {
        if (!address->ai_addr || address->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Address entry;
        std::memcpy(&entry.bytes, address->ai_addr, address->ai_addrlen);
        entry.length = socklen_t(address->ai_addrlen);
        copied.push_back(entry);
    }
    return copied;
}

// Connects event to the next address whose connect call does not fail at
// once, each with an even share of what is left of the limit; false when
// none is left.
bool connectToNext(bufferevent* event, ConnectAttempt& attempt) {
    while (attempt.next < attempt.addresses.size()) {
        const Address& address = attempt.addresses[attempt.next];
        const size_t left = attempt.addresses.size() - attempt.next;
        ++attempt.next;
        const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(attempt.deadline - Clock::now());
        if (remaining.count() <= 0)
            return false;
        const long share = std::max<long>(1000, long(remaining.count() / long(left)));
        // The socket of the address before is done with; the bytes queued
        // to leave stay in the bufferevent.
        if (const evutil_socket_t old = bufferevent_getfd(event); old >= 0) {
            bufferevent_setfd(event, -1);
            evutil_closesocket(old);
        }
        // libevent waits for the connect on the write event, so its write
        // time-out limits the connect; lifted once connected, it never
        // limits a later write.
        const timeval limit{share / 1000000, share % 1000000};
        bufferevent_set_timeouts(event, nullptr, &limit);
        bufferevent_enable(event, EV_READ | EV_WRITE);
        if (bufferevent_socket_connect(event, reinterpret_cast<const sockaddr*>(&address.bytes),
                                       int(address.length)) == 0)
            return true;
    }
    return false;
}

// Ends the attempt: the owner's callbacks take over, and the owner hears
// of what, as if its own callback had been called.
void endAttempt(bufferevent* event, short what, int error) {
    auto& connecting = attempts();
    auto found = connecting.find(event);
    if (found == connecting.end())
        return;
    const ConnectAttempt attempt = std::move(*found->second);
    connecting.erase(found);
    bufferevent_setcb(event, attempt.onRead, nullptr, attempt.onEvent, attempt.arg);
    EVUTIL_SET_SOCKET_ERROR(error);
    // The owner may free event in here.
    attempt.onEvent(event, what, attempt.arg);
}

// Bytes that arrive with the connect may be read before its callback has
// run: libevent notes them only for a read callback that is set.
void onAttemptRead(bufferevent* event, void* arg) {
    auto* attempt = static_cast<ConnectAttempt*>(arg);
    if (attempt->onRead)
        attempt->onRead(event, attempt->arg);
}

void onAttemptEvent(bufferevent* event, short what, void* arg) {
    const int error = EVUTIL_SOCKET_ERROR();
    auto* attempt = static_cast<ConnectAttempt*>(arg);
    if (!(what & BEV_EVENT_CONNECTED) && (what & (BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)) &&
        connectToNext(event, *attempt))
        return;
    endAttempt(event, what, error);
}

// A bufferevent with the request queued, its callbacks the attempt's.
bufferevent* newClientSocket(event_base* base, ConnectAttempt*& attempt, const std::function<std::string()>& request,
                             size_t& requestSize) {
    bufferevent* event = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    if (!event)
        return nullptr;
    auto owned = std::make_unique<ConnectAttempt>();
    attempt = owned.get();
    attempts()[event] = std::move(owned);
    bufferevent_setcb(event, &onAttemptRead, nullptr, &onAttemptEvent, attempt);
    std::string bytes = request ? request() : std::string();
    if (!bytes.empty())
        bufferevent_write(event, bytes.data(), bytes.size());
    requestSize = bytes.size();
    return event;
}

} // namespace

ClientSocketStart startClientSocket(const std::string& host, unsigned port, bufferevent_data_cb onRead,
                                    bufferevent_event_cb onEvent, void* arg,
                                    const std::function<std::string()>& request) {
    ClientSocketStart start;
    event_base* base = loopEventBase();
    if (!base)
        return start;
    ConnectAttempt* attempt = nullptr;
    bufferevent* event = newClientSocket(base, attempt, request, start.requestSize);
    if (!event) {
        start.requestSize = 0;
        return start;
    }
    attempt->onRead = onRead;
    attempt->onEvent = onEvent;
    attempt->arg = arg;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    const std::string portText = std::to_string(port);
    // A literal address needs no look-up: connected at once, as always.
    if (getaddrinfo(host.c_str(), portText.c_str(), &hints, &addresses) == 0) {
        attempt->addresses = copyAddresses(addresses);
        freeaddrinfo(addresses);
        attempt->deadline = Clock::now() + std::chrono::milliseconds(clientConnectTimeoutMs);
        if (!connectToNext(event, *attempt)) {
            freeClientSocket(event);
            start.requestSize = 0;
            return start;
        }
        start.status = ClientSocketStart::Connecting;
        start.event = event;
        return start;
    }
    // A name: looked up without blocking the loop; the bufferevent holds
    // what is written meanwhile and connects once the addresses come.
    attempt->lookup = startNameLookup(host, port, [event, attempt](const addrinfo* found, const std::string&) {
        attempt->lookup = 0;
        attempt->addresses = copyAddresses(found);
        attempt->deadline = Clock::now() + std::chrono::milliseconds(clientConnectTimeoutMs);
        if (connectToNext(event, *attempt))
            return;
        endAttempt(event, attempt->addresses.empty() ? clientSocketNoAddress : clientSocketConnectFailed, 0);
    });
    if (attempt->lookup == 0) {
        freeClientSocket(event);
        start.requestSize = 0;
        start.status = ClientSocketStart::NoAddress;
        return start;
    }
    start.status = ClientSocketStart::Connecting;
    start.event = event;
    return start;
}

void freeClientSocket(bufferevent*& event) {
    if (!event)
        return;
    auto& connecting = attempts();
    if (auto found = connecting.find(event); found != connecting.end()) {
        if (found->second->lookup)
            cancelNameLookup(found->second->lookup);
        connecting.erase(found);
    }
    bufferevent_setcb(event, nullptr, nullptr, nullptr, nullptr);
    bufferevent_free(event);
    event = nullptr;
}

std::string connectedAddress(bufferevent* event) {
    const evutil_socket_t fd = event ? bufferevent_getfd(event) : -1;
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return "";
    char text[NI_MAXHOST];
    // Numeric: no look-up.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0)
        return "";
    return text;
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
