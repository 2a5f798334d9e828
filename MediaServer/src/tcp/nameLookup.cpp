#include "tcp/nameLookup.h"

#include "utils/eventLoop.h"
#include "utils/logger.h"

#include <map>
#include <memory>
#include <vector>

#include <event2/dns.h>
#include <event2/event.h>

namespace {

struct Lookup {
    uint64_t id = 0;
    std::string host;
    NameLookupDone done;                          // empty once delivered or cancelled
    evdns_getaddrinfo_request* request = nullptr; // while the resolver may still call back
    event* limit = nullptr;                       // the time limit, and the delivery of an early answer
    bool starting = true;                         // inside evdns_getaddrinfo
    bool answered = false;                        // the resolver called back
    evutil_addrinfo* addresses = nullptr;         // an early answer's, until delivered
    std::string error;                            // an early answer's
};

struct Resolver {
    event_base* base = nullptr;
    evdns_base* dns = nullptr;
    std::string configuration = "/etc/resolv.conf";
    uint64_t nextId = 1;
    // Each lives until the resolver has called back for it (also when
    // cancelled): its pointer is the resolver's callback argument.
    std::map<uint64_t, std::unique_ptr<Lookup>> lookups;
    std::map<std::string, std::string> failedNames; // name -> cause logged last
};

Resolver& resolver() {
    static Resolver instance;
    return instance;
}

void noteOutcome(const std::string& host, const std::string& error) {
    auto& failed = resolver().failedNames;
    if (error.empty()) {
        if (failed.erase(host))
            LOG_INFO("nameLookup - " + host + " resolves again");
        return;
    }
    auto [entry, added] = failed.try_emplace(host, error);
    if (!added && entry->second == error)
        return;
    entry->second = error;
    LOG_WARNING("nameLookup - cannot resolve " + host + ": " + error);
}

void forget(Lookup* lookup) {
    if (lookup->limit)
        event_free(lookup->limit);
    if (lookup->addresses)
        evutil_freeaddrinfo(lookup->addresses);
    resolver().lookups.erase(lookup->id);
}

// Hands the outcome to the owner; the lookup may be cancelled from inside.
void deliver(Lookup* lookup, const evutil_addrinfo* addresses, const std::string& error) {
    noteOutcome(lookup->host, error);
    NameLookupDone done = std::move(lookup->done);
    lookup->done = nullptr;
    if (done)
        done(addresses, error);
}

void onResolved(int result, evutil_addrinfo* addresses, void* arg) {
    auto* lookup = static_cast<Lookup*>(arg);
    lookup->request = nullptr;
    lookup->answered = true;
    std::string error;
    if (result != 0 || !addresses) {
        if (addresses)
            evutil_freeaddrinfo(addresses);
        addresses = nullptr;
        error = result != 0 ? evutil_gai_strerror(result) : "no address";
    }
    if (!lookup->done || result == EVUTIL_EAI_CANCEL) {
        if (addresses)
            evutil_freeaddrinfo(addresses);
        if (!lookup->starting)
            forget(lookup);
        return;
    }
    if (lookup->starting) {
        // Answered inside evdns_getaddrinfo (a hosts file entry, a resolver
        // without name servers): delivered from the loop, as any other.
        lookup->addresses = addresses;
        lookup->error = error;
        event_del(lookup->limit);
        const timeval now{0, 0};
        event_add(lookup->limit, &now);
        return;
    }
    try {
        deliver(lookup, addresses, error);
    } catch (const std::exception& caught) {
        LOG_ERROR(std::string("nameLookup - ") + caught.what());
    }
    if (addresses)
        evutil_freeaddrinfo(addresses);
    forget(lookup);
}

void onLimit(evutil_socket_t, short, void* arg) {
    auto* lookup = static_cast<Lookup*>(arg);
    try {
        if (lookup->answered)
            deliver(lookup, lookup->addresses, lookup->error); // an early answer
        else // the resolver's own time-outs and attempts may run far longer
            deliver(lookup, nullptr, "no answer within " + std::to_string(nameLookupLimitMs / 1000) + " s");
    } catch (const std::exception& caught) {
        LOG_ERROR(std::string("nameLookup - ") + caught.what());
    }
    if (evdns_getaddrinfo_request* request = lookup->request) {
        lookup->request = nullptr;
        // Calls back (with EVUTIL_EAI_CANCEL), which forgets the lookup.
        evdns_getaddrinfo_cancel(request);
        return;
    }
    forget(lookup);
}

// The resolver's own messages go to the server's log, not to stderr.
void resolverLog(int severity, const char* message) {
    if (severity >= EVENT_LOG_MSG)
        LOG_DEBUG(std::string("nameLookup - resolver: ") + message);
}

evdns_base* loopResolver() {
    Resolver& state = resolver();
    event_base* base = loopEventBase();
    if (state.dns && state.base == base)
        return state.dns;
    if (state.dns) {
        // The loop it was made for is gone without releaseNameLookups: its
        // resolver cannot be freed safely, so it is left.
        LOG_WARNING("nameLookup - resolver of a former loop left");
        state.dns = nullptr;
        for (auto& [id, lookup] : state.lookups)
            static_cast<void>(lookup.release());
        state.lookups.clear();
    }
    if (!base)
        return nullptr;
    evdns_set_log_fn(&resolverLog);
    // Inactive, it holds no event that keeps the loop running.
    state.dns = evdns_base_new(base, EVDNS_BASE_DISABLE_WHEN_INACTIVE);
    if (!state.dns) {
        LOG_ERROR("nameLookup - cannot make a resolver");
        return nullptr;
    }
    state.base = base;
    const int parsed = evdns_base_resolv_conf_parse(state.dns, DNS_OPTIONS_ALL, state.configuration.c_str());
    if (parsed != 0)
        LOG_WARNING("nameLookup - cannot read " + state.configuration + " (" + std::to_string(parsed) +
                    "), asking the name server on this host");
    return state.dns;
}

} // namespace

