#pragma once

#include "output/outputConfiguration.h"
#include "output/trackerStopper.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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
// lock. A tracker that start or stop replaces is asked to stop at once (by
// start before its successor is made, so that the successor's frame reader
// waits for it) and ended by the stopper's thread (joining its frame thread
// may take seconds); each change carries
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
    // nothing when it runs already or is not configured.
    void start(const OutputConfiguration& configuration, const std::string& trackerName);
    void stop();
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
    // On the tracker's frame thread: only `eventsMutex`.
    void report(const std::string& trackerName, uint64_t run, int cameraIndex);

    mutable std::mutex mutex;
    std::shared_ptr<TrackerController> tracker;
    // The running tracker's run; every start makes a new one.
    uint64_t run = 0;
    mutable std::mutex eventsMutex;
    std::deque<Event> events;
    // Last: destroyed first, ending the trackers that report into this object.
    TrackerStopper stopper;
};
