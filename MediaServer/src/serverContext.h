#pragma once

#include "configFile.h"
#include "utils/eventLoop.h"

#include <map>
#include <memory>
#include <string>

#include <event2/event.h>

class WsNotificationManager;
class AliasFactory;
class ThreadPool;
class ConnectionLive;
class ConnectionRecordings;
class ConnectionSwitcher;
class ConnectionAPI;

// The process-wide context of the media server. Touched only from the loop
// thread; the registries own their connections.
class ServerContext {
public:
    static ServerContext& instance();

    // Empties the registries (live, recordings, switchers, probes in this
    // order), then the aliases.
    void clear();

    // Sends a notification to the main application through the
    // notification manager; nothing while there is none.
    void notify(const std::string& kind, const std::string& data);

    std::string pidFilePath;
    std::string configFilePath;
    ServerConfig config;
    std::shared_ptr<WsNotificationManager> notificationManager;
    std::shared_ptr<AliasFactory> aliasFactory;
    std::shared_ptr<ThreadPool> threadPool;
    // The loop's event base as the utilities see it (one pointer).
    event_base*& eventBase = loopEventBase();
    std::map<std::string, std::shared_ptr<ConnectionLive>> liveConnections;
    std::map<std::string, std::shared_ptr<ConnectionRecordings>> recordingConnections;
    std::map<std::string, std::shared_ptr<ConnectionSwitcher>> switchers;
    std::map<std::string, std::shared_ptr<ConnectionAPI>> apiConnections;

    ~ServerContext();

private:
    ServerContext() = default;
};
