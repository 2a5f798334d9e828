#pragma once

#include "communication/communicatorBase.h"

#include <map>
#include <memory>

// Owns the top object of every accepted connection's stack: first the
// TcpServerConnection, after protocol detection the protocol object that
// holds the connections below it. Each object erases its own entry when it
// closes. Loop thread only.
using ServerConnectionMap = std::map<Id, std::shared_ptr<CommunicatorBase>>;
extern ServerConnectionMap serverConnections;

void insertServerConnection(const std::shared_ptr<CommunicatorBase>& connection);

// Erases the entry and releases it only after the map no longer holds it, so
// a destructor further down the stack never sees the map mid-update. A caller
// that erases itself must hold its own strong reference for the call.
void eraseServerConnection(const Id& id);

// Replaces the entry of oldId by the new top object of the same stack.
void replaceServerConnection(const Id& oldId, const std::shared_ptr<CommunicatorBase>& connection);

bool hasServerConnection(const Id& id);

// Releases every accepted connection; done at shutdown before the event base
// is freed, so no bufferevent outlives its loop.
void clearServerConnections();
