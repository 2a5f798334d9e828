#pragma once

#include "output/outputConfiguration.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The table of playlist versions the media server may know: each read of
// the playlists file adds one version per playlist when it is moved in; a
// prune keeps only the ids still configured, each with its newest version.
// Safe from any thread; the lock is held only to read or change the table.
class PlaylistTable {
public:
    // A newly read playlists file; it replaces one that still waits.
    void offer(OutputConfiguration::Playlists file);
    // Moves the waiting file into the table as new versions.
    void update();
    // Drops ids the last moved-in file lacks and all but the newest version
    // of the others; nothing without a newer file.
    void removeUnused();

    // The newest version of an id; none when the table has none.
    std::optional<Playlist> newest(const std::string& id) const;
    // The version the media server knows by this name; none when none.
    std::optional<Playlist> version(const std::string& serverName) const;
    // Each id with the server-side names of its versions, oldest first.
    std::map<std::string, std::vector<std::string>> versionNames() const;

private:
    mutable std::mutex mutex;
    std::shared_ptr<const OutputConfiguration::Playlists> waiting;
    std::shared_ptr<const OutputConfiguration::Playlists> pruneTo;
    // For each playlist id, the versions sent or sendable to the media
    // server, oldest first.
    std::map<std::string, std::vector<Playlist>> versions;
};
