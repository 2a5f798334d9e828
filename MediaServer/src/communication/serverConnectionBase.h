#pragma once

#include "communication/communicatorBase.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class Alias;
class InterleavedMessageContainer;

// Base of the connections accepted on the server's port.
class ServerConnectionBase : public CommunicatorBase, public EventListener {
public:
    ServerConnectionBase(int type, const std::string& name) : CommunicatorBase(type), name(name) {}

    // Called on each attached client when its stream becomes ready.
    virtual void onStreamReady() {}
    // One binary message: head (at most maxPacketHeadSize bytes, framing
    // included), then the packet's bytes from bodyOffset on.
    // The packet is shared by every player of a stream; a transport that
    // can writes it by reference instead of copying it per player. This one
    // hands a copy to onMessage.
    static constexpr size_t maxPacketHeadSize = 48;
    virtual void writePacket(const uint8_t* head, size_t headLength, const InterleavedMessageContainer& packet,
                             size_t bodyOffset);

    std::string getName() const { return name; }
    std::shared_ptr<Alias> getAlias() const { return alias; }
    bool isStarted() const { return started; }
    void setStarted(bool value) { started = value; }

protected:
    std::string name;
    bool started = false;
    std::shared_ptr<Alias> alias;
};
