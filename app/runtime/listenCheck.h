#pragma once

// Why a server cannot listen on a port, where the library that failed to
// bind it does not say (libmicrohttpd, libwebsockets).
namespace ListenCheck {

// Binds a socket to the IPv4 address and port as the servers do
// (SO_REUSEADDR) and lets it go: 0 when the bind works, else its errno
// (EADDRINUSE while another socket listens there, EACCES for a port this
// process may not use).
int bindError(const char* address, int port);

} // namespace ListenCheck
