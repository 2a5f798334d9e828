#pragma once

#include "communication/communicatorBase.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class InterleavedMessageContainer;
class RtspSessionInfo;

enum ConnectionType : int { ConnectionTypeLive = 0, ConnectionTypeRecordings = 1, ConnectionTypeApi = 2 };

// Base of the named stream connections (live, recordings, switcher, probe):
// keeps the clients attached to the stream and logs events in one format.
class Connection : public EventListener {
public:
    Connection(int type, const std::string& name, const std::string& tag);
    ~Connection() override;

    void onEvent(const Id& source, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override;
    virtual bool isReady() { return true; }
    virtual std::shared_ptr<RtspSessionInfo> getSdp() { return sessionInfo; }
    virtual std::string getDescription() { return {}; }
    // The newest sender report the stream's source sent of a medium (0
    // video, 1 audio); null when it keeps none.
    virtual std::shared_ptr<const InterleavedMessageContainer> getSenderReport(int) const { return nullptr; }
    // Whether the stream runs on its source's own clock, which only the
    // source's sender reports tell (a pulled or pushed camera); false where
    // the server times the stream itself.
    virtual bool timedBySource() const { return false; }
    // Wall-clock microseconds the server stamped on the source's first RTP
    // packet of a medium; 0 when unknown.
    virtual uint64_t getFirstPacketTime(int) const { return 0; }

    int getType() const { return type; }
    std::string getName() const { return name; }
    void log(int level, const std::string& message, const std::shared_ptr<EventMetadata>& metadata);

protected:
    int type;
    std::string name;
    std::shared_ptr<RtspSessionInfo> sessionInfo;
    std::map<Id, std::shared_ptr<CommunicatorBase>> clients;
};
