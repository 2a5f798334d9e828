#pragma once

#include "communication/serverConnectionBase.h"

#include <memory>
#include <string>
#include <vector>

// Base of a protocol object carried by other server connections (plain TCP,
// a WebSocket, the HTTP tunnel): it keeps them alive, and the first one
// attached carries its output.
class CarriedServerConnection : public ServerConnectionBase {
public:
    void attach(const std::shared_ptr<ServerConnectionBase>& transport);

    bool isClosed() const { return closed; }

protected:
    CarriedServerConnection(int type, const std::string& name) : ServerConnectionBase(type, name) {}

    // The output transport lives on by itself until what was written has
    // left, then closes and leaves the registry. Unless a message that ends
    // the transport went out, endOutput() sends one.
    void releaseOutput(const std::shared_ptr<EventListener>& self);
    virtual void endOutput(const std::shared_ptr<ServerConnectionBase>& output);

    // A client of a source tells its listeners; one that never got that far
    // has only the registry to leave.
    void leave(bool attachedToSource, unsigned event, const std::string& reason);

    std::vector<std::shared_ptr<ServerConnectionBase>> transports;
    bool closed = false;
    bool lastSent = false; // a message that ends the transport went out
};
