/*
 * Maps each protocol to a pair of functions, one that makes the protocol object and one that links
 * it to a connection below. Registration fills a slot through set, and create and attach later
 * look the slot up by enum value. The table is shared by the whole process, so a later set
 * replaces the earlier pair.
 */
#include "communication/protocolFactory.h"

#include <array>
#include <utility>

namespace {

struct Entry {
    ProtocolFactory::Creator creator;
    ProtocolFactory::Attacher attacher;
};

std::array<Entry, 3>& entries() {
    // Built on first use, so code that registers before main finds it ready. The enum value is the
    // index: a fourth protocol needs a larger array.
    static std::array<Entry, 3> table;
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
    // Comparing against serverProtocolName keeps the spelling in one place, but a new protocol
    // must be added to this list too. On no match the output argument is left untouched.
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
    // A creator may return null; the attacher is then skipped and the caller gets the null.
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
