/*
 * Puts recording objects in the place of the protocols that connections are handed to.
 * RecordingProtocols registers factories that make a RecordingProtocol and attach the lower
 * connection to it; the object then stores incoming messages and events and may answer through its
 * responder. On Closed it gives up its registry entry and its lower connections. The factories
 * refer to the RecordingProtocols object, which therefore has to outlive the connections made
 * through them.
 */
#include "testSupport/recordingProtocol.h"

#include "rtp/interleavedMessage.h"
#include "tcp/serverConnections.h"
#include "utils/stringUtils.h"

RecordingProtocol::RecordingProtocol(ServerProtocol protocol, const std::string& name)
    : ServerConnectionBase(CommunicatorTypeRtspServerConnection, name), protocol(protocol) {}

void RecordingProtocol::onEvent(const Id&, const unsigned& type, const std::string& message,
                                const std::shared_ptr<EventMetadata>&) {
    events.push_back(Event{type, message});
    // Events are recorded after closing as well, but the flag lets the teardown run once.
    if (type == Closed && !closed) {
        closed = true;
        // The registry may hold the last reference to this object. `keep` holds it until the
        // function returns, so that `lowers` can still be cleared after the erase.
        auto keep = shared_from_this();
        eraseServerConnection(getId());
        lowers.clear();
    }
}

void RecordingProtocol::onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) {
    Received received{message.data, message.info.binary};
    // Stored before the responder runs, so the responder finds the message in `messages` too.
    messages.push_back(received);
    if (responder) {
        auto keep = shared_from_this();
        // The responder may send, which can lead to closing, hence `keep`. It gets the local copy
        // because an element of `messages` could move if the vector grew meanwhile.
        responder(*this, received);
    }
}

void RecordingProtocol::send(const std::string& data, bool last, bool binary) {
    MessageContainer message(data);
    message.info.last = last;
    message.info.binary = binary;
    sendMessage(message);
}

void RecordingProtocol::sendInterleaved(const std::string& frame, bool last, int outputChannel,
                                        int64_t outputTimestamp, bool immutable) {
    InterleavedMessageContainer container;
    container.info.last = last;
    container.outputChannel = outputChannel;
    container.outputTimestamp = outputTimestamp;
    container.immutable = immutable;
    // An empty frame sends a container without a message, which still carries `last`.
    if (!frame.empty()) {
        InterleavedMessage parsed;
        size_t position = 0;
        // A frame that does not parse completely is not sent at all, and neither is its `last`
        // flag.
        if (parsed.Parse(position, frame.data(), frame.size(), 0, 2, 0, 0) != InterleavedMessage::ParseOk)
            return;
        // The copy owns its bytes.
        container.message = std::make_shared<InterleavedMessage>(parsed);
    }
    sendInterleavedMessage(container);
}

std::string RecordingProtocol::allData() const {
    std::string all;
    for (const auto& message : messages)
        all += message.data;
    return all;
}

bool RecordingProtocol::hasEvent(unsigned type) const {
    for (const auto& event : events)
        if (event.type == type)
            return true;
    return false;
}

// The message of the first Closed event; empty as well when there has been none.
std::string RecordingProtocol::closedReason() const {
    for (const auto& event : events)
        if (event.type == Closed)
            return event.message;
    return {};
}

RecordingProtocols::RecordingProtocols() {
    for (ServerProtocol protocol : {ServerProtocol::Rtsp, ServerProtocol::Rtp, ServerProtocol::AudioPush}) {
        ProtocolFactory::set(
            protocol,
            [this, protocol](const std::string& name) {
                auto made_ = std::make_shared<RecordingProtocol>(protocol, name);
                // Copied when the instance is made, so a later change of the member does not reach
                // existing instances.
                made_->responder = responder;
                // Kept as a weak pointer, so the list does not prolong an instance's life and a
                // test can see its release.
                made.push_back(made_);
                return made_;
            },
            [](const std::shared_ptr<ServerConnectionBase>& upper, const std::shared_ptr<ServerConnectionBase>& lower) {
                if (auto recording = std::dynamic_pointer_cast<RecordingProtocol>(upper))
                    recording->attach(lower);
            });
    }
}

// The factories hold `this`, so they must be gone before the object is.
RecordingProtocols::~RecordingProtocols() {
    for (ServerProtocol protocol : {ServerProtocol::Rtsp, ServerProtocol::Rtp, ServerProtocol::AudioPush})
        ProtocolFactory::reset(protocol);
}

// An index that has not been reached yet gives null too, so a test can poll for an instance.
std::shared_ptr<RecordingProtocol> RecordingProtocols::at(size_t index) const {
    return index < made.size() ? made[index].lock() : nullptr;
}

RecordingProtocol::Responder rtspStatusResponder(const std::string& status) {
    return [status](RecordingProtocol& self, const RecordingProtocol::Received& message) {
        // One reply per request head in the chunk.
        size_t position = 0;
        // Answers the heads that end within this chunk. In "A\r\n\r\nB\r\n\r\n" the first head
        // ends at 1, so the search for the next one starts at 5.
        while (true) {
            size_t end = message.data.find("\r\n\r\n", position);
            if (end == std::string::npos)
                break;
            const std::string head = message.data.substr(position, end - position);
            std::string reply = "RTSP/1.0 " + status + "\r\n";
            const std::string cseq = extractValue(head, "cseq:", "\r\n");
            // A request without a CSeq gets a reply without one.
            if (!cseq.empty())
                reply += "CSeq: " + cseq + "\r\n";
            reply += "Content-Length: 0\r\n\r\n";
            self.send(reply);
            position = end + 4;
        }
    };
}
