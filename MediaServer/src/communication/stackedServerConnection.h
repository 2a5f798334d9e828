#pragma once

#include "communication/serverConnectionBase.h"
#include "tcp/serverConnections.h"
#include "utils/logger.h"
#include "utils/timer.h"

#include <memory>
#include <string>
#include <vector>

#include <event2/util.h>

// Base of a protocol object that an accepted connection hands over to (the
// WebSocket and the HTTP tunnel server connections): it keeps the connections
// below it alive, passes their events up, closes when one of them closes and
// may run one timer that closes it. Derived is the concrete class, which
// shared_from_this() and weak_from_this() return.
template <class Derived>
class StackedServerConnection : public ServerConnectionBase, public std::enable_shared_from_this<Derived> {
public:
    // Keeps the connection below alive for as long as this object lives.
    void attach(const std::shared_ptr<ServerConnectionBase>& lower) {
        if (lower)
            attached.push_back(lower);
        onAttached();
    }

    // Closed from below closes this object with the same reason; every other
    // event goes on unchanged to this object's listeners.
    void onEvent(const Id&, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override {
        auto keep = this->weak_from_this().lock();
        if (type == Closed)
            close(message);
        else
            notifyListeners(type, message, metadata);
    }

    // Without a listener (no protocol object above yet) this object leaves
    // the registry, which releases it and the connections below; otherwise
    // the listeners get Closed and decide.
    void close(const std::string& reason) {
        if (closed)
            return;
        closed = true;
        auto keep = this->weak_from_this().lock();
        closeTimer.reset();
        if (liveListenerCount() == 0) {
            LOG_DEBUG(reason);
            eraseServerConnection(getId());
        } else {
            notifyListeners(Closed, reason, nullptr);
        }
    }

protected:
    // logName starts every log text and close reason, with the peer name.
    StackedServerConnection(int type, const std::string& name, const std::string& logName)
        : ServerConnectionBase(type, name), logName(logName) {}

    std::string prefix() const { return logName + "(" + name + ") - "; }

    virtual void onAttached() {}
    // The connection this one writes through.
    ServerConnectionBase* below() const { return attached.empty() ? nullptr : attached.front().get(); }

    // Closes this object with prefix() + reason after timeout, unless the
    // timer is armed again or cancelled first.
    void armCloseTimer(const timeval& timeout, const std::string& reason) {
        auto self = this->weak_from_this().lock();
        if (!self)
            return;
        closeTimer = std::make_shared<Timer>(
            timeout,
            [reason](const std::shared_ptr<UserData>& userData) {
                auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
                auto connection = weak ? std::dynamic_pointer_cast<Derived>(weak->communicator.lock()) : nullptr;
                if (connection)
                    connection->close(connection->prefix() + reason);
            },
            std::make_shared<UserDataCommunicatorWeak>(std::weak_ptr<CommunicatorBase>(self)));
    }
    void cancelCloseTimer() { closeTimer.reset(); }
    bool hasCloseTimer() const { return closeTimer != nullptr; }

    bool closed = false;

private:
    std::vector<std::shared_ptr<ServerConnectionBase>> attached;
    std::shared_ptr<Timer> closeTimer;
    std::string logName;
};
