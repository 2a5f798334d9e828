#pragma once

#include <functional>
#include <string>

// A TCP port on which nothing listens right now, for a server a test starts.
// It is taken below the kernel's ephemeral range, so that the outgoing
// connections of other tests running at the same time cannot be given it
// before the server binds it; another test may still pick it, so use it at
// once. Returns 0 when no port could be had; throws std::runtime_error when
// the claims cannot be made (see claimTcpPort).
int findFreeTcpPort(const std::string& address = "127.0.0.1");

// Claims the port for this process among the test processes of this
// machine (findFreeTcpPort claims each pick): false while another one holds
// it, or when this one claimed it already. A claim lasts while the process
// lives and has made few claims since. The claims are files in a folder
// that all test processes share, /tmp/kestrova-test-ports or the one that
// KESTROVA_TEST_PORTS_DIR names; when it or a port's file cannot be
// created, throws std::runtime_error saying so, rather than hand out a port
// unclaimed.
bool claimTcpPort(int port);

// Starts a server on a free port: `start` makes the server and binds it to
// the port given. Another test may take a port between the pick and the
// bind, so a few ports are tried. Returns the port, or 0.
int startOnFreeTcpPort(const std::function<bool(int port)>& start, int attempts = 5);
