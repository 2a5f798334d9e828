#include "communication/connectionRecordings.h"

#include "aliases/alias.h"
#include "communication/serverConnectionBase.h"
#include "recording/recordingPublisher.h"
#include "utils/logger.h"
#include "serverContext.h"
#include "utils/stringUtils.h"

ConnectionRecordings::ConnectionRecordings(const std::string& name, const std::string& aliasName, bool sendNotification)
    : Connection(ConnectionTypeRecordings, name, ""), aliasName(aliasName), sendNotification(sendNotification) {}

ConnectionRecordings::~ConnectionRecordings() = default;

std::shared_ptr<ConnectionRecordings> ConnectionRecordings::create(const Alias& alias) {
    auto& registry = ServerContext::instance().recordingConnections;
    std::string name;
    do {
        name = "rec_" + std::to_string(generateId());
    } while (registry.count(name));
    auto connection = std::make_shared<ConnectionRecordings>(name, alias.name, alias.sendNotification);
    auto publisher = std::make_shared<RecordingPublisher>(alias.recordings, connection->getSdp(), alias.playbackSpeed,
                                                          alias.spf, alias.speed, alias.sendNotification);
    connection->setPublisher(publisher);
    publisher->addListener(connection);
    registry[name] = connection;
    publisher->start();
    // A publisher that failed at once has ended the connection already.
    return connection->stopped ? nullptr : connection;
}

std::string ConnectionRecordings::accessJson(const ServerConnectionBase& client) {
    const auto alias = client.getAlias();
    return "{\"alias_name\":\"" + jsonEscape(alias ? alias->name : "") + "\",\"user_data\":\"" +
           jsonEscape(alias ? alias->userData : "") + "\",\"ip\":\"" + jsonEscape(client.getName()) + "\"}";
}

std::string ConnectionRecordings::sentJson(const std::string& aliasName, const std::vector<uint64_t>& times) {
    std::string text = "{\"alias_name\":\"" + jsonEscape(aliasName) +
                       "\",\"video_frame_count\":" + std::to_string(times.size()) + ",\"frame_timestamps\":[";
    for (size_t i = 0; i < times.size(); ++i) {
        if (i != 0)
            text += ",";
        text += std::to_string(times[i]);
    }
    return text + "]}";
}

void ConnectionRecordings::notifyAccessStart(const std::shared_ptr<ServerConnectionBase>& client) {
    // Access is always reported; the alias's flag asks for the frames sent.
    if (!client->getAlias() || !reported.insert(client->getId()).second)
        return;
    ServerContext::instance().notify("RecordingAccessStart", accessJson(*client));
}

void ConnectionRecordings::onEvent(const Id& source, const unsigned& type, const std::string& message,
                                   const std::shared_ptr<EventMetadata>& metadata) {
    // The registry may drop the last owner below.
    auto self = shared_from_this();
    Connection::onEvent(source, type, message, metadata);
    switch (type) {
    case StreamReady: {
        ready = true;
        const auto current = clients;
        for (const auto& [id, communicator] : current) {
            auto client = std::dynamic_pointer_cast<ServerConnectionBase>(communicator);
            if (!client)
                continue;
            if (started.count(id))
                notifyAccessStart(client);
            client->onStreamReady();
        }
        break;
    }
    case ClientPlaying: {
        auto it = clients.find(source);
        if (it == clients.end() || !publisher)
            break;
        auto client = std::dynamic_pointer_cast<ServerConnectionBase>(it->second);
        if (!client || !client->getAlias())
            break;
        if (started.insert(source).second)
            publisher->addLink(client, nullptr, true, true);
        if (ready)
            notifyAccessStart(client);
        break;
    }
    case OutputDrained:
        if (publisher)
            publisher->onOutputDrained();
        break;
    case RecordingSent: {
        auto sent = std::dynamic_pointer_cast<MetadataRecordingSent>(metadata);
        // One report per playback, however the publisher ends.
        if (sendNotification && sent && !sentReported) {
            sentReported = true;
            ServerContext::instance().notify("RecordingSent", sentJson(aliasName, sent->frameTimestamps));
        }
        break;
    }
    case Warning:
    case Error:
    case Stopped:
    case Closed:
        stop(message);
        break;
    default:
        break;
    }
}

void ConnectionRecordings::stop(const std::string& message) {
    if (stopped)
        return;
    stopped = true;
    LOG_DEBUG("Client stopped, message: " + message + ", aliasName: " + aliasName);
    // Its destructor may report the frames sent first.
    publisher.reset();
    const auto current = clients;
    for (const auto& [id, communicator] : current) {
        auto client = std::dynamic_pointer_cast<ServerConnectionBase>(communicator);
        if (client && client->getAlias())
            ServerContext::instance().notify("RecordingAccessStop", accessJson(*client));
    }
    clients.clear();
    auto& registry = ServerContext::instance().recordingConnections;
    auto it = registry.find(name);
    if (it != registry.end() && it->second.get() == this)
        registry.erase(it);
}
