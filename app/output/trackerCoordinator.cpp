// The motion tracker's part in the output: which tracker runs, and how its
// camera changes become automation switches and PTZ moves.
#include "output/trackerCoordinator.h"

#include "output/cameraControl.h"
#include "output/msCommunicator.h"
#include "output/playlistTable.h"
#include "runtime/logger.h"

TrackerCoordinator::TrackerCoordinator(std::string switcherName, std::shared_ptr<const MsCommunicator> communicator,
                                       const PlaylistTable& playlists, CameraControl& cameras,
                                       std::function<void()> wake)
    : switcherName(std::move(switcherName)), communicator(std::move(communicator)), playlists(playlists),
      cameras(cameras), wake(std::move(wake)) {}

TrackerCoordinator::~TrackerCoordinator() {
    // Its frame thread reports into this object.
    stop();
}

void TrackerCoordinator::start(const OutputConfiguration& configuration, const std::string& trackerName,
                               std::optional<uint64_t> forSwitcher) {
    if (!configuration.trackers)
        return;
    std::shared_ptr<TrackerController> replaced;
    {
        std::lock_guard lock(mutex);
        if (forSwitcher && *forSwitcher != switcher)
            return;
        if (tracker && tracker->getName() == trackerName)
            return;
        const auto found = configuration.trackers->find(trackerName);
        if (found == configuration.trackers->end()) {
            Logger::log(switcherName + " - start tracker error: tracker \"" + trackerName + "\" not found",
                        Logger::Warning);
            return;
        }
        Logger::log(switcherName + " - start tracker \"" + trackerName + "\"", Logger::Debug);
        const OutputConfiguration::TrackerConfiguration& tracked = found->second;
        const uint64_t nextRun = run + 1;
        // Asked to stop before its successor exists: the successor's frame
        // reader opens the camera only after the readers of its channel that
        // were asked to stop have ended, and must find this one among them
        // (one stuck in a stalled camera would otherwise be left beside a
        // new stream). Events it queued are dropped by their run later.
        replaced = std::move(tracker);
        if (replaced)
            replaced->requestStop();
        tracker = std::make_shared<TrackerController>(
            trackerName, tracked.camera_view_number, tracked.width, tracked.height, tracked.fps,
            tracked.motion_history_frames, tracked.include_zone, tracked.camera_list,
            [this, nextRun](const std::string& reporter, int cameraIndex) { report(reporter, nextRun, cameraIndex); });
        run = nextRun;
    }
    // Ended on the stopper's thread: its frame thread may wait for a
    // stalled camera.
    stopper.stop(std::move(replaced));
}

void TrackerCoordinator::stop(std::optional<uint64_t> forSwitcher) {
    std::shared_ptr<TrackerController> stopped;
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex);
        if (forSwitcher && *forSwitcher != switcher)
            return;
        stopped = takeTracker();
        hook = stopHook;
    }
    if (!stopped)
        return;
    if (hook)
        hook();
    stopper.stop(std::move(stopped));
}

void TrackerCoordinator::onSwitcherCreated(uint64_t created) {
    std::shared_ptr<TrackerController> stopped;
    {
        std::lock_guard lock(mutex);
        switcher = created;
        stopped = takeTracker();
    }
    stopper.stop(std::move(stopped));
}

std::shared_ptr<TrackerController> TrackerCoordinator::takeTracker() {
    if (!tracker)
        return nullptr;
    Logger::log(switcherName + " - stop tracker", Logger::Debug);
    std::shared_ptr<TrackerController> stopped = std::move(tracker);
    tracker.reset();
    // Asked to stop before the lock is released: a start that comes next
    // must find its reader among those to wait for.
    stopped->requestStop();
    // A change its frame thread still reports carries its run, which no
    // later start has: it is dropped by the next step.
    std::lock_guard eventsLock(eventsMutex);
    events.clear();
    return stopped;
}

void TrackerCoordinator::onStopReleasedForTest(std::function<void()> hook) {
    std::lock_guard lock(mutex);
    stopHook = std::move(hook);
}

