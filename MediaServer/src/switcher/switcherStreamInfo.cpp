#include "switcher/switcherStreamInfo.h"

#include "communication/clientConnectionBase.h"
#include "communication/connectionLive.h"
#include "recording/recordingPublisher.h"
#include "serverContext.h"

std::shared_ptr<ConnectionLive> SwitcherStreamInfo::getConnection() const {
    if (!isLive())
        return nullptr;
    const auto& live = ServerContext::instance().liveConnections;
    auto it = live.find(sourceName);
    return it == live.end() ? nullptr : it->second;
}

std::shared_ptr<CommunicatorBase> SwitcherStreamInfo::getSource() const {
    if (!isLive())
        return publisher;
    auto connection = getConnection();
    return connection ? connection->getSource() : nullptr;
}

std::shared_ptr<ClientConnectionBase> SwitcherStreamInfo::getTransport() const {
    auto connection = getConnection();
    return connection ? connection->getTransport() : nullptr;
}

bool SwitcherStreamInfo::isReady() const {
    if (!isLive())
        return true;
    auto connection = getConnection();
    return connection && connection->isReady();
}
