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

struct ClientSocketStart {
    enum Status { Connecting, NoAddress, ConnectFailed };
    Status status = ConnectFailed;
    bufferevent* event = nullptr; // the caller's when Connecting
    size_t requestSize = 0;       // bytes of the request queued on event
};

// Resolves host and port (synchronously) and starts a non-blocking connect on
// the server's event loop to the first address whose connect call does not
// fail at once. Each bufferevent tried gets the callbacks with arg, reading
// and writing enabled and, when request is given, a fresh request queued to
// leave once connected; one whose connect fails is freed.
ClientSocketStart startClientSocket(const std::string& host, unsigned port, bufferevent_data_cb onRead,
                                    bufferevent_event_cb onEvent, void* arg,
                                    const std::function<std::string()>& request = {});

// Clears the callbacks, frees the bufferevent (closing its socket) and nulls
// the pointer; nothing when it is null.
void freeClientSocket(bufferevent*& event);

// Takes every byte waiting in the input buffer.
std::string takeClientInput(bufferevent* event);

// Reads the flags of an event callback: logs a finished connect to peer at
// debug level and returns why the connection ended, component + " - EOF" or
// component + " - communication error: " and the text of error (which wins
// when both are set); empty while it goes on.
std::string clientSocketEvent(const std::string& component, const std::string& peer, short what, int error);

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
