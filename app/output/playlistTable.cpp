/*
 * Playlist versions come in through offer and update, go out as plain copies or as ticketed
 * requests, and are dropped by removeUnused once inUse finds no reason to keep them. The reasons
 * are the server's reports and the requests in flight, all held by name and compared with the
 * names of the versions. Methods called from outside take the mutex, as does the private finish,
 * which a Request calls; sendable, find, inUse and reported expect it held, and it is not
 * recursive. A prune goes by the file that update moved in last, not by one that still waits.
 */
#include "output/playlistTable.h"

#include <algorithm>

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

PlaylistTable::Request::Request(PlaylistTable& table, uint64_t ticket, Playlist copy)
    : table(&table), ticket(ticket), copy(std::move(copy)) {}

// Clearing the other's table pointer leaves one owner of the ticket, so the destructor of the
// moved-from request ends nothing.
PlaylistTable::Request::Request(Request&& other) noexcept
    : table(other.table), ticket(other.ticket), copy(std::move(other.copy)) {
    other.table = nullptr;
}

PlaylistTable::Request::~Request() {
    finish(false);
}

// The table pointer doubles as the mark of an open request: the first call settles the ticket, and
// later ones, the destructor's included, return at once. The table must outlive its requests.
void PlaylistTable::Request::finish(bool taken) {
    if (!table)
        return;
    table->finish(ticket, taken);
    table = nullptr;
}

void PlaylistTable::offer(OutputConfiguration::Playlists file) {
    auto offered = std::make_shared<const OutputConfiguration::Playlists>(std::move(file));
    std::lock_guard lock(mutex);
    waiting = std::move(offered);
}

void PlaylistTable::update() {
    std::lock_guard lock(mutex);
    if (!waiting)
        return;
    // Ids missing from the file are left as they are. With a and b in the table and a file that
    // holds only a, a gains a version and b stays configured until removeUnused compares it with
    // the file.
    for (const auto& [id, playlist] : *waiting) {
        Entry& entry = entries[id];
        entry.versions.push_back(playlist);
        entry.configured = true;
    }
    configured = std::move(waiting);
    waiting.reset();
}

void PlaylistTable::removeUnused() {
    std::lock_guard lock(mutex);
    if (!configured)
        return;
    for (auto entry = entries.begin(); entry != entries.end();) {
        Entry& kept = entry->second;
        kept.configured = kept.configured && configured->contains(entry->first);
        // A copy, not a reference: the erase below moves the elements of the vector while the name
        // is still compared. Of v1, v2 and v3 with v1 playing, only v2 goes.
        const std::string newest =
            kept.configured && !kept.versions.empty() ? kept.versions.back().getName() : std::string();
        std::erase_if(kept.versions, [&](const Playlist& version) {
            return version.getName() != newest && !inUse(version.getName());
        });
        if (kept.versions.empty())
            entry = entries.erase(entry);
        else
            ++entry;
    }
    // Done after the entries are pruned, so that find no longer sees the dropped versions and
    // their names leave this list too.
    if (sentToSwitcher)
        std::erase_if(*sentToSwitcher, [&](const std::string& name) { return !find(name); });
}

std::optional<Playlist> PlaylistTable::newest(const std::string& id) const {
    std::lock_guard lock(mutex);
    const auto entry = entries.find(id);
    if (entry == entries.end() || !entry->second.configured || entry->second.versions.empty())
        return std::nullopt;
    return entry->second.versions.back();
}

std::optional<PlaylistTable::Request> PlaylistTable::request(const std::string& id) {
    std::lock_guard lock(mutex);
    const auto entry = entries.find(id);
    if (entry == entries.end() || !entry->second.configured || entry->second.versions.empty())
        return std::nullopt;
    // The ticket is made under the same lock as the lookup, so no prune can drop the version in
    // between.
    return sendable(entry->second.versions.back());
}

std::optional<PlaylistTable::Request> PlaylistTable::requestVersion(const std::string& serverName) {
    std::lock_guard lock(mutex);
    const Playlist* version = find(serverName);
    if (!version)
        return std::nullopt;
    return sendable(*version);
}

PlaylistTable::Request PlaylistTable::sendable(const Playlist& version) {
    // Each request has its own ticket, so a version sent twice stays in use until both requests
    // have ended.
    inFlight[++lastTicket] = Sent{version.getName()};
    // Noted before the request leaves: the server's item switch may arrive ahead of its answer,
    // and onItemSwitch ignores a version that is not on this list.
    if (sentToSwitcher && !contains(*sentToSwitcher, version.getName()))
        sentToSwitcher->push_back(version.getName());
    return Request(*this, lastTicket, version);
}

std::optional<Playlist> PlaylistTable::version(const std::string& serverName) const {
    std::lock_guard lock(mutex);
    const Playlist* version = find(serverName);
    if (!version)
        return std::nullopt;
    return *version;
}

