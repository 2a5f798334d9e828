#pragma once

#include "communication/communicatorBase.h"

#include <memory>
#include <string>

class Alias;

// Base of the connections accepted on the server's port.
class ServerConnectionBase : public CommunicatorBase, public EventListener {
public:
    ServerConnectionBase(int type, const std::string& name) : CommunicatorBase(type), name(name) {}

    // Called on each attached client when its stream becomes ready.
    virtual void onStreamReady() {}

    std::string getName() const { return name; }
    std::shared_ptr<Alias> getAlias() const { return alias; }
    bool isStarted() const { return started; }
    void setStarted(bool value) { started = value; }

protected:
    std::string name;
    bool started = false;
    std::shared_ptr<Alias> alias;
};
