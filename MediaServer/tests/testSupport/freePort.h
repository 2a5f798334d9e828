#pragma once

#include <string>

// A TCP port on which nothing listens right now, found by binding port 0 on
// the address and closing the socket again. Another process may take it in
// between, so use it at once. Returns 0 when no port could be had.
int findFreeTcpPort(const std::string& address = "127.0.0.1");
