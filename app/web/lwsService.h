#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct lws_context;
struct lws_protocols;

// The life of a libwebsockets server: its context on 127.0.0.1 (made by
// createLoopbackContext) and the one thread that services it from start()
// until stop(). Only that thread touches libwebsockets; other threads only
// wake it (lws_cancel_service), and the protocol's callbacks then do what
// they queued. The server that owns this stops it first in its destructor,
// before the state its callbacks reach is gone.
// How long a peer of the application's WebSocket servers may take for its
// handshake.
constexpr int kWsHandshakeTimeoutSeconds = 5;

class LwsService {
public:
    // `user` is the context's user pointer (lws_context_user), through which
    // the callbacks reach their server; `owner` names it in the log.
    LwsService(std::string owner, const lws_protocols* protocols, void* user, int handshakeTimeoutSeconds);
    ~LwsService();
    LwsService(const LwsService&) = delete;
    LwsService& operator=(const LwsService&) = delete;

    // Listens on 127.0.0.1:port; true once the listening socket exists.
    // Once in the object's life.
    bool start(int port);
    // Ends the service thread and destroys the context; callbacks have
    // returned when this returns.
    void stop();

    // Makes the service thread give its callbacks an
    // LWS_CALLBACK_EVENT_WAIT_CANCELLED; nothing before start or after stop.
    // Safe from any thread.
    void wake();
    bool onServiceThread() const { return std::this_thread::get_id() == serviceThreadId.load(); }

private:
    void run(int port);

    const std::string owner;
    const lws_protocols* const protocols;
    void* const user;
    const int handshakeTimeoutSeconds;

    std::thread thread;
    std::atomic<std::thread::id> serviceThreadId;
    // Guards everything below; the context is set while the thread runs it.
    std::mutex mutex;
    std::condition_variable reported;
    bool startReported = false;
    bool listening = false;
    bool stopping = false;
    lws_context* context = nullptr;
};
