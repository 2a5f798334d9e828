/*
 * Delivers messages and events from a pipeline node to the nodes and listeners attached to it, and
 * copes with callbacks that add, remove, close or destroy nodes halfway. Links live in a map keyed
 * by address; walkLinks normally sends over a list built from that map, which is rebuilt only
 * between walks. Removal just resets a weak pointer, and erasing waits until the outermost walk
 * ends. For server connections the list holds a counted reference, and ownersGone compares that
 * count with use_count to tell when nobody else keeps the node.
 */
#include "communication/communicatorBase.h"

#include "communication/messageContainer.h"

#include <algorithm>

namespace {
uint64_t idCounter = 0;

// Adding the same object twice gives the same key, so the second call replaces the entry instead
// of doubling deliveries.
template <typename T>
uint64_t addressKey(const T* p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}
} // namespace

uint64_t generateId() { return idCounter++; }

CommunicatorBase::CommunicatorBase(int type)
    : id(type), listeners(std::make_shared<ListenerMap>()), links(std::make_shared<LinkMap>()) {
    switch (type) {
    case CommunicatorTypeTcpServerConnection:
    case CommunicatorTypeHttpServerConnection:
    case CommunicatorTypeRtspServerConnection:
    case CommunicatorTypeRtpServerConnection:
    case CommunicatorTypeWsServerConnection:
    case CommunicatorTypeAudioPushServerConnection:
        // Never holds what sends to it, so a list that holds it makes no cycle.
        heldByFanOut = true;
        break;
    default:
        break;
    }
}

CommunicatorBase::FanOutEntry::FanOutEntry(CommunicatorData* link, std::shared_ptr<CommunicatorBase> held)
    : link(link), userData(link->userData), held(std::move(held)) {
    // The parameter hides the member and has been moved from, hence this->held.
    if (this->held)
        ++this->held->fanOutHolds;
}

// The count drops before the member lets go, since that release may destroy the node. A moved-from
// entry holds null and leaves the count alone.
CommunicatorBase::FanOutEntry::~FanOutEntry() {
    if (held)
        --held->fanOutHolds;
}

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
    // Only the outermost walk erases: an inner one could invalidate the iterator the outer one
    // stands on.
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
    // Copied, because a listener may release this node while the loop still hands its id out.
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
        // Held locally, because the callback may replace the default link or release this node.
        std::shared_ptr<UserData> userData = defaultLink.userData;
        target->onDefaultLinkMessage(message, userData);
    }
}

void CommunicatorBase::rebuildFanOut(const std::shared_ptr<LinkMap>& shared) {
    LinkMap& map = *shared;
    // The old list goes last: releasing what it held may free nodes, whose
    // destructors must find this list whole.
    std::vector<FanOutEntry> old;
    old.swap(map.fanOut);
    map.fanOut.reserve(map.entries.size());
    for (auto& [key, link] : map.entries) {
        auto target = link.target.lock();
        if (!target)
            continue;
        // The node remembers each list that holds it, once, so leaveFanOuts can find them again;
        // expired lists are swept on the way.
        if (target->heldByFanOut) {
            auto& holders = target->holders;
            std::erase_if(holders, [](const auto& holder) { return holder.expired(); });
            if (std::none_of(holders.begin(), holders.end(), [&](const auto& h) { return h.lock() == shared; }))
                holders.push_back(shared);
            map.fanOut.emplace_back(&link, std::move(target));
        } else {
            // A null held makes walkLinks lock the weak pointer for each delivery instead.
            map.fanOut.emplace_back(&link, nullptr);
        }
    }
    map.fanOutStale = false;
    old.clear();
}

void CommunicatorBase::leaveFanOuts() {
    std::vector<std::weak_ptr<LinkMap>> lists;
    // Moved out first, so that the loop runs over a local while rebuilds release nodes.
    lists.swap(holders);
    for (const auto& weak : lists) {
        auto map = weak.lock();
        if (!map)
            continue;
        // Here this is a CommunicatorBase pointer, as the target is in doAddLink, so both give the
        // same key even for a class with several bases.
        auto it = map->entries.find(addressKey(this));
        if (it == map->entries.end())
            continue;
        it->second.target.reset();
        map->fanOutStale = true;
        // A running walk still reads the list, so it is left alone and the end of the outermost
        // walk cleans up.
        if (map->walking == 0)
            rebuildFanOut(map);
        else
            map->hasExpired = true;
    }
}

