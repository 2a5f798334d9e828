#pragma once

#include "output/eventSink.h"
#include "output/playlist.h"
#include "runtime/msProcessSettings.h"
#include "runtime/result.h"
#include "tracker/trackerController.h"
#include "tracker/vector2f.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class MsCommunicator;
class PtzQueue;

// The switcher output "output0" that the application runs on the media
// server: the desired configuration, taken from camera parameters and
// configuration files, which a worker keeps the media server in line with.
// Setters store each new, fully validated value in a pending slot and wake
// the worker; the worker alone moves pending values into the current slots.
//
// Threads and locks:
// - `mutex` guards every slot, the playlist table and `tracker`. It is held
//   only to read or change that state, never across a request to the media
//   server or a camera, a process wait or the join of a tracker's reader:
//   such work runs after the lock is released, on copies taken under it.
//   A web request or notification therefore never waits behind a slow peer.
// - The worker thread is the one that reconciles the media server: it moves
//   pending values to the current slots (under `mutex`), then, unlocked,
//   removes what the change made stale and runs the reconciliation pass.
//   Current slots are written only by the worker, under `mutex`.
// - Operations that answer with the media server's reply (playlist switch,
//   queue push, clear, list and play next, the alias informations) take what
//   they need under `mutex`, release it and make their own request.
// - Notification handlers (the notification server's thread) and the
//   worker's tracker step decide under `mutex` and send afterwards; PTZ
//   moves go to `PtzQueue`, whose own thread sends them, so no switch waits
//   for a camera.
// - The tracker's frame thread takes only `trackerEventsMutex`.
// Lock order: Application::mutex, then `mutex`, then `trackerEventsMutex`,
// then the locks behind the event sink, the address lookup and PtzQueue
// (each held only briefly, never while taking another).
class Output {
public:
    // Camera parameter "Settings": what every camera is asked to deliver.
    struct GlobalSettings {
        std::string resolution; // "<width>x<height>"
        std::string h264Profile;
        int32_t fps = 0;
        int32_t compression = 0;
        int32_t govLength = 0;
        int32_t bitRateLimit = 0;       // 0: no limit
        std::string bitrateVapixParams; // when set, bitRateLimit is not read
        int32_t sampleRate = 0;
        int32_t channelCount = 0;

        bool operator==(const GlobalSettings&) const = default;
    };

    // Camera parameter "MasterAudio".
    struct MasterAudio {
        std::string type = "NONE"; // "NONE", "STREAM", "RECORDING" or what the parameter named
        std::string recordingFilePath;
        std::string streamName;

        bool operator==(const MasterAudio&) const = default;
    };

    // Camera parameter "SecondaryAudio".
    struct SecondaryAudio {
        std::string type = "NONE";
        std::string recordingFilePath;
        std::string streamName;
        float secondaryAudioLevel = 1.0f;
        float masterAudioLevel = 1.0f;

        bool operator==(const SecondaryAudio&) const = default;
    };

    // One camera stream of "streams.txt".
    struct LiveStream {
        std::string name;
        std::string ip;
        std::string mdnsName; // when set, the address is looked up by this name
        int32_t port = 0;
        std::string auth; // "user:password"
        std::string query;
        std::string channel; // "av", "video" or "audio"

        bool operator==(const LiveStream&) const = default;
    };

    // One tracker of "trackers.txt".
    struct TrackerConfiguration {
        std::string name;
        int32_t camera_view_number = 0;
        int32_t width = 0;
        int32_t height = 0;
        int32_t fps = 0;
        int32_t motion_history_frames = 0;
        std::vector<Vector2f> include_zone;
        std::vector<TrackerController::CameraViewConfiguration> camera_list;

        bool operator==(const TrackerConfiguration&) const = default;
    };

    // The address camera discovery found for an mDNS name; "" when none.
    using AddressLookup = std::function<std::string(const std::string& mdnsName)>;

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
    // Ends the worker at its next wake-up, joins it (the caller must not hold
    // a lock the worker takes) and clears the media server, once per Start:
    // an output that was never started sends nothing.
    void Stop();

