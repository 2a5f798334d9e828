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

template <typename Visit>
void CommunicatorBase::walkLinks(Visit&& visit) {
    // The local copy keeps the map alive when a callback releases this node.
    std::shared_ptr<LinkMap> keep = links;
    LinkMap& map = *keep;
    if (map.fanOutStale && map.walking == 0) {
        map.fanOut.clear();
        map.fanOut.reserve(map.entries.size());
        for (const auto& [key, link] : map.entries) {
            if (!link.target.expired())
                map.fanOut.push_back(FanOutEntry{&link, link.userData});
        }
        map.fanOutStale = false;
    }
    ++map.walking;
    if (!map.fanOutStale) {
        // A send from inside a callback walks the same list; links added
        // meanwhile count from the next send, removed ones are seen at once
        // through their entry.
        for (const auto& entry : map.fanOut) {
            if (!visit(*entry.link, entry.userData))
                map.hasExpired = true;
        }
    } else {
        // Links changed inside an outer walk, which still uses the list.
        for (auto it = map.entries.begin(); it != map.entries.end(); ++it) {
            const std::shared_ptr<UserData> userData = it->second.userData;
            if (!visit(it->second, userData))
                map.hasExpired = true;
        }
    }
    if (--map.walking == 0 && map.hasExpired) {
        map.hasExpired = false;
        std::erase_if(map.entries, [](const auto& entry) { return entry.second.target.expired(); });
        map.fanOutStale = true;
    }
}

void CommunicatorBase::sendMessage(const MessageContainer& message) {
    walkLinks([&](const CommunicatorData& link, const std::shared_ptr<UserData>& userData) {
        auto target = link.target.lock();
        if (!target)
            return false;
        if (link.dataEnabled)
            target->onMessage(message, userData);
        return true;
    });
}

void CommunicatorBase::sendInterleavedMessage(const InterleavedMessageContainer& message) {
    // The lock keeps each target alive for its own delivery, in which it
    // may close and be released by its owner.
    walkLinks([&](const CommunicatorData& link, const std::shared_ptr<UserData>& userData) {
        auto target = link.target.lock();
        if (!target)
            return false;
        if (link.messagesEnabled)
            target->onInterleavedMessage(message, userData);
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
    if (!target)
        return;
    links->entries[addressKey(target.get())] = CommunicatorData{target, userData, dataEnabled, messagesEnabled};
    links->fanOutStale = true;
}

void CommunicatorBase::doRemoveListener(const std::shared_ptr<EventListener>& listener) {
    auto it = listeners->entries.find(addressKey(listener.get()));
    if (it != listeners->entries.end())
        it->second.listener.reset();
}

void CommunicatorBase::doResetDefaultLink() { defaultLink.target.reset(); }

void CommunicatorBase::doRemoveLink(const std::shared_ptr<CommunicatorBase>& target) {
    auto it = links->entries.find(addressKey(target.get()));
    if (it != links->entries.end()) {
        it->second.target.reset();
        links->fanOutStale = true;
    }
}
