// The table of playlist versions the media server may know: each parse of
// the playlists file adds one version per playlist; a prune keeps only the
// ids still configured, each with its newest version.
#include "output/output.h"

#include "output/msCommunicator.h"
#include "runtime/logger.h"

#include <stdexcept>

void Output::updatePlaylists() {
    if (!pendingPlaylists)
        return;
    for (const auto& [id, playlist] : *pendingPlaylists)
        playlists[id].push_back(playlist);
    prunePlaylists = std::move(pendingPlaylists);
    pendingPlaylists.reset();
}

void Output::removeUnusedPlaylists() {
    if (!prunePlaylists)
        return;
    for (auto entry = playlists.begin(); entry != playlists.end();) {
        if (!prunePlaylists->contains(entry->first)) {
            entry = playlists.erase(entry);
            continue;
        }
        std::vector<Playlist>& versions = entry->second;
        if (versions.size() > 1)
            versions.erase(versions.begin(), versions.end() - 1);
        ++entry;
    }
    prunePlaylists.reset();
}

const Playlist* Output::findPlaylist(const std::string& serverName) const {
    const auto entry = playlists.find(Playlist::idFromName(serverName));
    if (entry == playlists.end())
        return nullptr;
    for (const Playlist& version : entry->second)
        if (version.getName() == serverName)
            return &version;
    return nullptr;
}

void Output::removeStream(const std::string& streamName) {
    try {
        communicator->removeStream(streamName);
    } catch (const std::runtime_error& error) {
        Logger::log(name + " - " + error.what(), Logger::Warning);
    }
}
