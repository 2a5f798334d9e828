#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/runtimeError.h"

// Kind of a pipeline node; passed to the CommunicatorBase constructor.
enum CommunicatorType : int32_t {
    CommunicatorTypeNone = 0,
    CommunicatorTypeConnectionSwitcher = 2,
    CommunicatorTypeTcpServerConnection = 3,
    CommunicatorTypeHttpServerConnection = 4,
    CommunicatorTypeRtspServerConnection = 5,
    CommunicatorTypeRtpServerConnection = 6,
    CommunicatorTypeWsServerConnection = 7,
    CommunicatorTypeAudioPushServerConnection = 9,
    CommunicatorTypeTcpClient = 10,
    CommunicatorTypeHttpClient = 11,
    CommunicatorTypeRtspClient = 12,
    CommunicatorTypeWsClient = 13,
    CommunicatorTypeWsNotificationManager = 14,
    CommunicatorTypeRecorder = 15,
    CommunicatorTypeRecordingPublisher = 16,
    CommunicatorTypeRtpBuffer = 17,
    CommunicatorTypeHttpApi = 18,
    CommunicatorTypeConcat = 19,
    CommunicatorTypeRecordingSource = 20,
    CommunicatorTypeRecordingAnalyser = 22,
};

// Event codes shared by the whole media server.
enum EventType : unsigned {
    Warning = 0,
    Error = 1,
    StreamReady = 2,
    Stopped = 3,
    ClientAttached = 4,
    ClientPlaying = 5,
    Closed = 6,
    OutputDrained = 7,
    RecordingBlockStart = 8,
    RecordingBlockCreated = 9,
    RecordingBlockNewFrame = 10,
    RecordingSent = 11,
    KeyFrameRequest = 12,
};

// Returns the process-wide counter and increments it (loop thread only).
uint64_t generateId();

// Identity of a node and source of its events; ordered by number alone.
struct Id {
    Id() : number(generateId()), type(0) {}
    explicit Id(int32_t type) : number(generateId()), type(type) {}

    uint64_t number;
    int32_t type;

    bool operator<(const Id& other) const { return number < other.number; }
    bool operator==(const Id& other) const { return number == other.number; }
    bool operator!=(const Id& other) const { return number != other.number; }
};

class CommunicatorBase;
class Connection;
class Alias;

// Data attached to links, timers and notifications; read by dynamic cast.
class UserData {
public:
    virtual ~UserData() = default;
};

class UserDataString : public UserData {
public:
    explicit UserDataString(std::string value) : value(std::move(value)) {}
    std::string value;
};

class UserDataCommunicatorWeak : public UserData {
public:
    explicit UserDataCommunicatorWeak(std::weak_ptr<CommunicatorBase> communicator)
        : communicator(std::move(communicator)) {}
    std::weak_ptr<CommunicatorBase> communicator;
};

class UserDataConnectionWeak : public UserData {
public:
    explicit UserDataConnectionWeak(std::weak_ptr<Connection> connection)
        : connection(std::move(connection)) {}
    std::weak_ptr<Connection> connection;
};

class UserDataAliasWeak : public UserData {
public:
    explicit UserDataAliasWeak(std::weak_ptr<Alias> alias) : alias(std::move(alias)) {}
    std::weak_ptr<Alias> alias;
};

class RecordingStopNotification : public UserData {
public:
    RecordingStopNotification(std::string streamName, std::string recordingName)
        : streamName(std::move(streamName)), recordingName(std::move(recordingName)) {}
    std::string streamName;
    std::string recordingName;
};

// Payload of an event; read by dynamic cast.
class EventMetadata {
public:
    virtual ~EventMetadata() = default;
};

// The exception behind a Warning, Error or Stopped event, with an HTTP-like
// status. It holds its own copy of the error (text, file and line): a
// listener may keep the metadata after the sender's exception is gone.
class MetadataError : public EventMetadata {
public:
    explicit MetadataError(const RuntimeError& error, int code = 500)
        : error(std::make_shared<const RuntimeError>(error)), code(code) {}
    // Copies the error when there is one.
    explicit MetadataError(const RuntimeError* error, int code = 500)
        : error(error ? std::make_shared<const RuntimeError>(*error) : nullptr), code(code) {}
    std::shared_ptr<const RuntimeError> error;
    int code;
};

class EventMetadataCommunicator : public EventMetadata {
public:
    explicit EventMetadataCommunicator(std::shared_ptr<CommunicatorBase> communicator)
        : communicator(std::move(communicator)) {}
    std::shared_ptr<CommunicatorBase> communicator;
};

class EventListener {
public:
    virtual ~EventListener() = default;
    virtual void onEvent(const Id& source, const unsigned& type, const std::string& message,
                         const std::shared_ptr<EventMetadata>& metadata) = 0;

    void sendEvent(const Id& source, const unsigned& type, const std::string& message,
                   const std::shared_ptr<EventMetadata>& metadata) {
        onEvent(source, type, message, metadata);
    }
};

class MessageContainer;
class InterleavedMessageContainer;

// A node of the media pipeline. Links and listeners are weak: a node lives
// as long as its owner holds it, and peers notice at their next send.
class CommunicatorBase {
public:
    struct CommunicatorData {
        std::weak_ptr<CommunicatorBase> target;
        std::shared_ptr<UserData> userData;
        bool dataEnabled = true;
        bool messagesEnabled = true;
    };

    explicit CommunicatorBase(int type);
    virtual ~CommunicatorBase();

    CommunicatorBase(const CommunicatorBase&) = delete;
    CommunicatorBase& operator=(const CommunicatorBase&) = delete;

