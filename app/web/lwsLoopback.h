#pragma once

#include <string>

struct lws_context;
struct lws_protocols;

// A libwebsockets server context listening on 127.0.0.1:port only (the web
// interface reaches it through the camera's own web server, the media server
// runs beside it), IPv4, with the given protocols, `user` as the context's
// user pointer and a limit on how long a handshake may take. Null when it
// cannot listen; that is logged as "<owner> - cannot listen on port <port>".
lws_context* createLoopbackContext(const std::string& owner, int port, const lws_protocols* protocols, void* user,
                                   int handshakeTimeoutSeconds);
