/*
 * Queues events for WebSocket clients, one queue per connection, and caches them for clients that
 * come later. sendMessage() fills cache and queues on whatever thread calls it; the service thread
 * then empties a queue by one message per writeable callback. Incoming fragments collect in the
 * connection's buffer until the message is complete, then onMessage() checks its token or runs its
 * command. A refusal goes through closeWithError(), which queues a last message and leaves the
 * closing to the writeable callback. `mutex` covers connections and cache, `tokenMutex` the
 * tokens; where both are needed, `mutex` is taken first.
 */
#include "web/wsServer.h"

#include "output/configurationJson.h"
#include "runtime/logger.h"
#include "runtime/utilsString.h"
#include "web/lwsLoopback.h"

#include <libwebsockets.h>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {


// The time a client that stopped reading gets to take its last messages
// before the connection is dropped anyway.
constexpr int kClosingGraceSeconds = 10;
const char* const kUnknownMessage = R"({"type":"error","message":"Unknown message"})";

} // namespace

struct WsServerCallbacks {
    static WsServer* serverOf(lws* wsi) { return static_cast<WsServer*>(lws_context_user(lws_get_context(wsi))); }

    // Runs on the service thread. Returning 0 keeps the connection, and -1 tells libwebsockets to
    // close it.
    static int events(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
        WsServer* server = serverOf(wsi);
        if (!server)
            return 0;
        // Held for the whole callback. The handlers called below reach sendMessage(), which locks
        // the same mutex again, so it has to be recursive.
        std::lock_guard lock(server->mutex);
        switch (reason) {
        case LWS_CALLBACK_ESTABLISHED: {
            Logger::log("WsServer - new connection established", Logger::Debug);
            auto connection = std::make_shared<WsServer::ConnectionData>();
            connection->connectedAt = server->clock();
            connection->wsi = wsi;
            server->connections[wsi] = connection;
            // Wakes this connection's check even when no other client comes.
            lws_set_timer_usecs(
                wsi,
                std::chrono::duration_cast<std::chrono::microseconds>(server->authorizationTimeout).count() + 10000);
            // The check covers all connections, so a newcomer also ends older ones that are
            // overdue. The timer above runs 10 ms past the limit (4 s gives 4,010,000
            // microseconds) because the check wants an age strictly greater than the limit; firing
            // at exactly 4 s would find nothing to close.
            server->checkAuthorizationTimeouts();
            return 0;
        }
        case LWS_CALLBACK_TIMER:
            server->checkAuthorizationTimeouts();
            return 0;
        case LWS_CALLBACK_CLOSED:
            Logger::log("WsServer - connection closed", Logger::Debug);
            // The handle is invalid after this callback, so the entry must go now, or a later
            // sendMessage() would queue to it and serviceQueues() would pass a dead handle to the
            // library.
            server->connections.erase(wsi);
            return 0;
        case LWS_CALLBACK_RECEIVE: {
            auto found = server->connections.find(wsi);
            if (found == server->connections.end())
                return 0;
            WsServer::ConnectionData& connection = *found->second;
            if (connection.closing)
                return 0;
            // Checked before appending, so the buffer never exceeds the limit: with 4000 bytes
            // held, a fragment of 96 is accepted (4096) and one of 97 is refused. Once `closing`
            // is set, the remaining fragments are dropped by the test above.
            if (connection.receiveBuffer.size() + len > WsServer::kMaxClientMessage) {
                Logger::log("WsServer - client message too long", Logger::Debug);
                connection.receiveBuffer.clear();
                server->closeWithError(connection, kUnknownMessage);
                return 0;
            }
            connection.receiveBuffer.append(static_cast<const char*>(in), len);
            if (lws_is_final_fragment(wsi)) {
                // Keeps the entry alive whatever the handler does to the map.
                auto keep = found->second;
                server->onMessage(connection);
                connection.receiveBuffer.clear();
            }
            return 0;
        }
        case LWS_CALLBACK_SERVER_WRITEABLE: {
            auto found = server->connections.find(wsi);
            if (found == server->connections.end())
                return 0;
            WsServer::ConnectionData& connection = *found->second;
            // One message per callback, as libwebsockets expects. The queue is looked at before
            // `closing`, so the error message that explains a close is written ahead of it.
            if (!connection.outgoing.empty()) {
                WsServer::writeMessage(wsi, connection.outgoing.front());
                connection.outgoing.pop_front();
                // The next message, or the close once the library has sent
                // everything written so far.
                lws_callback_on_writable(wsi);
                return 0;
            }
            if (connection.closing) {
                lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
                return -1;
            }
            return 0;
        }
        case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
            // Another thread queued messages: ask for the writes here, on
            // the only thread that may.
            server->serviceQueues();
            return 0;
        default:
            return 0;
        }
    }
};

