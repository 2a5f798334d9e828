#pragma once

#include "communication/messageContainer.h"
#include "communication/protocolFactory.h"
#include "communication/serverConnectionBase.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Stands in for the protocol objects the transports hand over to (RTSP
// server connection, stream push, audio push): records what reaches it,
// can answer through a responder, and closes itself on Closed as the real
// ones do (erasing its registry entry, which releases the stack below).
class RecordingProtocol : public ServerConnectionBase, public std::enable_shared_from_this<RecordingProtocol> {
public:
    struct Received {
        std::string data;
        bool binary = false;
    };
    struct Event {
        unsigned type = 0;
        std::string message;
    };
    using Responder = std::function<void(RecordingProtocol& self, const Received& message)>;

    RecordingProtocol(ServerProtocol protocol, const std::string& name);

    void attach(const std::shared_ptr<ServerConnectionBase>& lower) { lowers.push_back(lower); }

    void onEvent(const Id& source, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override;

    // Sends down to the transport(s) linked below.
    void send(const std::string& data, bool last = false, bool binary = false);
    // outputChannel >= 0: the frame goes out on that channel instead of its
    // own; outputTimestamp >= 0 likewise for its RTP timestamp. immutable:
    // sent as a source's shared copy that receivers may keep.
    void sendInterleaved(const std::string& frame, bool last = false, int outputChannel = -1,
                         int64_t outputTimestamp = -1, bool immutable = false);

    // Every byte received, in order.
    std::string allData() const;
    bool hasEvent(unsigned type) const;
    std::string closedReason() const;

    ServerProtocol protocol;
    std::vector<std::shared_ptr<ServerConnectionBase>> lowers;
    std::vector<Received> messages;
    std::vector<Event> events;
    Responder responder;
    bool closed = false;

protected:
    void onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) override;
};

// Registers RecordingProtocol for all three protocols for the lifetime of the
// object and keeps every instance made, in order.
class RecordingProtocols {
public:
    RecordingProtocols();
    ~RecordingProtocols();
    RecordingProtocols(const RecordingProtocols&) = delete;
    RecordingProtocols& operator=(const RecordingProtocols&) = delete;

    // Applied to every instance made from now on.
    RecordingProtocol::Responder responder;

    std::vector<std::weak_ptr<RecordingProtocol>> made;

    size_t count() const { return made.size(); }
    // The n-th instance; null when it has been released.
    std::shared_ptr<RecordingProtocol> at(size_t index) const;
};

// A responder that answers every RTSP request with the given status line
// ("404 Not Found"), echoing its CSeq.
RecordingProtocol::Responder rtspStatusResponder(const std::string& status);