    // Camera parameters. Invalid values are logged and change nothing.
    void setRtspAccessToken(const std::string& text);
    void setRtspAccessTokenCloud(const std::string& text);
    void setSettings(const std::string& text);
    void setDefaultPlaylist(const std::string& text);
    void setMasterAudio(const std::string& text);
    void setSecondaryAudio(const std::string& text);

    // Configuration files: the first error found fails (nothing is then
    // stored).
    Result<void> setStreams(const std::string& text);
    Result<void> setPlaylists(const std::string& text);
    Result<void> setTrackers(const std::string& text);

    // Media server list replies; a body that is not an object with a
    // "message" array fails.
    static Result<std::vector<std::string>> parseStreamList(const std::string& body);
    static Result<std::vector<std::string>> parseSwitcherList(const std::string& body);
    static Result<std::vector<std::pair<std::string, bool>>> parseAliasList(const std::string& body);
    // {"playlist_queue_list":[...]} with the ids of the playlists of a queue
    // list reply; empty for a body that is not an object with a "message"
    // array.
    static std::optional<std::string> playlistQueueListData(const std::string& body);

    // The camera's media URL for a configured stream under the current
    // settings; an empty address means the stream's ip.
    std::string getCameraRtspUrl(const LiveStream& stream, const std::string& address) const;
    static std::string cameraRtspUrl(const GlobalSettings& settings, const LiveStream& stream,
                                     const std::string& address);
    // The value of the first "camera=" in a query.
    static std::optional<std::string> getCameraParameter(const std::string& query);

    // PTZ requests to a configured stream's camera; caller holds `mutex`.
    // Queued for the PTZ thread: they never wait for the camera.
    void ptzControl(const std::string& streamName, const std::string& parameter);
    void ptzGotoPresetNo(const std::string& streamName, int presetNo);
    void ptzGotoPresetName(const std::string& streamName, const std::string& presetName);

    // Operations of the web API and the notification handlers. The web API
    // operations give a JSON text or empty data, or fail with the reason;
    // they never throw.
    Result<std::string> playlistSwitch(const std::string& id);
    Result<std::string> playlistQueuePush(const std::string& id);
    Result<std::string> playlistQueueClear();
    Result<std::string> playlistQueueList();
    Result<std::string> playlistQueuePlayNext();
    // A one-time switcher alias (300 s) and how to play the output through it.
    Result<std::string> getOutputInfo();
    // A one-time audio-push alias (300 s) and how to push audio through it.
    Result<std::string> getAudioPushInfo();
    // Media server notifications. Absent video: empty profile, zero sizes;
    // absent audio: zero rate and count.
    void onInStreamStart(const std::string& name, unsigned width, unsigned height, const std::string& profile,
                         int sampleRate, int channelCount);
    void onInStreamStop(const std::string& name);
    // A playlist item became active (server-side playlist name, item index).
    void onStreamSwitch(const std::string& serverName, int index);

private:
    // Tracker glue. startTracker and stopTracker: caller holds `mutex`. A
    // tracker they replace or stop is only retired: its reader is joined by
    // releaseRetiredTrackers, which the caller calls once it has let go of
    // `mutex`.
    void startTracker(const std::string& trackerName);
    void stopTracker();
    void releaseRetiredTrackers();
    // On the tracker's frame thread: takes only `trackerEventsMutex`, since
    // stopTracker joins that thread while holding `mutex`.
    void pushTrackerEvent(const std::string& trackerName, int cameraIndex);
    // The worker's tracker-event step, at the end of every cycle.
    void trackerChangeCameraCallback();
    // onStreamSwitch's decision; the caller holds `mutex`.
    void streamSwitched(const std::string& serverName, int index);
    // Logs "output0 - <what>" as an error and fails with it.
    Failure failed(const std::string& what) const;
    Result<std::string> aliasInfo(bool audioPush);

private:
    friend struct OutputTestAccess;

    // The address camera discovery found for an mDNS name; "" when none.
    std::string lookupAddress(const std::string& mdnsName) const;