namespace {

int guardedEvents(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    return guardCallback("WsServer", [&] { return WsServerCallbacks::events(wsi, reason, user, in, len); });
}

// libwebsockets hands plain HTTP requests to the first protocol, hence refuseHttp there, and the
// null entry ends the table. The per-session size is 0 because the state of a connection lives in
// `connections`.
const lws_protocols kEventProtocols[] = {
    {"http-only", refuseHttp, 0, 0, 0, nullptr, 0},
    {"events", guardedEvents, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

} // namespace

WsServer::WsServer(std::chrono::milliseconds tokenLifetime, std::chrono::milliseconds authorizationTimeout, Clock clock)
    : tokenLifetime(tokenLifetime), authorizationTimeout(authorizationTimeout), clock(std::move(clock)),
      service("WsServer", kEventProtocols, this, kWsHandshakeTimeoutSeconds) {}

WsServer::~WsServer() {
    service.stop();
}

bool WsServer::start(int port) {
    return service.start(port);
}

// From another thread, the wake-up arrives as LWS_CALLBACK_EVENT_WAIT_CANCELLED, which calls
// serviceQueues() there.
void WsServer::wakeServiceThread() {
    // With `mutex` held.
    if (service.onServiceThread())
        serviceQueues();
    else
        service.wake();
}

void WsServer::serviceQueues() {
    // On the service thread, with `mutex` held.
    for (auto& [handle, connection] : connections) {
        // The asynchronous kill matters: closing at once would run the CLOSED callback inside this
        // loop and erase the entry being visited.
        if (connection->overrun)
            lws_set_timeout(handle, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
        else if (!connection->outgoing.empty())
            lws_callback_on_writable(handle);
    }
}

void WsServer::sendMessage(const CacheKey& cacheKey, const std::string& message, lws* target) {
    Logger::log("WsServer - send message: " + message, Logger::Debug);
    std::lock_guard lock(mutex);
    const std::string& type = cacheKey.first;
    const bool closeErr = type == "closeErr";
    // Cached before any connection is looked at, so an event sent while nobody is connected still
    // reaches the next client. "init" and "closeErr" concern one moment of one connection and
    // would be wrong in a replay.
    if (type != "init" && !closeErr)
        messageCache[cacheKey] = message;
    if (message.empty())
        return;
    bool queued = false;
    for (auto& [handle, connection] : connections) {
        if (!(connection->authorized || closeErr))
            continue;
        if (target && target != handle)
            continue;
        if (connection->overrun)
            continue;
        // With 1024 messages waiting, the next one empties the queue and marks the connection
        // instead of being added. `queued` is still set below, because the service thread must
        // wake to drop the client.
        if (connection->outgoing.size() >= kMaxQueuedMessages) {
            Logger::log("WsServer - client does not read its messages, dropped", Logger::Warning);
            connection->overrun = true;
            connection->outgoing.clear();
        } else {
            connection->outgoing.push_back(message);
        }
        queued = true;
    }
    if (queued)
        wakeServiceThread();
}

void WsServer::removeCachedMessages(const std::string& key) {
    std::lock_guard lock(mutex);
    // The map is ordered by type first, so entries sharing a key are scattered and the whole map
    // is scanned.
    std::erase_if(messageCache, [&key](const auto& entry) { return entry.first.second == key; });
}

void WsServer::clearCachedMessages() {
    std::lock_guard lock(mutex);
    messageCache.clear();
}

std::map<WsServer::CacheKey, std::string> WsServer::cachedMessages() const {
    std::lock_guard lock(mutex);
    return messageCache;
}

Result<std::string> WsServer::generateToken() {
    std::string token = Utils::randomString(20);
    // A result of any other length counts as a failure of the random source; no shortened token is
    // handed out.
    if (token.size() != 20) {
        Logger::log("WsServer - no random source for a token", Logger::Error);
        return fail("no random source for a token");
    }
    const auto now = clock();
    std::lock_guard lock(tokenMutex);
    // Each new token also sweeps out the expired ones, so tokens that nobody used do not pile up.
    tokens[token] = now;
    std::erase_if(tokens, [&](const auto& entry) { return now - entry.second > tokenLifetime; });
    return token;
}

void WsServer::sendInitData(lws* target) {
    // With `mutex` held; a copy, since sending may not change the cache but
    // a message must not be built from an entry that moves. Only the asker
    // gets it: a replay to everyone would let one client flood the others.
    const std::map<CacheKey, std::string> cache = messageCache;
    // The event is inserted unquoted, so it has to be JSON itself: {"a":1} is sent as
    // {"type":"init","data":{"a":1}}. Entries go out in order of type and key, not of arrival.
    for (const auto& [key, event] : cache)
        sendMessage({"init", ""}, R"({"type":"init","data":)" + event + "}", target);
}

// Call it on the service thread with `mutex` held, since it sets a libwebsockets timeout.
// `closing` does not stop sendMessage(), so the last message still joins the queue, behind
// whatever already waits there.
void WsServer::closeWithError(ConnectionData& connection, const std::string& message) {
    connection.closing = true;
    sendMessage({"closeErr", ""}, message, connection.wsi);
    // A client that stops reading does not keep the connection.
    lws_set_timeout(connection.wsi, PENDING_TIMEOUT_USER_OK, kClosingGraceSeconds);
}

void WsServer::checkAuthorizationTimeouts() {
    const auto now = clock();
    std::vector<std::shared_ptr<ConnectionData>> expired;
    for (auto& [handle, connection] : connections) {
        // Connections already closing are passed over; otherwise each check would queue another
        // message and restart their grace period.
        if (!connection->authorized && !connection->closing && now - connection->connectedAt > authorizationTimeout)
            expired.push_back(connection);
    }
    for (auto& connection : expired)
        closeWithError(*connection, R"({"type":"authorization","state":"Timeout"})");
}

// Called with `mutex` held, once per complete message; the caller clears the buffer afterwards. A
// message with both members is treated as an authorization, and its command is ignored.
void WsServer::onMessage(ConnectionData& connection) {
    rapidjson::Document document;
    const bool usable = ConfigurationJson::parse(connection.receiveBuffer, document) && document.IsObject() &&
                        document.MemberCount() > 0;
    std::string token;
    std::string command;
    if (usable && ConfigurationJson::getString(document, "authorization", token)) {
        std::lock_guard tokenLock(tokenMutex);
        auto found = tokens.find(token);
        // The limit itself still counts: with 30 s, a token aged exactly 30 s is accepted and one
        // of 31 s is refused. Either way a token that was found is erased, so it cannot be
        // presented twice.
        if (found != tokens.end() && clock() - found->second <= tokenLifetime) {
            Logger::log("WsServer - connection authorized", Logger::Debug);
            tokens.erase(found);
            // Must precede the two calls below, because sendMessage() skips unauthorized
            // connections. The "OK" is queued first, so the client sees it before the replay.
            connection.authorized = true;
            sendMessage({"init", ""}, R"({"type":"authorization","state":"OK"})", connection.wsi);
            sendInitData(connection.wsi);
        } else {
            Logger::log("WsServer - not authorized: invalid token", Logger::Debug);
            if (found != tokens.end())
                tokens.erase(found);
            closeWithError(connection, R"({"type":"authorization","state":"Invalid token"})");
        }
        return;
    }
    if (usable && ConfigurationJson::getString(document, "command", command)) {
        // Before its token a client may ask for nothing: a command is refused
        // as an unknown message is.
        if (!connection.authorized) {
            Logger::log("WsServer - command before authorization: " + command, Logger::Debug);
            closeWithError(connection, kUnknownMessage);
        } else if (command == "sendInitData") {
            sendInitData(connection.wsi);
        } else {
            // An authorized client keeps its connection after an unknown command; a message that
            // is neither token nor command closes it.
            Logger::log("WsServer - unknown command received: " + command, Logger::Warning);
        }
        return;
    }
    Logger::log("WsServer - unknown message received: " + connection.receiveBuffer, Logger::Debug);
    closeWithError(connection, kUnknownMessage);
}

void WsServer::writeMessage(lws* wsi, const std::string& message) {
    // libwebsockets writes the frame header into the LWS_PRE bytes in front of the payload, so
    // they must belong to the buffer. The pointer and length passed to lws_write() cover the
    // payload alone.
    std::vector<unsigned char> buffer(LWS_PRE + message.size());
    std::memcpy(buffer.data() + LWS_PRE, message.data(), message.size());
    lws_write(wsi, buffer.data() + LWS_PRE, message.size(), LWS_WRITE_TEXT);
}

// libwebsockets 4.1 keeps a small allocation when a context cannot be made
// (the port is taken): a library leak on a path that ends the program, which
// must not fail a sanitized build.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer calls this hook by its fixed name. The pattern hides every leak whose call
    // stack passes through the library, not just the one described.
    return "leak:libwebsockets.so\n";
}