std::string TrackerCoordinator::running() const {
    std::lock_guard lock(mutex);
    return tracker ? tracker->getName() : std::string();
}

void TrackerCoordinator::push(const std::string& trackerName, int cameraIndex) {
    uint64_t current = 0;
    {
        std::lock_guard lock(mutex);
        if (tracker && tracker->getName() == trackerName)
            current = run;
    }
    report(trackerName, current, cameraIndex);
}

void TrackerCoordinator::report(const std::string& trackerName, uint64_t reporterRun, int cameraIndex) {
    {
        std::lock_guard lock(eventsMutex);
        events.push_back({trackerName, reporterRun, cameraIndex});
    }
    if (wake)
        wake();
}

std::size_t TrackerCoordinator::queuedEvents() const {
    std::lock_guard lock(eventsMutex);
    return events.size();
}

void TrackerCoordinator::step(const OutputConfiguration& configuration) {
    // Decided under the mutex on copies; the switch and the PTZ move go out
    // after it is released.
    std::string automationName;
    std::optional<PlaylistItem> item;
    {
        std::lock_guard lock(mutex);
        std::pair<std::string, int> event;
        bool found = false;
        {
            std::lock_guard eventsLock(eventsMutex);
            // Only the latest change of the running tracker counts; changes of
            // an earlier run, of this name or another, are stale. The queue is
            // emptied in every case: events left in it would keep waking the
            // worker.
            for (auto it = events.rbegin(); tracker && it != events.rend() && !found; ++it)
                if (it->run == run && it->trackerName == tracker->getName()) {
                    event = {it->trackerName, it->cameraIndex};
                    found = true;
                }
            events.clear();
        }
        const auto& trackers = configuration.trackers;
        if (!found || !trackers || trackers->empty())
            return;
        const std::string prefix = switcherName + " - trackerChangeCameraCallback - ";
        const auto tracked = trackers->find(event.first);
        if (tracked == trackers->end()) {
            Logger::log(prefix + "\"" + event.first + "\" not found", Logger::Warning);
            return;
        }
        // The index refers to the list the tracker was started with; the file
        // may have changed since.
        const auto& views = tracked->second.camera_list;
        if (event.second < 0 || static_cast<std::size_t>(event.second) >= views.size()) {
            Logger::log(prefix + "camera " + std::to_string(event.second) + " of \"" + event.first + "\" not found",
                        Logger::Warning);
            return;
        }
        const TrackerController::CameraViewConfiguration& camera = views[static_cast<std::size_t>(event.second)];
        if (camera.playlist_name.empty()) {
            Logger::log(prefix + "playlist name not specified", Logger::Warning);
            return;
        }
        const std::optional<Playlist> playlist = playlists.newest(camera.playlist_name);
        if (!playlist) {
            Logger::log(prefix + "playlist \"" + camera.playlist_name + "\" not found", Logger::Warning);
            return;
        }
        const std::vector<PlaylistItem>& items = playlist->getItems();
        if (items.empty()) {
            Logger::log(prefix + "stream not found", Logger::Warning);
            return;
        }
        if (Logger::getLevel() > Logger::Debug)
            Logger::log(prefix + "switch playlist \"" + camera.playlist_name + "\"", Logger::Trace);
        automationName = event.first;
        item = items.front();
        // Only queued: the PTZ thread sends it.
        const std::string videoName = item->getVideo()->getName();
        const OutputConfiguration::Streams* streams = configuration.streams.get();
        if (!camera.ptz_preset_pos_name.empty())
            cameras.gotoPresetName(streams, videoName, camera.ptz_preset_pos_name);
        else if (camera.ptz_preset_pos_no != 0)
            cameras.gotoPresetNo(streams, videoName, camera.ptz_preset_pos_no);
    }
    if (const Result<void> switched = communicator->automationSwitchStream(automationName, *item); !switched)
        Logger::log(switcherName + " - trackerChangeCameraCallback - " + switched.error(), Logger::Warning);
}