    // The playlist table; the caller holds `mutex`.
    // Moves the waiting playlists file into the table as new versions.
    void updatePlaylists();
    // Drops ids the last moved-in file lacks and all but the newest version
    // of the others; nothing without a newer file.
    void removeUnusedPlaylists();
    // The version the media server knows by this name; null when none. Valid
    // until the table next changes.
    const Playlist* findPlaylist(const std::string& serverName) const;

    // Removes a stream from the media server; a failure is logged only.
    void removeStream(const std::string& streamName);

    // The worker: one cycle waits at most 5 s for a change, takes the waiting
    // values and, with settings, streams and a running media server,
    // reconciles the media server.
    void workerLoop();
    // The wake condition; the caller holds `mutex`.
    bool hasPendingWork();
    // What a change made stale on the media server, removed by the worker
    // once it has released `mutex`.
    struct Teardown {
        bool switcher = false;
        std::vector<std::string> streams;
    };
    // Waiting values become current; notes in `teardown` what a change made
    // stale. The caller holds `mutex`.
    void applyPendingChanges(Teardown& teardown);
    void removeStale(const Teardown& teardown);
    // A reconciliation pass; any failure clears the media server. True when
    // the pass went through.
    bool syncMediaServer(bool masterChanged, bool secondaryChanged);
    void addStreams();
    // Whether "output0" already existed; creates it when not.
    bool switcherStart();
    void switcherStop();
    void sendMasterAudio();
    void sendSecondaryAudio();
    void switchDefaultPlaylist();
    void registerTokenAliases();
    void clearMediaServer();
    bool isMediaServerRunning() const;
    // Web clients' view of the switcher: drops the cached switcher events;
    // announce also sends (and caches) the given one.
    void withdrawSwitcherEvents();
    void announceSwitcher(const std::string& type);

    // Fixed at construction, read without a lock.
    const MediaServerSettings server;
    const std::shared_ptr<EventSink> events;
    const AddressLookup lookup;

    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<std::string> pendingToken;
    std::shared_ptr<std::string> token;
    std::shared_ptr<std::string> pendingCloudToken;
    std::shared_ptr<std::string> cloudToken;
    std::shared_ptr<GlobalSettings> pendingSettings;
    std::shared_ptr<GlobalSettings> settings;
    std::shared_ptr<MasterAudio> pendingMasterAudio;
    std::shared_ptr<MasterAudio> masterAudio;
    std::shared_ptr<SecondaryAudio> pendingSecondaryAudio;
    std::shared_ptr<SecondaryAudio> secondaryAudio;
    std::shared_ptr<std::map<std::string, LiveStream>> pendingStreams;
    std::shared_ptr<std::map<std::string, Playlist>> pendingPlaylists;
    std::shared_ptr<std::map<std::string, Playlist>> prunePlaylists;
    std::shared_ptr<std::map<std::string, TrackerConfiguration>> pendingTrackers;
    std::shared_ptr<std::map<std::string, LiveStream>> streams;
    std::shared_ptr<std::map<std::string, TrackerConfiguration>> trackers;
    std::shared_ptr<std::string> pendingDefaultPlaylistId;
    std::shared_ptr<std::string> defaultPlaylistId;
    // For each playlist id, the versions sent or sendable to the media
    // server, oldest first.
    std::map<std::string, std::vector<Playlist>> playlists;
    std::string name = "output0";
    std::shared_ptr<std::thread> thread;
    bool stop = false;
    int64_t lastSyncMs = 0;
    std::shared_ptr<MsCommunicator> communicator;
    std::shared_ptr<TrackerController> tracker;
    std::vector<std::shared_ptr<TrackerController>> retiredTrackers;
    std::deque<std::pair<std::string, int>> trackerEvents;
    std::mutex trackerEventsMutex;
    // Made at the first PTZ request.
    std::shared_ptr<PtzQueue> ptzQueue;
    // Set by Start, cleared by the clear of Stop: the media server is
    // cleared only for an output that ran.
    bool started = false;
};
