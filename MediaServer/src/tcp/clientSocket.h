#pragma once

#include "communication/communicatorBase.h"
#include "utils/timer.h"

#include <functional>
#include <memory>
#include <string>

#include <event2/bufferevent.h>

// The socket work that the outgoing transports (TCP, WebSocket and HTTP
// tunnel clients) share. Nothing here logs or raises events: each client
// reports in its own words.

// Event flags (beside libevent's BEV_EVENT_*) of a connect whose name was
// looked up after startClientSocket returned.
constexpr short clientSocketNoAddress = 0x1000;
constexpr short clientSocketConnectFailed = 0x2000;

struct ClientSocketStart {
    enum Status { Connecting, NoAddress, ConnectFailed };
    Status status = ConnectFailed;
    bufferevent* event = nullptr; // the caller's when Connecting
    size_t requestSize = 0;       // bytes of the request queued on event
};

// How long a connect may take before it is given up. An address that takes
// no connection (a host gone, a listener whose backlog is full) drops the
// SYNs, and the kernel would go on retrying them for a minute or two: a
// camera back on that address would not be seen all that time. A camera
// answers a SYN within a round trip; 2 s leaves a second for the answer to
// the kernel's first resend (at 1 s) of a SYN lost on the way, and the
// owner's retry comes soon after.
constexpr int clientConnectTimeoutMs = 2000;

// Starts a non-blocking connect on the server's event loop to host and
// port. Each address of host is tried in turn, the next on refusal or when
// its share of clientConnectTimeoutMs runs out, all within that limit; a
// connect call that fails at once moves on at once. The bufferevent gets
// the callbacks with arg once connected (the event callback first with
// BEV_EVENT_CONNECTED), reading and writing enabled and, when request is
// given, a fresh request queued to leave once connected. When the last
// address fails, the event callback gets its failure (BEV_EVENT_TIMEOUT for
// a connect that ran out of time, see clientSocketEvent). A literal address
// is connected at once, and no address taking the connect call is said
// here. A name is looked up without blocking the loop (tcp/nameLookup,
// within nameLookupLimitMs): the bufferevent comes back Connecting at once
// and keeps what is written to it until connected; when the name gives no
// address, or no address takes the connect call, the event callback gets
// clientSocketNoAddress or clientSocketConnectFailed, which the owner
// reports as it reports those outcomes here. Freeing the bufferevent with
// freeClientSocket cancels the look-up and the tries.
ClientSocketStart startClientSocket(const std::string& host, unsigned port, bufferevent_data_cb onRead,
                                    bufferevent_event_cb onEvent, void* arg,
                                    const std::function<std::string()>& request = {});

// The numeric address of the peer event is connected to ("" when it is
// not): where a second connection to the same server goes without a look-up.
std::string connectedAddress(bufferevent* event);

// Clears the callbacks, frees the bufferevent (closing its socket) and nulls
// the pointer; nothing when it is null.
void freeClientSocket(bufferevent*& event);

// Bytes written to event that have not left (0 for none): what a connect
// that never came about did not send.
size_t unsentBytes(bufferevent* event);

// Takes every byte waiting in the input buffer.
std::string takeClientInput(bufferevent* event);

// Reads the flags of an event callback on event: on a finished connect lifts
// the connect's time limit and logs it at debug level; returns why the
// connection ended, component + " - connect timed out", component +
// " - EOF" or component + " - communication error: " and the text of error
// (which wins over EOF); empty while it goes on.
std::string clientSocketEvent(bufferevent* event, const std::string& component, const std::string& peer, short what,
                              int error);

// A timer on the server's loop after milliseconds (flags as libevent takes
// them: EV_PERSIST repeats it) whose user data holds a weak reference to its
// owner.
std::shared_ptr<Timer> makeClientTimer(int milliseconds, Timer::Callback callback,
                                       const std::weak_ptr<CommunicatorBase>& owner, short flags = 0);

// The owner of a timer made above, if it still lives and is a Client.
template <class Client> std::shared_ptr<Client> clientTimerOwner(const std::shared_ptr<UserData>& userData) {
    auto data = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
    return data ? std::dynamic_pointer_cast<Client>(data->communicator.lock()) : nullptr;
}