uint64_t startNameLookup(const std::string& host, unsigned port, NameLookupDone done) {
    Resolver& state = resolver();
    evdns_base* dns = loopResolver();
    if (!dns)
        return 0;
    auto owned = std::make_unique<Lookup>();
    Lookup* lookup = owned.get();
    lookup->id = state.nextId++;
    lookup->host = host;
    lookup->done = std::move(done);
    lookup->limit = evtimer_new(state.base, &onLimit, lookup);
    if (!lookup->limit)
        return 0;
    state.lookups.emplace(lookup->id, std::move(owned));
    const timeval limit{nameLookupLimitMs / 1000, (nameLookupLimitMs % 1000) * 1000};
    event_add(lookup->limit, &limit);
    evutil_addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string portText = std::to_string(port);
    lookup->request = evdns_getaddrinfo(dns, host.c_str(), portText.c_str(), &hints, &onResolved, lookup);
    lookup->starting = false;
    return lookup->id;
}

void cancelNameLookup(uint64_t id) {
    Resolver& state = resolver();
    auto found = state.lookups.find(id);
    if (found == state.lookups.end())
        return;
    Lookup* lookup = found->second.get();
    // Empty: delivered (this may be its owner's call from inside) or
    // cancelled already.
    if (!lookup->done)
        return;
    lookup->done = nullptr;
    if (lookup->answered) {
        // Its answer waits for delivery: nobody wants it.
        forget(lookup);
        return;
    }
    event_del(lookup->limit);
    evdns_getaddrinfo_request* request = lookup->request;
    if (!request) {
        forget(lookup); // the resolver has nothing of it
        return;
    }
    lookup->request = nullptr;
    // Calls back (with EVUTIL_EAI_CANCEL), which forgets the lookup.
    evdns_getaddrinfo_cancel(request);
}

void setNameLookupConfiguration(const std::string& resolvConfPath) {
    Resolver& state = resolver();
    state.configuration = resolvConfPath.empty() ? "/etc/resolv.conf" : resolvConfPath;
    // The next look-up reads it.
    releaseNameLookups();
}

void releaseNameLookups() {
    Resolver& state = resolver();
    if (!state.dns)
        return;
    std::vector<uint64_t> ids;
    for (const auto& [id, lookup] : state.lookups)
        ids.push_back(id);
    for (uint64_t id : ids)
        cancelNameLookup(id);
    // The resolver calls back for what was cancelled from the loop; it must
    // not be freed before.
    for (int pass = 0; pass < 20 && !state.lookups.empty(); ++pass)
        event_base_loop(state.base, EVLOOP_NONBLOCK);
    if (state.lookups.empty())
        evdns_base_free(state.dns, 0);
    else
        LOG_WARNING("nameLookup - look-ups still under way, resolver left");
    state.lookups.clear();
    state.dns = nullptr;
    state.base = nullptr;
    state.failedNames.clear();
}
