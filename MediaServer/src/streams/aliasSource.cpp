/*
 * Turns an alias into the connection a player can attach to. The alias type picks a lookup by name
 * in a context registry, a live stream that is first created and then looked up, or a new
 * recording playback. The first and last steps meet in found(), which maps a null connection to
 * NotFound.
 */
#include "streams/aliasSource.h"

#include "aliases/alias.h"
#include "communication/connectionLive.h"
#include "communication/connectionRecordings.h"
#include "streams/liveStreams.h"
#include "switcher/connectionSwitcher.h"
#include "serverContext.h"

namespace {

// Returns a copy converted to the base Connection pointer, so one template serves both registries;
// an entry holding null ends up as NotFound too.
template <typename Registry> std::shared_ptr<Connection> findIn(const Registry& registry, const std::string& name) {
    auto it = registry.find(name);
    return it == registry.end() ? nullptr : std::shared_ptr<Connection>(it->second);
}

AliasSource found(std::shared_ptr<Connection> connection) {
    AliasSource source;
    source.outcome = connection ? AliasSource::Outcome::Found : AliasSource::Outcome::NotFound;
    source.connection = std::move(connection);
    return source;
}

} // namespace

AliasSource resolveAliasSource(const Alias& alias) {
    ServerContext& context = ServerContext::instance();
    switch (alias.type) {
    case AliasTypeLive:
        return found(findIn(context.liveConnections, alias.streamName));
    case AliasTypeLiveRtsp: {
        const StreamResult response = addLiveStream(alias.rtspUrl, alias.streamName, alias.protocol, alias.proxyAddress,
                                                    alias.proxyPort, false, false, alias.channel, alias.userId);
        if (response.status != 200) {
            AliasSource failed;
            failed.outcome = AliasSource::Outcome::CannotCreate;
            failed.error = response.message;
            return failed;
        }
        // addLiveStream returns only a status, so the connection it registered is fetched by name.
        // Found here means started: the source may not have answered yet.
        return found(findIn(context.liveConnections, alias.streamName));
    }
    case AliasTypeRecording:
        return found(ConnectionRecordings::create(alias));
    case AliasTypeSwitcher:
        return found(findIn(context.switchers, alias.streamName));
    default: {
        AliasSource none;
        none.outcome = AliasSource::Outcome::NoSource;
        return none;
    }
    }
}
