#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class TrackerController;

// Ends replaced and stopped trackers on a thread of its own: joining a
// tracker's frame thread takes up to its stop time-out while the camera
// stalls, which the caller (the media server's notification thread) must not
// wait for. Each tracker is asked to stop when handed over, so that their
// time-outs run together; the destructor ends what is left and joins the
// thread, bounded by one stop time-out.
class TrackerStopper {
public:
    TrackerStopper();
    ~TrackerStopper();
    TrackerStopper(const TrackerStopper&) = delete;
    TrackerStopper& operator=(const TrackerStopper&) = delete;

    // Never waits for the tracker; nothing for a null one.
    void stop(std::shared_ptr<TrackerController> tracker);

private:
    void run();

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<TrackerController>> waiting;
    bool stopping = false;
    // Last: started when the rest is ready.
    std::thread thread;
};
