#pragma once

#include "output/cameraControl.h"
#include "output/eventSink.h"
#include "output/outputConfiguration.h"
#include "output/outputOperations.h"
#include "output/pendingConfiguration.h"
#include "output/playlistTable.h"
#include "output/queueOrder.h"
#include "output/reconciler.h"
#include "output/trackerCoordinator.h"
#include "runtime/msProcessSettings.h"
#include "runtime/result.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class MsCommunicator;

// The switcher output "output0" that the application runs on the media
// server: the desired configuration, taken from camera parameters and
// configuration files, which a worker keeps the media server in line with.
// This front reads the texts, handles the media server's notifications and
// wires the parts that do the work:
// - PendingConfiguration: validated values wait there until the worker
//   takes them into a new snapshot (OutputConfiguration);
// - PlaylistTable: the playlist versions the media server may know;
// - Reconciler: the worker, the one thread that reconciles the media server;
// - OutputOperations: the web API's playlist and alias operations;
// - QueueOrder: the order of the operator's playlist commands and the
//   worker's restore of the queue behind a retried default playlist;
// - CameraControl: camera URLs, mDNS addresses and PTZ requests (sent by
//   PtzQueue, a thread per camera being moved);
// - TrackerCoordinator: the running tracker and its camera changes.
//
// Threads and locks: each part guards its own state with its own lock,
// held only to read or change that state, never across a request to the
// media server or a camera, a process wait or the join of a tracker's
// reader; such work runs after the lock is released, on copies taken under
// it. A web request or notification therefore never waits behind a slow
// peer. The worker alone makes waiting values current; operations and
// notification handlers read the current snapshot, decide, and send
// afterwards. A tracker's frame thread takes only the tracker coordinator's
// event lock and then, briefly, the pending configuration's.
// Lock order: Application::mutex, then the pending configuration's, then
// the tracker coordinator's, the playlist table's, the tracker events', the
// camera control's, then the locks behind the event sink, the address
// lookup, QueueOrder and PtzQueue (each held only briefly, never while
// taking another).
class Output {
public:
    using AddressLookup = CameraControl::AddressLookup;

    // `server`: where the media server's API and RTSP service listen.
    // `events`: where the output's events for web clients go (none: they are
    // dropped). `lookup`: the addresses of streams configured by mDNS name
    // (none: such streams are not found).
    explicit Output(const MediaServerSettings& server, std::shared_ptr<EventSink> events = nullptr,
                    AddressLookup lookup = nullptr);
    // Stops the worker (and clears the media server when it was started).
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Starts the worker once (again after a Stop).
    void Start();
    // Ends the worker, joins it (the caller must not hold a lock the worker
    // takes) and clears the media server, once per Start.
    void Stop();

    // Camera parameters. Invalid values are logged and change nothing.
    void setRtspAccessToken(const std::string& text);
    void setRtspAccessTokenCloud(const std::string& text);
    void setSettings(const std::string& text);
    void setDefaultPlaylist(const std::string& text);
    void setMasterAudio(const std::string& text);
    void setSecondaryAudio(const std::string& text);

    // A configuration file read and checked but not yet taken: take()
    // installs it (once). A caller that stores the file first takes it only
    // once it is stored, so a file that cannot be written changes nothing.
    class FileChange {
    public:
        void take() {
            if (apply)
                std::exchange(apply, nullptr)();
        }

    private:
        friend class Output;
        std::function<void()> apply;
    };

    // Configuration files: the first error found fails (nothing is then
    // stored).
    Result<void> setStreams(const std::string& text);
    Result<void> setPlaylists(const std::string& text);
    Result<void> setTrackers(const std::string& text);
    // A playlists file an operator sets: refused also when it would leave
    // the default playlist without an item the media server can play (it
    // would refuse the playlist). The file read at start-up goes through
    // setPlaylists: the other playlists are kept there all the same.
    Result<void> replacePlaylists(const std::string& text);
    // The checks of setStreams, replacePlaylists and setTrackers, with the
    // change left to take.
    Result<FileChange> checkStreams(const std::string& text);
    Result<FileChange> checkReplacedPlaylists(const std::string& text);
    Result<FileChange> checkTrackers(const std::string& text);
    // The checks of setPlaylists (a file read at start-up), with the change
    // left to take.
    Result<FileChange> checkStoredPlaylists(const std::string& text);

    // Operations of the web API (see OutputOperations).
    Result<std::string> playlistSwitch(const std::string& id) { return operations.playlistSwitch(id); }
    Result<std::string> playlistQueuePush(const std::string& id) { return operations.playlistQueuePush(id); }
    Result<std::string> playlistQueueClear() { return operations.playlistQueueClear(); }
    Result<std::string> playlistQueueList() { return operations.playlistQueueList(); }
    Result<std::string> playlistQueuePlayNext() { return operations.playlistQueuePlayNext(); }
    Result<std::string> getOutputInfo() { return operations.getOutputInfo(); }
    Result<std::string> getAudioPushInfo() { return operations.getAudioPushInfo(); }

    // Media server notifications. Absent video: empty profile, zero sizes;
    // absent audio: zero rate and count.
    void onInStreamStart(const std::string& name, unsigned width, unsigned height, const std::string& profile,
                         int sampleRate, int channelCount);
    void onInStreamStop(const std::string& name);
    // A playlist item became active (server-side playlist name, item index):
    // that version plays.
    void onStreamSwitch(const std::string& serverName, int index);
    // Tests: runs `hook` in onStreamSwitch once the report was taken as the
    // current switcher's, before it acts on it; none ends it.
    void onItemAcceptedForTest(std::function<void()> hook);
    // The playlist a switcher switched to, and its queue (server-side names);
    // the table keeps those versions. Other switchers' reports are ignored.
    void onPlaylistSwitch(const std::string& switcherName, const std::string& serverName);
    void onPlaylistQueueChange(const std::string& switcherName, const std::vector<std::string>& serverNames);

    // The parts.
    PendingConfiguration& pending() { return configuration; }
    PlaylistTable& playlists() { return table; }
    TrackerCoordinator& trackers() { return coordinator; }
    CameraControl& cameras() { return cameraControl; }
    QueueOrder& queueOrder() { return order; }

private:
    Result<FileChange> checkPlaylists(const std::string& text, bool keepDefaultPlayable);
    static Result<FileChange> change(Result<std::function<void()>> checked);

    const std::string name = "output0";
    std::mutex hookMutex;
    std::function<void()> itemHook;
    const std::shared_ptr<EventSink> events;
    const std::shared_ptr<const MsCommunicator> communicator;
    PendingConfiguration configuration;
    PlaylistTable table;
    QueueOrder order;
    CameraControl cameraControl;
    OutputOperations operations;
    // After what it reports into: it goes first and stops its tracker.
    TrackerCoordinator coordinator;
    // Last: its worker uses all the others.
    Reconciler reconciler;
};
