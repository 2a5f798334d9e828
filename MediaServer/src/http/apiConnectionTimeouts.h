#pragma once

#include <cstddef>
#include <map>
#include <memory>

#include "http/lingeringCloser.h"

#include <event2/util.h>

struct bufferevent;
struct evbuffer;
struct evbuffer_cb_entry;
struct evbuffer_cb_info;
struct event_base;
struct evhttp;
struct evhttp_connection;
struct evhttp_request;
class Timer;

// Time limits of the control API's connections, which the HTTP server does
// not have on its own: a connection that has not begun a request is closed
// after the idle time-out (also between kept-alive requests), and a request
// must be complete, head and body, within the request time-out of its first
// byte, however slowly it trickles in. While a request is being answered no
// limit runs. A connection the server lets go is closed with a lingering
// close, so that a refusal sent before the request was read (413 of a body
// still arriving, 400 of a bad head) reaches the client. Loop thread only.
class ApiConnectionTimeouts {
public:
    // Configurable; tests shorten them.
    static timeval idleTimeout;
    static timeval requestTimeout;

    // Makes the server's connections through this object; it must outlive
    // the server.
    explicit ApiConnectionTimeouts(evhttp* server);
    ~ApiConnectionTimeouts();

    ApiConnectionTimeouts(const ApiConnectionTimeouts&) = delete;
    ApiConnectionTimeouts& operator=(const ApiConnectionTimeouts&) = delete;

    // The request has arrived whole: its connection waits for the reply
    // without a limit, then for the next request.
    void requestArrived(evhttp_request* request);

    size_t getConnectionCount() const { return slots.size(); }

private:
    struct Slot;
    enum class Phase { Idle, Request, Answering };

    static bufferevent* makeBufferevent(event_base* base, void* arg);
    static void onInput(evbuffer* buffer, const evbuffer_cb_info* info, void* arg);
    static void onConnectionClosed(evhttp_connection* connection, void* arg);
    static void onReplySent(evhttp_request* request, void* arg);

    // False when the server has already let go of the connection.
    bool bind(Slot* slot);
    void enter(Slot* slot, Phase phase);
    void onLimit(Slot* slot);
    void release(Slot* slot);
    Slot* find(evhttp_connection* connection);

    // Declared first: it closes the sockets it still holds after the slots go.
    LingeringCloser closer;
    std::map<Slot*, std::unique_ptr<Slot>> slots;
    std::map<bufferevent*, Slot*> byBufferevent;
};
