#include "communication/protocolFactory.h"

#include "websocket/audioPushServerConnection.h"
#include "websocket/rtpServerConnection.h"
#include "rtsp/rtspServerConnection.h"

#include <array>
#include <utility>

namespace {

struct Entry {
    ProtocolFactory::Creator creator;
    ProtocolFactory::Attacher attacher;
};

// The RTSP server connection serves plain RTSP, RTSP in a WebSocket and the
// HTTP tunnel from the start.
Entry rtspEntry() {
    return Entry{
        [](const std::string& name) -> std::shared_ptr<ServerConnectionBase> {
            return std::make_shared<RtspServerConnection>(name);
        },
        [](const std::shared_ptr<ServerConnectionBase>& upper, const std::shared_ptr<ServerConnectionBase>& lower) {
            if (auto rtsp = std::dynamic_pointer_cast<RtspServerConnection>(upper))
                rtsp->attach(lower);
        }};
}

// The WebSocket stream push and audio push objects.
template <typename T> Entry entryOf() {
    return Entry{[](const std::string& name) -> std::shared_ptr<ServerConnectionBase> {
                     return std::make_shared<T>(name);
                 },
                 [](const std::shared_ptr<ServerConnectionBase>& upper,
                    const std::shared_ptr<ServerConnectionBase>& lower) {
                     if (auto typed = std::dynamic_pointer_cast<T>(upper))
                         typed->attach(lower);
                 }};
}

std::array<Entry, 3>& entries() {
    static std::array<Entry, 3> table{rtspEntry(), entryOf<RtpServerConnection>(),
                                      entryOf<AudioPushServerConnection>()};
    return table;
}

Entry& entryFor(ServerProtocol protocol) {
    return entries()[static_cast<size_t>(protocol)];
}

} // namespace

const char* serverProtocolName(ServerProtocol protocol) {
    switch (protocol) {
    case ServerProtocol::Rtsp:
        return "rtsp";
    case ServerProtocol::Rtp:
        return "rtp";
    case ServerProtocol::AudioPush:
        return "audio-push";
    }
    return "unknown";
}

bool serverProtocolFromName(const std::string& name, ServerProtocol& protocol) {
    for (ServerProtocol candidate : {ServerProtocol::Rtsp, ServerProtocol::Rtp, ServerProtocol::AudioPush}) {
        if (name == serverProtocolName(candidate)) {
            protocol = candidate;
            return true;
        }
    }
    return false;
}

void ProtocolFactory::set(ServerProtocol protocol, Creator creator, Attacher attacher) {
    entryFor(protocol) = Entry{std::move(creator), std::move(attacher)};
}

void ProtocolFactory::registerDefaults() {
    entryFor(ServerProtocol::Rtsp) = rtspEntry();
    entryFor(ServerProtocol::Rtp) = entryOf<RtpServerConnection>();
    entryFor(ServerProtocol::AudioPush) = entryOf<AudioPushServerConnection>();
}

void ProtocolFactory::reset(ServerProtocol protocol) {
    entryFor(protocol) = Entry{};
}

bool ProtocolFactory::has(ServerProtocol protocol) {
    const Entry& entry = entryFor(protocol);
    return entry.creator && entry.attacher;
}

std::shared_ptr<ServerConnectionBase> ProtocolFactory::create(ServerProtocol protocol, const std::string& name,
                                                              const std::shared_ptr<ServerConnectionBase>& lower) {
    const Entry& entry = entryFor(protocol);
    if (!entry.creator || !entry.attacher)
        return nullptr;
    std::shared_ptr<ServerConnectionBase> created = entry.creator(name);
    if (created)
        entry.attacher(created, lower);
    return created;
}

bool ProtocolFactory::attach(ServerProtocol protocol, const std::shared_ptr<ServerConnectionBase>& upper,
                             const std::shared_ptr<ServerConnectionBase>& lower) {
    const Entry& entry = entryFor(protocol);
    if (!entry.attacher || !upper)
        return false;
    entry.attacher(upper, lower);
    return true;
}