    Id getId() const { return id; }

    void addListener(const std::shared_ptr<EventListener>& listener) { doAddListener(listener); }
    void removeListener(const std::shared_ptr<EventListener>& listener) { doRemoveListener(listener); }
    void setDefaultLink(const std::shared_ptr<CommunicatorBase>& target, const std::shared_ptr<UserData>& userData,
                        bool dataEnabled, bool messagesEnabled) {
        doSetDefaultLink(target, userData, dataEnabled, messagesEnabled);
    }
    void addLink(const std::shared_ptr<CommunicatorBase>& target, const std::shared_ptr<UserData>& userData,
                 bool dataEnabled, bool messagesEnabled) {
        doAddLink(target, userData, dataEnabled, messagesEnabled);
    }
    void resetDefaultLink() { doResetDefaultLink(); }
    void removeLink(const std::shared_ptr<CommunicatorBase>& target) { doRemoveLink(target); }

    void receiveMessage(const MessageContainer& message, const std::shared_ptr<UserData>& userData) {
        onMessage(message, userData);
    }
    void receiveDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>& userData) {
        onDefaultLinkMessage(message, userData);
    }
    void receiveInterleavedMessage(const InterleavedMessageContainer& message,
                                   const std::shared_ptr<UserData>& userData) {
        onInterleavedMessage(message, userData);
    }

    void notifyListeners(const unsigned& type, const std::string& message,
                         const std::shared_ptr<EventMetadata>& metadata);
    void sendToDefaultLink(const MessageContainer& message);
    void sendMessage(const MessageContainer& message);
    void sendInterleavedMessage(const InterleavedMessageContainer& message);

    // Live (non-expired, non-removed) entries only; expired ones are erased lazily.
    size_t liveLinkCount() const;
    size_t liveListenerCount() const;
    bool hasLinks() const { return liveLinkCount() != 0; }

protected:
    virtual void doAddListener(const std::shared_ptr<EventListener>& listener);
    virtual void doSetDefaultLink(const std::shared_ptr<CommunicatorBase>& target,
                                  const std::shared_ptr<UserData>& userData, bool dataEnabled, bool messagesEnabled);
    virtual void doAddLink(const std::shared_ptr<CommunicatorBase>& target, const std::shared_ptr<UserData>& userData,
                           bool dataEnabled, bool messagesEnabled);
    virtual void doRemoveListener(const std::shared_ptr<EventListener>& listener);
    virtual void doResetDefaultLink();
    virtual void doRemoveLink(const std::shared_ptr<CommunicatorBase>& target);

    // A node that closes leaves the fan-out lists that hold it, so that its
    // owners alone decide when it goes (at once, or at the end of the walk
    // that delivers to it).
    void leaveFanOuts();

    virtual void onMessage(const MessageContainer&, const std::shared_ptr<UserData>&) {}
    virtual void onDefaultLinkMessage(const MessageContainer&, const std::shared_ptr<UserData>&) {}
    virtual void onInterleavedMessage(const InterleavedMessageContainer&, const std::shared_ptr<UserData>&) {}

    Id id;

private:
    // A map that may be walked re-entrantly: entries are erased only when no
    // walk is in progress, so iterators of an outer walk stay valid when a
    // callback removes entries or makes the same node send again.
    template <typename Entry>
    struct WalkableMap {
        std::map<uint64_t, Entry> entries;
        int walking = 0;
        bool hasExpired = false;
    };
    struct ListenerEntry {
        std::weak_ptr<EventListener> listener;
    };
    using ListenerMap = WalkableMap<ListenerEntry>;
    // One link of the fan-out list: its map entry (stable while a walk
    // runs, since entries are erased only between walks) and the link's
    // data, which the list holds so a walk hands it on without a copy. A
    // server connection (a player or its transport, one per link and per
    // packet) is held by the list itself, so a walk reaches it without
    // taking a reference each time, and it cannot be freed inside its own
    // delivery. Its owners are gone when the lists are all that hold it:
    // the walk that sees this skips it and lets it go once it is over.
    struct FanOutEntry {
        FanOutEntry(CommunicatorData* link, std::shared_ptr<CommunicatorBase> held);
        FanOutEntry(FanOutEntry&& other) noexcept = default;
        FanOutEntry& operator=(FanOutEntry&& other) noexcept = default;
        ~FanOutEntry();

        CommunicatorData* link;
        std::shared_ptr<UserData> userData;
        std::shared_ptr<CommunicatorBase> held;
    };
    struct LinkMap : WalkableMap<CommunicatorData> {
        // Built from the entries between walks when links changed, and
        // never changed while a walk runs.
        std::vector<FanOutEntry> fanOut;
        bool fanOutStale = true;
    };

    template <typename Map, typename Visit>
    static void walk(const std::shared_ptr<Map>& map, Visit&& visit);
    // Visits every live link with its target and data.
    template <typename Visit>
    void walkLinks(Visit&& visit);
    static void rebuildFanOut(const std::shared_ptr<LinkMap>& map);
    // A node held by fan-out lists whose owners are gone: the lists and
    // `extra` references of the caller are all that hold it.
    static bool ownersGone(const std::shared_ptr<CommunicatorBase>& node, long extra) {
        return node->heldByFanOut && node.use_count() - extra <= node->fanOutHolds;
    }

    std::shared_ptr<ListenerMap> listeners;
    CommunicatorData defaultLink;
    std::shared_ptr<LinkMap> links;
    // Held by fan-out lists (server connections only); loop thread only.
    bool heldByFanOut = false;
    long fanOutHolds = 0;
    std::vector<std::weak_ptr<LinkMap>> holders;
};
