#include "tcp/serverConnections.h"

ServerConnectionMap serverConnections;

void insertServerConnection(const std::shared_ptr<CommunicatorBase>& connection) {
    if (connection)
        serverConnections[connection->getId()] = connection;
}

void eraseServerConnection(const Id& id) {
    auto it = serverConnections.find(id);
    if (it == serverConnections.end())
        return;
    std::shared_ptr<CommunicatorBase> released = std::move(it->second);
    serverConnections.erase(it);
    released.reset();
}

void replaceServerConnection(const Id& oldId, const std::shared_ptr<CommunicatorBase>& connection) {
    // The new object holds the old one, so inserting first keeps nothing
    // alive longer than needed and the erase below releases no socket.
    insertServerConnection(connection);
    eraseServerConnection(oldId);
}

bool hasServerConnection(const Id& id) {
    return serverConnections.count(id) != 0;
}

void clearServerConnections() {
    ServerConnectionMap released;
    released.swap(serverConnections);
    released.clear();
}
