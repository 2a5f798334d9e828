#pragma once

#include "runtime/logger.h"

#include <libwebsockets.h>

#include <exception>
#include <string>

// A libwebsockets server context listening on 127.0.0.1:port only (the web
// interface reaches it through the camera's own web server, the media server
// runs beside it), IPv4, with the given protocols, `user` as the context's
// user pointer and a limit on how long a handshake may take. Null when it
// cannot listen; that is logged as "<owner> - cannot listen on port <port>".
lws_context* createLoopbackContext(const std::string& owner, int port, const lws_protocols* protocols, void* user,
                                   int handshakeTimeoutSeconds);

// The protocol listed first: plain HTTP requests and WebSocket connections
// without the server's sub-protocol would otherwise stay open and unwatched.
int refuseHttp(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

// The C boundary of a protocol callback: nothing may escape into
// libwebsockets; a failed callback (logged as "<owner> - callback failed")
// closes its connection.
template <typename Callback> int guardCallback(const char* owner, Callback&& callback) {
    try {
        return callback();
    } catch (const std::exception& error) {
        Logger::log(std::string(owner) + " - callback failed: " + error.what(), Logger::Error);
    } catch (...) {
        Logger::log(std::string(owner) + " - callback failed", Logger::Error);
    }
    return -1;
}
