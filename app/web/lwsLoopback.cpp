/*
 * Builds a server context bound to loopback and supplies a callback that turns away whatever
 * reaches it.
 */
#include "web/lwsLoopback.h"

#include "runtime/logger.h"
#include "web/lwsLogging.h"

#include <libwebsockets.h>

#include <cstring>

lws_context* createLoopbackContext(const std::string& owner, int port, const lws_protocols* protocols, void* user,
                                   int handshakeTimeoutSeconds) {
    // Comes before the context is created, so that errors from the creation itself reach the log.
    routeLwsLogging();
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof(info));
    info.port = port;
    info.iface = "127.0.0.1";
    info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
    info.protocols = protocols;
    // -1 leaves the process's group and user as they are.
    info.gid = -1;
    info.uid = -1;
    info.user = user;
    info.timeout_secs = static_cast<unsigned int>(handshakeTimeoutSeconds);
    info.timeout_secs_ah_idle = static_cast<unsigned int>(handshakeTimeoutSeconds);
    lws_context* created = lws_create_context(&info);
    if (!created)
        Logger::log(owner + " - cannot listen on port " + std::to_string(port), Logger::Error);
    return created;
}

int refuseHttp(lws*, lws_callback_reasons reason, void*, void*, size_t) {
    // -1 makes the library drop the connection; its other notifications need 0 to carry on.
    switch (reason) {
    case LWS_CALLBACK_HTTP:
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
    case LWS_CALLBACK_ESTABLISHED:
        return -1;
    default:
        return 0;
    }
}