template <typename Visit>
void CommunicatorBase::walkLinks(Visit&& visit) {
    // The local copy keeps the map alive when a callback releases this node.
    std::shared_ptr<LinkMap> keep = links;
    LinkMap& map = *keep;
    if (map.fanOutStale && map.walking == 0)
        rebuildFanOut(keep);
    ++map.walking;
    if (!map.fanOutStale) {
        // A send from inside a callback walks the same list; links added
        // meanwhile count from the next send, removed ones are seen at once
        // through their entry.
        for (const auto& entry : map.fanOut) {
            // Read through the map entry, so flags changed by a callback count at once, while
            // userData is the one the list was built with.
            CommunicatorData& link = *entry.link;
            // Two lists and no owner give use_count 2 and fanOutHolds 2, so the node is skipped;
            // one owner makes it 3 and the node is visited.
            if (entry.held) {
                // No reference taken: the list holds the target.
                if (link.target.expired())
                    map.hasExpired = true;
                else if (ownersGone(entry.held, 0)) {
                    link.target.reset();
                    map.hasExpired = true;
                } else
                    visit(*entry.held, link, entry.userData);
                continue;
            }
            // Anything else is kept alive by a reference for its delivery.
            auto target = link.target.lock();
            if (!target)
                map.hasExpired = true;
            else
                visit(*target, link, entry.userData);
        }
    } else {
        // Links changed inside an outer walk, which still uses the list.
        for (auto it = map.entries.begin(); it != map.entries.end(); ++it) {
            // Copied, since a callback may overwrite the entry by linking the target again.
            const std::shared_ptr<UserData> userData = it->second.userData;
            auto target = it->second.target.lock();
            // The locked target is itself a reference, hence the extra 1.
            if (!target || ownersGone(target, 1)) {
                if (target)
                    it->second.target.reset();
                map.hasExpired = true;
                continue;
            }
            visit(*target, it->second, userData);
        }
    }
    if (--map.walking == 0 && map.hasExpired) {
        map.hasExpired = false;
        // Erased first, as the rebuild stores pointers to the entries that remain.
        std::erase_if(map.entries, [](const auto& entry) { return entry.second.target.expired(); });
        // Nodes whose owners are gone go now, outside their deliveries.
        rebuildFanOut(keep);
    }
}

void CommunicatorBase::sendMessage(const MessageContainer& message) {
    walkLinks([&](CommunicatorBase& target, const CommunicatorData& link, const std::shared_ptr<UserData>& userData) {
        if (link.dataEnabled)
            target.onMessage(message, userData);
    });
}

// Gated by messagesEnabled alone, so a link can take ordinary messages and no interleaved ones, or
// the reverse.
void CommunicatorBase::sendInterleavedMessage(const InterleavedMessageContainer& message) {
    walkLinks([&](CommunicatorBase& target, const CommunicatorData& link, const std::shared_ptr<UserData>& userData) {
        if (link.messagesEnabled)
            target.onInterleavedMessage(message, userData);
    });
}

// Counts from the map, since the list may be stale; a link with both flags off still counts.
size_t CommunicatorBase::liveLinkCount() const {
    size_t count = 0;
    for (const auto& [key, link] : links->entries) {
        auto target = link.target.lock();
        if (target && !ownersGone(target, 1))
            ++count;
    }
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
    // Kept apart from the link map, so sendMessage does not use it; a null target leaves it empty.
    defaultLink = CommunicatorData{target, userData, dataEnabled, messagesEnabled};
}

void CommunicatorBase::doAddLink(const std::shared_ptr<CommunicatorBase>& target,
                                 const std::shared_ptr<UserData>& userData, bool dataEnabled, bool messagesEnabled) {
    if (!target)
        return;
    links->entries[addressKey(target.get())] = CommunicatorData{target, userData, dataEnabled, messagesEnabled};
    links->fanOutStale = true;
}

// Resets the entry rather than erasing it, since a walk may stand on it; the next completed walk
// sweeps it.
void CommunicatorBase::doRemoveListener(const std::shared_ptr<EventListener>& listener) {
    auto it = listeners->entries.find(addressKey(listener.get()));
    if (it != listeners->entries.end())
        it->second.listener.reset();
}

void CommunicatorBase::doResetDefaultLink() { defaultLink.target.reset(); }

void CommunicatorBase::doRemoveLink(const std::shared_ptr<CommunicatorBase>& target) {
    // The reset entry stays in the map, skipped by rebuilds, until a walk that met an expired link
    // erases it or the same target is linked again.
    auto it = links->entries.find(addressKey(target.get()));
    if (it != links->entries.end()) {
        it->second.target.reset();
        links->fanOutStale = true;
        // The list lets go of the target now, unless a walk still uses it.
        if (links->walking == 0)
            rebuildFanOut(links);
    }
}
