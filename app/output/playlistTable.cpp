#include "output/playlistTable.h"

void PlaylistTable::offer(OutputConfiguration::Playlists file) {
    auto offered = std::make_shared<const OutputConfiguration::Playlists>(std::move(file));
    std::lock_guard lock(mutex);
    waiting = std::move(offered);
}

void PlaylistTable::update() {
    std::lock_guard lock(mutex);
    if (!waiting)
        return;
    for (const auto& [id, playlist] : *waiting)
        versions[id].push_back(playlist);
    pruneTo = std::move(waiting);
    waiting.reset();
}

void PlaylistTable::removeUnused() {
    std::lock_guard lock(mutex);
    if (!pruneTo)
        return;
    for (auto entry = versions.begin(); entry != versions.end();) {
        if (!pruneTo->contains(entry->first)) {
            entry = versions.erase(entry);
            continue;
        }
        std::vector<Playlist>& kept = entry->second;
        if (kept.size() > 1)
            kept.erase(kept.begin(), kept.end() - 1);
        ++entry;
    }
    pruneTo.reset();
}

std::optional<Playlist> PlaylistTable::newest(const std::string& id) const {
    std::lock_guard lock(mutex);
    const auto entry = versions.find(id);
    if (entry == versions.end() || entry->second.empty())
        return std::nullopt;
    return entry->second.back();
}

std::optional<Playlist> PlaylistTable::version(const std::string& serverName) const {
    std::lock_guard lock(mutex);
    const auto entry = versions.find(Playlist::idFromName(serverName));
    if (entry == versions.end())
        return std::nullopt;
    for (const Playlist& version : entry->second)
        if (version.getName() == serverName)
            return version;
    return std::nullopt;
}

std::map<std::string, std::vector<std::string>> PlaylistTable::versionNames() const {
    std::lock_guard lock(mutex);
    std::map<std::string, std::vector<std::string>> names;
    for (const auto& [id, kept] : versions)
        for (const Playlist& version : kept)
            names[id].push_back(version.getName());
    return names;
}
