#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <event2/util.h>

// Host names looked up on the server's loop without blocking it, through
// libevent's asynchronous resolver: one per loop, reading the name servers,
// search domains, options and hosts file as the C library does. A name
// server that never answers would otherwise hold every stream, player and
// request of the loop for the resolver's whole time-out.

// How long a look-up may take before it is given up as failed, whatever
// time-outs and attempts the resolver's configuration asks for. A name
// server answers within a round trip; this leaves room for a resend after
// a lost question, and the owner's retry comes soon after.
constexpr int nameLookupLimitMs = 5000;

// Called once on the loop with the addresses (nullptr and why when there
// are none); the addresses are freed after it returns.
using NameLookupDone = std::function<void(const evutil_addrinfo* addresses, const std::string& error)>;

// Starts looking host up for a TCP connection to port. `done` is never
// called inside this call, nor after cancelNameLookup. A name that fails
// is logged once per cause (not again at each retry while the cause stays).
uint64_t startNameLookup(const std::string& host, unsigned port, NameLookupDone done);
void cancelNameLookup(uint64_t lookup);

// The resolver configuration file ("/etc/resolv.conf" unless set) read by
// the resolver made next; a test names its own name server this way.
void setNameLookupConfiguration(const std::string& resolvConfPath);

// Cancels what is under way and frees the loop's resolver: call before the
// loop's event base is freed.
void releaseNameLookups();
