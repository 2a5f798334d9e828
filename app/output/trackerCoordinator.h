#pragma once

#include "output/outputConfiguration.h"
#include "output/trackerStopper.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

class CameraControl;
class MsCommunicator;
class PlaylistTable;
class TrackerController;

// The motion tracker's part in the output: which tracker runs, and how its
// camera changes become automation switches and PTZ moves.
//
// Threads and locks: `mutex` guards the running tracker; `eventsMutex` the
// camera changes, which a tracker's frame thread queues taking only that
// lock. A tracker that start or stop replaces is asked to stop at once,
// under `mutex` (so that any successor, made later under it, finds it among
// the readers to wait for instead of opening a second stream beside it), and
// ended by the stopper's thread (joining its frame thread may take seconds);
// each change carries
// the run of the tracker that made it, so that a late change of an ended
// run never counts for a later run of the same name. The automation switch
// goes to the media server after `mutex` is released. Lock order: `mutex`,
// then the playlist table's, then `eventsMutex`, then the camera control's
// and the stopper's.
class TrackerCoordinator {
public:
    // `wake` has the worker run its step soon; called on a frame thread.
    TrackerCoordinator(std::string switcherName, std::shared_ptr<const MsCommunicator> communicator,
                       const PlaylistTable& playlists, CameraControl& cameras, std::function<void()> wake);
    // Stops the running tracker.
    ~TrackerCoordinator();
    TrackerCoordinator(const TrackerCoordinator&) = delete;
    TrackerCoordinator& operator=(const TrackerCoordinator&) = delete;

    // Runs the configured tracker of that name in place of the running one;
    // nothing when it runs already or is not configured. With `forSwitcher`
    // (the media server's report of an item of that switcher, see
    // PlaylistTable::onItemSwitch), nothing either when a later switcher was
    // made meanwhile: the report is late.
    void start(const OutputConfiguration& configuration, const std::string& trackerName,
               std::optional<uint64_t> forSwitcher = std::nullopt);
    // Likewise: a late report stops nothing.
    void stop(std::optional<uint64_t> forSwitcher = std::nullopt);
    // A new switcher (PlaylistTable::onSwitcherCreated's count) plays nothing
    // of the one it replaces: the tracker stops, and reports of earlier
    // switchers start and stop nothing from now on.
    void onSwitcherCreated(uint64_t switcher);
    // Tests: runs `hook` in stop, after `mutex` was released, before the
    // stopped tracker goes to the stopper; none ends it.
    void onStopReleasedForTest(std::function<void()> hook);
    // The running tracker's name; "" when none runs.
    std::string running() const;

    // A camera change of the tracker of that name as it runs now.
    void push(const std::string& trackerName, int cameraIndex);
    std::size_t queuedEvents() const;
    // The worker's step: the latest camera change of the running tracker
    // becomes an automation switch to the first item of the camera's
    // playlist, and a PTZ move to the camera's preset.
    void step(const OutputConfiguration& configuration);

private:
    const std::string switcherName;
    const std::shared_ptr<const MsCommunicator> communicator;
    const PlaylistTable& playlists;
    CameraControl& cameras;
    const std::function<void()> wake;

    struct Event {
        std::string trackerName;
        uint64_t run = 0;
        int cameraIndex = 0;
    };
    // The running tracker, asked to stop, with its queued changes dropped;
    // the caller holds `mutex` and hands it to the stopper.
    std::shared_ptr<TrackerController> takeTracker();
    // On the tracker's frame thread: only `eventsMutex`.
    void report(const std::string& trackerName, uint64_t run, int cameraIndex);

    mutable std::mutex mutex;
    std::shared_ptr<TrackerController> tracker;
    // The running tracker's run; every start makes a new one.
    uint64_t run = 0;
    // The switcher made last, as counted by the playlist table.
    uint64_t switcher = 0;
    std::function<void()> stopHook;
    mutable std::mutex eventsMutex;
    std::deque<Event> events;
    // Last: destroyed first, ending the trackers that report into this object.
    TrackerStopper stopper;
};