// The pointer leads into the entry's vector, so it holds only under the lock and until that vector
// changes; callers copy the version before they unlock.
const Playlist* PlaylistTable::find(const std::string& serverName) const {
    const auto entry = entries.find(Playlist::idFromName(serverName));
    if (entry == entries.end())
        return nullptr;
    for (const Playlist& version : entry->second.versions)
        if (version.getName() == serverName)
            return &version;
    return nullptr;
}

std::map<std::string, std::vector<std::string>> PlaylistTable::versionNames() const {
    std::lock_guard lock(mutex);
    std::map<std::string, std::vector<std::string>> names;
    for (const auto& [id, kept] : entries)
        for (const Playlist& version : kept.versions)
            names[id].push_back(version.getName());
    return names;
}

void PlaylistTable::onPlaylistSwitch(const std::string& serverName) {
    std::lock_guard lock(mutex);
    switchedTo = serverName;
    // The queue's departures have started or gone by now.
    leftQueue.clear();
    reported(serverName);
}

// A queue of A, B, C that becomes B, C puts A into leftQueue, where inUse still finds it until the
// next playlist switch. The old queue must be compared before it is overwritten.
void PlaylistTable::onPlaylistQueueChange(const std::vector<std::string>& serverNames) {
    std::lock_guard lock(mutex);
    // The one that left may be the next to play; its switch report follows.
    for (const std::string& name : queue)
        if (!contains(serverNames, name) && !contains(leftQueue, name))
            leftQueue.push_back(name);
    queue = serverNames;
    for (const std::string& name : serverNames)
        reported(name);
}

std::optional<uint64_t> PlaylistTable::onItemSwitch(const std::string& serverName) {
    std::lock_guard lock(mutex);
    // Asked before find, since a replaced switcher's version can still be in the table until the
    // next prune and would otherwise be taken for one that plays.
    if (std::find(replacedNames.begin(), replacedNames.end(), serverName) != replacedNames.end())
        return std::nullopt;
    if (!find(serverName))
        return switchersMade;
    if (sentToSwitcher && !contains(*sentToSwitcher, serverName))
        return std::nullopt;
    playing = serverName;
    reported(serverName);
    return switchersMade;
}

bool PlaylistTable::plays() const {
    std::lock_guard lock(mutex);
    return !playing.empty();
}

uint64_t PlaylistTable::onSwitcherCreated() {
    std::lock_guard lock(mutex);
    playing.clear();
    switchedTo.clear();
    queue.clear();
    leftQueue.clear();
    unreported.clear();
    // A request on its way may reach the new switcher: its version may play
    // on either (the one case a report cannot be told apart).
    sentToSwitcher.emplace();
    // The tickets stay open across the change of switcher, because their requests still have to
    // finish them.
    for (const auto& [ticket, sent] : inFlight)
        if (!contains(*sentToSwitcher, sent.name))
            sentToSwitcher->push_back(sent.name);
    // Every other version is the replaced switcher's; the new one gets its
    // own, under fresh names, so that the two switchers' reports of the same
    // playlist are told apart. The old ones go with the next prune.
    for (auto& [id, entry] : entries) {
        for (const Playlist& version : entry.versions)
            if (!contains(*sentToSwitcher, version.getName()))
                replacedNames.push_back(version.getName());
        if (entry.configured && !entry.versions.empty()) {
            // Added only after the loop above has gathered the replaced names, so its own is not
            // among them. As the last version it is what newest and request give from here on.
            Playlist own = entry.versions.back();
            own.setId(own.getId());
            entry.versions.push_back(std::move(own));
        }
    }
    while (replacedNames.size() > kMaxReplacedNames)
        replacedNames.pop_front();
    return ++switchersMade;
}

// A taken version passes from inFlight to unreported under one lock, so no prune sees it in
// neither. One already reported while out is not added, as no further report may come to remove
// it. A seventeenth unreported name pushes out the oldest.
void PlaylistTable::finish(uint64_t ticket, bool taken) {
    std::lock_guard lock(mutex);
    const auto sent = inFlight.find(ticket);
    if (sent == inFlight.end())
        return;
    if (taken && !sent->second.reported) {
        unreported.push_back(sent->second.name);
        if (unreported.size() > kMaxUnreported)
            unreported.pop_front();
    }
    inFlight.erase(sent);
}

bool PlaylistTable::inUse(const std::string& serverName) const {
    if (serverName == playing || serverName == switchedTo || contains(queue, serverName) ||
        contains(leftQueue, serverName))
        return true;
    if (std::find(unreported.begin(), unreported.end(), serverName) != unreported.end())
        return true;
    return std::any_of(inFlight.begin(), inFlight.end(),
                       [&](const auto& sent) { return sent.second.name == serverName; });
}

// Marks every open request of the version and removes every equal name from unreported: after two
// taken requests for one version, a single report settles both.
void PlaylistTable::reported(const std::string& serverName) {
    for (auto& [ticket, sent] : inFlight)
        if (sent.name == serverName)
            sent.reported = true;
    std::erase(unreported, serverName);
}
