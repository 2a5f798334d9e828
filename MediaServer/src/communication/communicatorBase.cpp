#include "communication/communicatorBase.h"

#include "communication/messageContainer.h"

namespace {
uint64_t idCounter = 0;

template <typename T>
uint64_t addressKey(const T* p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}
} // namespace

uint64_t generateId() { return idCounter++; }

CommunicatorBase::CommunicatorBase(int type)
    : id(type), listeners(std::make_shared<ListenerMap>()), links(std::make_shared<LinkMap>()) {}

CommunicatorBase::~CommunicatorBase() = default;

template <typename Map, typename Visit>
void CommunicatorBase::walk(const std::shared_ptr<Map>& map, Visit&& visit) {
    // The local copy keeps the map alive when a callback releases this node.
    std::shared_ptr<Map> keep = map;
    ++keep->walking;
    for (auto it = keep->entries.begin(); it != keep->entries.end(); ++it) {
        if (!visit(it->second))
            keep->hasExpired = true;
    }
    if (--keep->walking == 0 && keep->hasExpired) {
        keep->hasExpired = false;
        std::erase_if(keep->entries, [](const auto& entry) {
            if constexpr (std::is_same_v<std::decay_t<decltype(entry.second)>, CommunicatorData>)
                return entry.second.target.expired();
            else
                return entry.second.listener.expired();
        });
    }
}

void CommunicatorBase::notifyListeners(const unsigned& type, const std::string& message,
                                       const std::shared_ptr<EventMetadata>& metadata) {
    Id source = id;
    walk(listeners, [&](const ListenerEntry& entry) {
        auto listener = entry.listener.lock();
        if (!listener)
            return false;
        listener->sendEvent(source, type, message, metadata);
        return true;
    });
}

void CommunicatorBase::sendToDefaultLink(const MessageContainer& message) {
    auto target = defaultLink.target.lock();
    if (!target) {
        defaultLink.target.reset();
        return;
    }
    if (defaultLink.dataEnabled) {
        std::shared_ptr<UserData> userData = defaultLink.userData;
        target->onDefaultLinkMessage(message, userData);
    }
}

void CommunicatorBase::sendMessage(const MessageContainer& message) {
    walk(links, [&](const CommunicatorData& link) {
        auto target = link.target.lock();
        if (!target)
            return false;
        if (link.dataEnabled) {
            std::shared_ptr<UserData> userData = link.userData;
            target->onMessage(message, userData);
        }
        return true;
    });
}

void CommunicatorBase::sendInterleavedMessage(const InterleavedMessageContainer& message) {
    walk(links, [&](const CommunicatorData& link) {
        auto target = link.target.lock();
        if (!target)
            return false;
        if (link.messagesEnabled) {
            std::shared_ptr<UserData> userData = link.userData;
            target->onInterleavedMessage(message, userData);
        }
        return true;
    });
}

size_t CommunicatorBase::liveLinkCount() const {
    size_t count = 0;
    for (const auto& [key, link] : links->entries)
        count += link.target.expired() ? 0 : 1;
    return count;
}

size_t CommunicatorBase::liveListenerCount() const {
    size_t count = 0;
    for (const auto& [key, entry] : listeners->entries)
        count += entry.listener.expired() ? 0 : 1;
    return count;
}

void CommunicatorBase::doAddListener(const std::shared_ptr<EventListener>& listener) {
    if (listener)
        listeners->entries[addressKey(listener.get())] = ListenerEntry{listener};
}

void CommunicatorBase::doSetDefaultLink(const std::shared_ptr<CommunicatorBase>& target,
                                        const std::shared_ptr<UserData>& userData, bool dataEnabled,
                                        bool messagesEnabled) {
    defaultLink = CommunicatorData{target, userData, dataEnabled, messagesEnabled};
}

void CommunicatorBase::doAddLink(const std::shared_ptr<CommunicatorBase>& target,
                                 const std::shared_ptr<UserData>& userData, bool dataEnabled, bool messagesEnabled) {
    if (target)
        links->entries[addressKey(target.get())] = CommunicatorData{target, userData, dataEnabled, messagesEnabled};
}

void CommunicatorBase::doRemoveListener(const std::shared_ptr<EventListener>& listener) {
    auto it = listeners->entries.find(addressKey(listener.get()));
    if (it != listeners->entries.end())
        it->second.listener.reset();
}

void CommunicatorBase::doResetDefaultLink() { defaultLink.target.reset(); }

void CommunicatorBase::doRemoveLink(const std::shared_ptr<CommunicatorBase>& target) {
    auto it = links->entries.find(addressKey(target.get()));
    if (it != links->entries.end())
        it->second.target.reset();
}
