#include "serverContext.h"

#include "aliases/aliasFactory.h"
#include "websocket/wsNotificationManager.h"

#include <utility>

ServerContext& ServerContext::instance() {
    static ServerContext context;
    return context;
}

namespace {
// Moves the registry out before releasing it: a closing connection may look
// itself up (or erase itself) in the registry while it is destroyed.
template <typename Map>
void releaseAll(Map& registry) {
    Map released;
    released.swap(registry);
    released.clear();
}
} // namespace

void ServerContext::clear() {
    releaseAll(liveConnections);
    releaseAll(recordingConnections);
    releaseAll(switchers);
    releaseAll(apiConnections);
    if (aliasFactory)
        aliasFactory->clear();
}

void ServerContext::notify(const std::string& kind, const std::string& data) {
    if (auto manager = notificationManager)
        manager->notify(kind, data);
}

ServerContext::~ServerContext() { clear(); }
