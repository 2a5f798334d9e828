#pragma once

#include "output/outputConfiguration.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The table of playlist versions the media server may know: each read of
// the playlists file adds one version per playlist when it is moved in; a
// prune keeps the newest version of each id still configured, and every
// version the media server may still play or have queued, by its own word:
// the playlist whose item it last switched to, the last playlist it switched
// to, its last queue, and what was sent to it and not yet answered (or
// answered, but not yet reported). A version that plays must stay: the
// server names it in every item switch, and its PTZ presets and trackers are
// found through it. The server reports a playlist switch before it knows
// whether any item can start (when none can, the old playlist plays on), so
// only an item switch shows what plays.
// The server's reports name the switcher by its name only, which each new
// switcher shares with the one it replaces: so each switcher gets versions of
// its own. When one is made, every configured playlist gets a new version
// (its content, a fresh name), and the names from before are those of the
// replaced switcher, whose late reports count for nothing.
// Safe from any thread; the lock is held only to read or change the table.
class PlaylistTable {
public:
    // A version copied for one request to the media server; the table keeps
    // it while the request is out. Move-only; one never finished counts as
    // refused.
    class Request {
    public:
        Request(Request&& other) noexcept;
        Request& operator=(Request&&) = delete;
        ~Request();
        const Playlist& playlist() const { return copy; }
        // The media server's answer. A version it took stays until it reports
        // it (its notifications come on their own connection and may trail
        // the answer).
        void finish(bool taken);

    private:
        friend class PlaylistTable;
        Request(PlaylistTable& table, uint64_t ticket, Playlist copy);
        PlaylistTable* table;
        uint64_t ticket;
        Playlist copy;
    };

    // A newly read playlists file; it replaces one that still waits.
    void offer(OutputConfiguration::Playlists file);
    // Moves the waiting file into the table as new versions.
    void update();
    // Drops the versions the media server cannot be playing and that are not
    // the newest of an id of the last moved-in file. An id that left the file
    // is no longer found by newest, even while a version of it plays.
    void removeUnused();

    // The newest version of an id; none when the table has none.
    std::optional<Playlist> newest(const std::string& id) const;
    // The newest version of an id, kept until the request is finished; none
    // when the table has none.
    std::optional<Request> request(const std::string& id);
    // The version of this server-side name, kept likewise; none when the
    // table does not hold it (also of an id that left the file).
    std::optional<Request> requestVersion(const std::string& serverName);
    // The version the media server knows by this name; none when none.
    std::optional<Playlist> version(const std::string& serverName) const;
    // Each id with the server-side names of its versions, oldest first.
    std::map<std::string, std::vector<std::string>> versionNames() const;

    // The media server's word: the playlist it switched to, and its queue.
    void onPlaylistSwitch(const std::string& serverName);
    void onPlaylistQueueChange(const std::vector<std::string>& serverNames);
    // An item of this version started: it plays, and what played before
    // it does not any more. A name the table does not hold is not ours.
    // Gives the count of switchers made when the report counts; none for a
    // version never sent to the switcher made last (a name of a replaced
    // switcher's): the late report of a switcher that was replaced, which
    // plays nothing now.
    std::optional<uint64_t> onItemSwitch(const std::string& serverName);
    // Whether the server reported an item that started since the switcher
    // was made.
    bool plays() const;
    // A new switcher plays nothing of the one it replaces, and gets versions
    // of its own. Gives the count of switchers made, this one included.
    uint64_t onSwitcherCreated();

private:
    struct Entry {
        // Oldest first.
        std::vector<Playlist> versions;
        // False once a prune found the id gone from the file: its versions
        // stay only while in use, and newest no longer finds it.
        bool configured = true;
    };
    struct Sent {
        std::string name;
        // The server reported it while the request was out.
        bool reported = false;
    };

    // Taken versions whose report has not come are kept up to this many; a
    // server that never reports one must not grow the table.
    static constexpr std::size_t kMaxUnreported = 16;
    // Names of replaced switchers' versions are known up to this many (late
    // reports come within seconds; older names are no longer found at all).
    static constexpr std::size_t kMaxReplacedNames = 256;

    void finish(uint64_t ticket, bool taken);
    // The caller holds `mutex`.
    Request sendable(const Playlist& version);
    const Playlist* find(const std::string& serverName) const;
    bool inUse(const std::string& serverName) const;
    void reported(const std::string& serverName);

    mutable std::mutex mutex;
    std::shared_ptr<const OutputConfiguration::Playlists> waiting;
    // The file last moved in: the ids a prune keeps the newest version of.
    std::shared_ptr<const OutputConfiguration::Playlists> configured;
    std::map<std::string, Entry> entries;

    // The server's word and what is on its way to it.
    // The version whose item started last.
    std::string playing;
    std::string switchedTo;
    std::vector<std::string> queue;
    // Left the queue since the last switch report: one may be starting.
    std::vector<std::string> leftQueue;
    std::map<uint64_t, Sent> inFlight;
    std::deque<std::string> unreported;
    // The versions sent to the switcher made last (or on their way when it
    // was made); pruned with the table. None before the first switcher is
    // made: one found running may play any version.
    std::optional<std::vector<std::string>> sentToSwitcher;
    // Versions of switchers that were replaced, never sent to the one made
    // last; newest last.
    std::deque<std::string> replacedNames;
    uint64_t switchersMade = 0;
    uint64_t lastTicket = 0;
};
