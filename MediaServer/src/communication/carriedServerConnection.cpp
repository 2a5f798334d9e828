/*
 * Manages the transports beneath a protocol object: attach collects them, releaseOutput ends the
 * first and hands it to the registry, and leave takes the object itself out.
 */
#include "communication/carriedServerConnection.h"

#include "communication/messageContainer.h"
#include "tcp/serverConnections.h"
#include "utils/logger.h"

void CarriedServerConnection::attach(const std::shared_ptr<ServerConnectionBase>& transport) {
    if (transport)
        transports.push_back(transport);
}

void CarriedServerConnection::releaseOutput(const std::shared_ptr<EventListener>& self) {
    if (transports.empty() || !transports.front())
        return;
    const auto& output = transports.front();
    if (!lastSent) {
        // Set before the call, so a nested release does not send a second end.
        lastSent = true;
        endOutput(output);
    }
    // Detached before the handover, so the transport's later events no longer reach self.
    if (self)
        output->removeListener(self);
    insertServerConnection(output);
}

void CarriedServerConnection::endOutput(const std::shared_ptr<ServerConnectionBase>& output) {
    MessageContainer end;
    end.info.last = true;
    output->receiveMessage(end, nullptr);
}

void CarriedServerConnection::leave(bool attachedToSource, unsigned event, const std::string& reason) {
    leaveFanOuts();
    if (attachedToSource) {
        notifyListeners(event, reason, nullptr);
    } else {
        LOG_DEBUG(reason);
        eraseServerConnection(getId());
    }
}
