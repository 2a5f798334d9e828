#pragma once

#include "output/output.h"
#include "output/ptzQueue.h"

#include <chrono>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Reads and sets the slots of an `Output` that only its own worker touches,
// so tests of the setters and of the camera requests need no worker.
struct OutputTestAccess {
    template <typename Slot>
    static Slot read(Output& output, Slot Output::*slot) {
        std::lock_guard lock(output.mutex);
        return output.*slot;
    }

    static auto pendingToken(Output& o) { return read(o, &Output::pendingToken); }
    static auto pendingCloudToken(Output& o) { return read(o, &Output::pendingCloudToken); }
    static auto pendingSettings(Output& o) { return read(o, &Output::pendingSettings); }
    static auto pendingMasterAudio(Output& o) { return read(o, &Output::pendingMasterAudio); }
    static auto pendingSecondaryAudio(Output& o) { return read(o, &Output::pendingSecondaryAudio); }
    static auto pendingStreams(Output& o) { return read(o, &Output::pendingStreams); }
    static auto pendingPlaylists(Output& o) { return read(o, &Output::pendingPlaylists); }
    static auto pendingTrackers(Output& o) { return read(o, &Output::pendingTrackers); }
    static auto pendingDefaultPlaylistId(Output& o) { return read(o, &Output::pendingDefaultPlaylistId); }

    // As the worker does: the pending settings and streams become current.
    static void takePendingSettingsAndStreams(Output& output) {
        std::lock_guard lock(output.mutex);
        if (output.pendingSettings)
            output.settings = std::move(output.pendingSettings);
        if (output.pendingStreams)
            output.streams = std::move(output.pendingStreams);
    }

    // The playlist table as (id, server-side names oldest first).
    static std::map<std::string, std::vector<std::string>> playlistTable(Output& output) {
        std::lock_guard lock(output.mutex);
        std::map<std::string, std::vector<std::string>> table;
        for (const auto& [id, versions] : output.playlists)
            for (const Playlist& version : versions)
                table[id].push_back(version.getName());
        return table;
    }
    static void updatePlaylists(Output& output) {
        std::lock_guard lock(output.mutex);
        output.updatePlaylists();
    }
    static void removeUnusedPlaylists(Output& output) {
        std::lock_guard lock(output.mutex);
        output.removeUnusedPlaylists();
    }
    // The server-side name of the version found for `serverName`; "" when none.
    static std::string findPlaylist(Output& output, const std::string& serverName) {
        std::lock_guard lock(output.mutex);
        const Playlist* found = output.findPlaylist(serverName);
        return found ? found->getName() : std::string();
    }

    // The PTZ operations run with the output's mutex held.
    template <typename Call>
    static void locked(Output& output, Call call) {
        std::lock_guard lock(output.mutex);
        call();
    }
    // Waits until the PTZ thread has sent every queued request; true at once
    // when none was ever queued.
    static bool ptzIdle(Output& output, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::shared_ptr<PtzQueue> queue;
        {
            std::lock_guard lock(output.mutex);
            queue = output.ptzQueue;
        }
        return !queue || queue->waitUntilIdle(limit);
    }

    // The playlist table: server-side names of the versions of an id, oldest
    // first, and the newest version.
    static std::vector<std::string> playlistNames(Output& output, const std::string& id) {
        std::lock_guard lock(output.mutex);
        std::vector<std::string> names;
        const auto found = output.playlists.find(id);
        if (found != output.playlists.end())
            for (const Playlist& version : found->second)
                names.push_back(version.getName());
        return names;
    }
    static Playlist newestVersion(Output& output, const std::string& id) {
        std::lock_guard lock(output.mutex);
        const auto found = output.playlists.find(id);
        return found == output.playlists.end() || found->second.empty() ? Playlist("", "") : found->second.back();
    }

    // The tracker glue, as the worker and a tracker's frame thread call it.
    static void takePendingTrackers(Output& output) {
        std::lock_guard lock(output.mutex);
        if (output.pendingTrackers)
            output.trackers = std::move(output.pendingTrackers);
    }
    // The running tracker's name; "" when none runs.
    static std::string runningTracker(Output& output) {
        std::lock_guard lock(output.mutex);
        return output.tracker ? output.tracker->getName() : std::string();
    }
    static void pushTrackerEvent(Output& output, const std::string& trackerName, int cameraIndex) {
        output.pushTrackerEvent(trackerName, cameraIndex);
    }
    static void trackerStep(Output& output) { output.trackerChangeCameraCallback(); }
    // As the notification handlers stop it: under the output's mutex.
    static void stopTracker(Output& output) {
        {
            std::lock_guard lock(output.mutex);
            output.stopTracker();
        }
        output.releaseRetiredTrackers();
    }
    static std::size_t queuedTrackerEvents(Output& output) {
        std::lock_guard lock(output.trackerEventsMutex);
        return output.trackerEvents.size();
    }
};
