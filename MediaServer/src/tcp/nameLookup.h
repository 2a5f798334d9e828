#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <netdb.h>

// Host names looked up as the C library looks them up (the sources and
// order of nsswitch.conf: the hosts file, DNS after resolv.conf with its
// search domains and options, mDNS and whatever else the system names; a
// changed resolv.conf or hosts file is read at the next look-up), each on a
// thread of its own, so that the server's loop never waits on a name server.
// The answer is handed back to the loop.

// How long a look-up may take before it is given up as failed, whatever
// time-outs and attempts the system's configuration asks for. A name server
// answers within a round trip; this leaves room for a resend after a lost
// question, and the owner's retry comes soon after. A thread still asking
// then is left to end, and its answer is dropped.
constexpr int nameLookupLimitMs = 5000;

// Look-up threads under way at most, those past their limit included: a
// name server that never answers keeps each for the C library's whole
// time-out, and a flood of names must not make threads without end. A
// look-up beyond them waits for a thread within its own limit.
constexpr int nameLookupThreadsMax = 32;

// Called once on the loop with the addresses for a TCP connection (nullptr
// and why when there are none); the addresses are freed after it returns.
using NameLookupDone = std::function<void(const addrinfo* addresses, const std::string& error)>;

// Starts looking host up for a TCP connection to port. `done` is never
// called inside this call, nor after cancelNameLookup. A name that fails
// is logged once per cause (not again at each retry while the cause stays).
// 0 when no look-up could start (no loop).
uint64_t startNameLookup(const std::string& host, unsigned port, NameLookupDone done);
void cancelNameLookup(uint64_t lookup);

// Cancels what is under way and lets go of the loop: call before the loop's
// event base is freed. Threads still asking are not waited for.
void releaseNameLookups();
