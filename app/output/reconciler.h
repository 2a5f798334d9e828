#pragma once

#include "output/eventSink.h"
#include "output/outputConfiguration.h"
#include "output/pendingConfiguration.h"
#include "output/playlistTable.h"
#include "output/refusalLog.h"
#include "runtime/msProcessSettings.h"
#include "runtime/result.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class CameraControl;
class MsCommunicator;
class QueueOrder;
class TrackerCoordinator;

// The worker that keeps the media server in line with the output's
// configuration: it takes the waiting values, tears down on the media
// server what a change made stale, and in each reconciliation pass
// re-creates whatever the media server lacks. A step the media server
// refuses fails alone: it is logged (once, see RefusalLog), the rest of the
// pass goes on and later passes try it again. Only a media server that does
// not answer fails the pass, which then clears it so that the next one
// rebuilds everything from the configuration.
// Passes come every 5 s; while a stream of the configuration is not on the
// media server (its camera is down, so the server refuses it or drops it),
// the worker also adds the missing streams about every second, and at once
// when the server reports a stream that stopped: a camera that comes back is
// on the server within about a second plus its connect, the time its
// switcher waits for such a camera. That re-add is the stream list and the
// adds only.
// Every request to the media server runs on the worker thread without a
// lock held; the thread also runs the tracker coordinator's step.
class Reconciler {
public:
    Reconciler(std::string switcherName, const MediaServerSettings& server,
               std::shared_ptr<const MsCommunicator> communicator, PendingConfiguration& configuration,
               PlaylistTable& playlists, QueueOrder& order, TrackerCoordinator& trackers,
               const CameraControl& cameras, std::shared_ptr<EventSink> events);
    // Stops the worker (and clears the media server when it was started).
    ~Reconciler();
    Reconciler(const Reconciler&) = delete;
    Reconciler& operator=(const Reconciler&) = delete;

    // Starts the worker once (again after a stop).
    void start();
    // Ends the worker at its next wake-up, joins it (the caller must not hold
    // a lock the worker takes) and clears the media server, once per start:
    // an output that was never started sends nothing.
    void stop();

    // Removes a stream from the media server, which the next pass adds
    // again (not the quick re-add: a camera restarted for its format must
    // not be restarted every second); a failure is logged only.
    void removeStream(const std::string& streamName);
    // A stream of the configuration stopped on the media server: the missing
    // streams are added again at the worker's next wake-up. Any thread.
    void readdSoon();

private:
    void run();
    void removeStale(const PendingConfiguration::Teardown& teardown, const OutputConfiguration& configuration);
    // A reconciliation pass; a media server that does not answer clears it.
    // True when the pass went through.
    bool syncMediaServer(const OutputConfiguration& configuration, bool masterChanged, bool secondaryChanged);
    // The requests of a pass, up to the first that gets no answer (or an
    // answer that is no list where a list is due).
    Result<void> sendPass(const OutputConfiguration& configuration, bool masterChanged, bool secondaryChanged);
    // A step's outcome: a refusal is logged and goes no further; only a
    // request that got no answer fails.
    Result<void> settle(const std::string& step, const Result<void>& sent);
    // Adds the configuration's streams the media server lacks; a stream it
    // refuses is logged (once) and skipped. Sets streamsMissing when one it
    // tried was not on the list, so that it is checked again. An add the
    // server takes and does not answer in time fails alone, and ends the
    // adds of this call: the others come at the next, and those whose add
    // went unanswered come after the rest. It ends when the worker stops.
    // `quick`: the
    // re-add between passes, which leaves the streams restarted for their
    // format and those without an address to the pass.
    Result<void> addStreams(const OutputConfiguration& configuration, bool quick);
    // The re-add between passes; a media server that does not answer is
    // left to the next pass.
    void readdMissing(const OutputConfiguration& configuration);
    // Whether the switcher already existed; creates it when not. A refused
    // creation fails with the server's status as code.
    Result<bool> switcherStart(const OutputConfiguration& configuration);
    void switcherStop(const OutputConfiguration& configuration);
    Result<void> sendMasterAudio(const OutputConfiguration& configuration);
    Result<void> sendSecondaryAudio(const OutputConfiguration& configuration);
    // False: put off to a later pass (an operator's command came, or the
    // queue could not be read). A refusal fails with the server's status.
    Result<bool> switchDefaultPlaylist(const OutputConfiguration& configuration);
    // The server's queue as versions to push again; none when the list is
    // refused or unreadable, or names a version the table lacks (logged).
    // Fails only when the server did not answer.
    Result<std::optional<std::vector<PlaylistTable::Request>>> readQueue();
    // The switch to the default and the pushes of what was queued.
    Result<void> restore(PlaylistTable::Request& playlist, std::vector<PlaylistTable::Request>& queued);
    Result<void> registerTokenAliases(const OutputConfiguration& configuration);
    void clearMediaServer(const MsCommunicator& client);
    bool isMediaServerRunning() const;
    // Web clients' view of the switcher: drops the cached switcher events;
    // announce also sends (and caches) the given one.
    void withdrawSwitcherEvents();
    void announceSwitcher(const std::string& type, const OutputConfiguration& configuration);

    const std::string switcherName;
    const MediaServerSettings server;
    // Before the clients: the worker's requests end when it is set.
    std::atomic<bool> stopping{false};
    // The worker's requests, which end at once when the stop comes; and the
    // client given, whose requests the stop does not end: its own clear.
    const std::shared_ptr<const MsCommunicator> communicator;
    const std::shared_ptr<const MsCommunicator> clearing;
    PendingConfiguration& configuration;
    PlaylistTable& playlists;
    QueueOrder& order;
    TrackerCoordinator& trackers;
    const CameraControl& cameras;
    const std::shared_ptr<EventSink> events;

    std::unique_ptr<std::thread> thread;
    // Set by start, cleared by the clear of stop: the media server is
    // cleared only for an output that ran.
    bool started = false;
    // Set by readdSoon, taken by the worker.
    std::atomic<bool> readdDue{false};
    // Streams removed to be restarted since the last pass began; the pass
    // adds them again.
    std::mutex restartedMutex;
    std::set<std::string> restarted;
    // Worker thread only.
    int64_t lastSyncMs = 0;
    // A stream was not on the media server at the last list: re-added about
    // every second until it is.
    bool streamsMissing = false;
    RefusalLog refusals;
    // Streams whose last add the media server took and did not answer in
    // time, with when (ms): their adds come after the others'.
    std::map<std::string, int64_t> unansweredAdds;
    // While a new switcher's default playlist has not gone through: the
    // count of operators' playlist choices when it was due. Tried again each
    // pass until it goes through, an operator chooses a playlist or the
    // server reports an item that started.
    std::optional<uint64_t> defaultPlaylistDue;
};
