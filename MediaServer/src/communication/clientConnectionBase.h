/*
 * Stores the address of an outgoing connection and its traffic totals, which the public getters
 * expose read-only.
 */
#pragma once

#include "communication/communicatorBase.h"

#include <cstdint>
#include <string>

// Base of the outgoing transports; subclasses count what they move.
class ClientConnectionBase : public CommunicatorBase {
public:
    ClientConnectionBase(int type, const std::string& host, uint32_t port)
        : CommunicatorBase(type), host(host), port(port) {}

    const std::string& getHost() const { return host; }
    uint32_t getPort() const { return port; }
    uint64_t getBytesReceived() const { return bytesReceived; }
    uint64_t getBytesSent() const { return bytesSent; }

protected:
    std::string host;
    uint32_t port;
    // Both totals start at zero, and nothing in this class changes or resets them.
    uint64_t bytesReceived = 0;
    uint64_t bytesSent = 0;
};
