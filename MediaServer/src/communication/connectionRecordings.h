#pragma once

#include "communication/connection.h"

#include <memory>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

class Alias;
class RecordingPublisher;
class ServerConnectionBase;

// The named connection behind a client that plays a recording alias: owns
// the client's publisher, links it to the client when the client plays,
// passes flow control on and reports the access and the frames sent. Ends
// with its client or its publisher and leaves the recordings registry then.
// Loop thread only.
class ConnectionRecordings : public Connection, public std::enable_shared_from_this<ConnectionRecordings> {
public:
    ConnectionRecordings(const std::string& name, const std::string& aliasName, bool sendNotification);
    ~ConnectionRecordings() override;

    // The playback of a recording alias for one client: named "rec_<n>",
    // its publisher started and the connection in the recordings registry.
    static std::shared_ptr<ConnectionRecordings> create(const Alias& alias);

    // The creator sets the publisher, then makes this its listener.
    void setPublisher(std::shared_ptr<RecordingPublisher> value) { publisher = std::move(value); }
    const std::shared_ptr<RecordingPublisher>& getPublisher() const { return publisher; }

    void onEvent(const Id& source, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override;
    bool isReady() override { return ready; }

    // The data of "RecordingAccessStart" and "RecordingAccessStop".
    static std::string accessJson(const ServerConnectionBase& client);
    // The data of "RecordingSent".
    static std::string sentJson(const std::string& aliasName, const std::vector<uint64_t>& frameTimestamps);

private:
    void notifyAccessStart(const std::shared_ptr<ServerConnectionBase>& client);
    void stop(const std::string& message);

    std::shared_ptr<RecordingPublisher> publisher;
    std::string aliasName;
    bool sendNotification = false;
    bool ready = false;
    bool stopped = false;
    bool sentReported = false;
    std::set<Id> started;  // clients linked to the publisher
    std::set<Id> reported; // clients whose access start was sent
};
