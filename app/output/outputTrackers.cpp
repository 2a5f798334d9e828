// The motion tracker's part in the output: which tracker runs, and how its
// camera changes become automation switches and PTZ moves.
#include "output/output.h"

#include "output/msCommunicator.h"
#include "runtime/logger.h"

#include <stdexcept>

void Output::startTracker(const std::string& trackerName) {
    if (!trackers)
        return;
    if (tracker && tracker->getName() == trackerName)
        return;
    const auto found = trackers->find(trackerName);
    if (found == trackers->end()) {
        Logger::log(name + " - start tracker error: tracker \"" + trackerName + "\" not found", Logger::Warning);
        return;
    }
    Logger::log(name + " - start tracker \"" + trackerName + "\"", Logger::Debug);
    const TrackerConfiguration& configuration = found->second;
    auto next = std::make_shared<TrackerController>(
        trackerName, configuration.camera_view_number, configuration.width, configuration.height,
        configuration.fps, configuration.motion_history_frames, configuration.include_zone,
        configuration.camera_list,
        [this](const std::string& reporter, int cameraIndex) { pushTrackerEvent(reporter, cameraIndex); });
    // The previous tracker is retired, not released: releasing joins its
    // frame thread, which may take seconds, and happens without `mutex`.
    // Events it queued are dropped by name later.
    if (tracker)
        retiredTrackers.push_back(std::move(tracker));
    tracker = std::move(next);
}

void Output::stopTracker() {
    if (!tracker)
        return;
    Logger::log(name + " - stop tracker", Logger::Debug);
    retiredTrackers.push_back(std::move(tracker));
    tracker.reset();
    std::lock_guard lock(trackerEventsMutex);
    trackerEvents.clear();
}

void Output::releaseRetiredTrackers() {
    std::vector<std::shared_ptr<TrackerController>> retired;
    {
        std::lock_guard lock(mutex);
        retired.swap(retiredTrackers);
    }
    // Each release stops a frame thread, which never waits for `mutex`.
    retired.clear();
}

void Output::pushTrackerEvent(const std::string& trackerName, int cameraIndex) {
    {
        std::lock_guard lock(trackerEventsMutex);
        trackerEvents.emplace_back(trackerName, cameraIndex);
    }
    cv.notify_all();
}

void Output::trackerChangeCameraCallback() {
    // Decided under the mutex on copies; the switch and the PTZ move go out
    // after it is released.
    std::string automationName;
    std::optional<PlaylistItem> item;
    {
        std::lock_guard lock(mutex);
        const std::string running = tracker ? tracker->getName() : std::string();
        std::pair<std::string, int> event;
        bool found = false;
        {
            std::lock_guard eventsLock(trackerEventsMutex);
            // Only the latest change of the running tracker counts; changes of a
            // tracker it replaced are stale. The queue is emptied in every case:
            // events left in it would keep waking the worker.
            for (auto it = trackerEvents.rbegin(); tracker && it != trackerEvents.rend() && !found; ++it)
                if (it->first == running) {
                    event = *it;
                    found = true;
                }
            trackerEvents.clear();
        }
        if (!found || !trackers || trackers->empty())
            return;
        const std::string prefix = name + " - trackerChangeCameraCallback - ";
        const auto configuration = trackers->find(event.first);
        if (configuration == trackers->end()) {
            Logger::log(prefix + "\"" + event.first + "\" not found", Logger::Warning);
            return;
        }
        // The index refers to the list the tracker was started with; the file
        // may have changed since.
        const auto& cameras = configuration->second.camera_list;
        if (event.second < 0 || static_cast<std::size_t>(event.second) >= cameras.size()) {
            Logger::log(prefix + "camera " + std::to_string(event.second) + " of \"" + event.first + "\" not found",
                        Logger::Warning);
            return;
        }
        const TrackerController::CameraViewConfiguration& camera = cameras[static_cast<std::size_t>(event.second)];
        if (camera.playlist_name.empty()) {
            Logger::log(prefix + "playlist name not specified", Logger::Warning);
            return;
        }
        const auto playlist = playlists.find(camera.playlist_name);
        if (playlist == playlists.end() || playlist->second.empty()) {
            Logger::log(prefix + "playlist \"" + camera.playlist_name + "\" not found", Logger::Warning);
            return;
        }
        const std::vector<PlaylistItem>& items = playlist->second.back().getItems();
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
        if (!camera.ptz_preset_pos_name.empty())
            ptzGotoPresetName(videoName, camera.ptz_preset_pos_name);
        else if (camera.ptz_preset_pos_no != 0)
            ptzGotoPresetNo(videoName, camera.ptz_preset_pos_no);
    }
    try {
        communicator->automationSwitchStream(automationName, *item);
    } catch (const std::runtime_error& error) {
        Logger::log(name + " - trackerChangeCameraCallback - " + error.what(), Logger::Warning);
    }
}
