#pragma once

#include "output/eventSink.h"
#include "runtime/result.h"
#include "web/lwsService.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

struct lws;

// Pushes events to the web interface over WebSocket (sub-protocol "events"
// on the loopback interface). A client proves itself with a single-use token
// from generateToken() before it receives anything; the latest event per
// cache key is kept and replayed as "init" messages to a client when it
// authorizes or asks for it.
//
// Only the service thread touches libwebsockets, apart from
// lws_cancel_service(): other threads queue a message under the mutex and
// wake the service thread, which asks for the writeable callbacks.
class WsServer : public EventSink {
public:
    // (event type, key): the key tells instances of one type apart (a stream
    // name, "switcher", or empty).
    using CacheKey = std::pair<std::string, std::string>;

    struct ConnectionData {
        std::chrono::steady_clock::time_point connectedAt;
        bool authorized = false;
        // Closed once everything queued for it has been written.
        bool closing = false;
        lws* wsi = nullptr;
        std::string receiveBuffer;
        std::deque<std::string> outgoing;
        // The client fell too far behind: dropped by the service thread.
        bool overrun = false;
    };

    // The server's idea of now: when a token was issued and a client
    // connected. Tests pass one they move by hand.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The defaults are the system's: a token is good for 30 s, an
    // unauthorized client gets 4 s.
    explicit WsServer(std::chrono::milliseconds tokenLifetime = std::chrono::seconds(30),
                      std::chrono::milliseconds authorizationTimeout = std::chrono::seconds(4),
                      Clock clock = std::chrono::steady_clock::now);
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    // Listens on 127.0.0.1:port; true once the listening socket exists.
    // Called once in the object's life.
    bool start(int port);

    // Caches the event under its key (never "init" or "closeErr") and queues
    // it to every authorized connection, or only to `target`; "closeErr"
    // also reaches connections that are not authorized. Works (caching only)
    // on a server that was never started. Safe from any thread.
    void sendMessage(const CacheKey& cacheKey, const std::string& message, lws* target = nullptr);
    // Drops every cached event whose key is `key`, whatever its type.
    void removeCachedMessages(const std::string& key);
    void clearCachedMessages();
    // The output's events: sendMessage and removeCachedMessages.
    void publish(const std::string& type, const std::string& key, const std::string& message) override {
        sendMessage({type, key}, message);
    }
    void withdraw(const std::string& key) override { removeCachedMessages(key); }
    // A new single-use token of 20 characters of [0-9A-Za-z] from the
    // system's random source; fails when that source does.
    Result<std::string> generateToken();

    // A copy of the cache, for diagnostics and tests.
    std::map<CacheKey, std::string> cachedMessages() const;

    // Longest client message accepted; the client only ever sends a token or
    // a command.
    static constexpr std::size_t kMaxClientMessage = 4096;
    // Messages waiting for one client at most; a client that does not read
    // is dropped rather than holding the application's memory.
    static constexpr std::size_t kMaxQueuedMessages = 1024;

private:
    // Replays the cache to one connection.
    void sendInitData(lws* target);
    void checkAuthorizationTimeouts();
    void onMessage(ConnectionData& connection);
    void closeWithError(ConnectionData& connection, const std::string& message);
    static void writeMessage(lws* wsi, const std::string& message);
    void wakeServiceThread();
    void serviceQueues();

    // The libwebsockets callbacks (in the source file) reach the server
    // through the context's user pointer.
    friend struct WsServerCallbacks;

    const std::chrono::milliseconds tokenLifetime;
    const std::chrono::milliseconds authorizationTimeout;
    const Clock clock;

    // Guards the connections, the cache and every ConnectionData.
    mutable std::recursive_mutex mutex;
    std::map<lws*, std::shared_ptr<ConnectionData>> connections;
    std::map<CacheKey, std::string> messageCache;

    std::mutex tokenMutex;
    std::map<std::string, std::chrono::steady_clock::time_point> tokens;

    // Last: stopped first, in the destructor, before what its callbacks reach.
    LwsService service;
};
