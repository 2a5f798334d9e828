#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

// Turns at the cameras the proxy talks to: at most `perCamera` requests
// hold a connection to one camera at once, each camera counted on its own,
// so that a camera that takes no connection, or never answers, holds only
// its own turns. A turn is taken before the connection is made and given
// back once its answer is sent.
class CameraSlots {
public:
    explicit CameraSlots(int perCamera) : perCamera(perCamera) {}
    CameraSlots(const CameraSlots&) = delete;
    CameraSlots& operator=(const CameraSlots&) = delete;

    // A turn at `camera`; false when none came free by `deadline`, or once
    // `stop` is set (looked at in short steps).
    bool take(const std::string& camera, std::chrono::steady_clock::time_point deadline,
              const std::atomic<bool>& stop);
    // Gives back a turn that take gave.
    void give(const std::string& camera);

private:
    const int perCamera;
    std::mutex mutex;
    std::condition_variable freed;
    // Turns held, by camera; a camera leaves with its last turn.
    std::map<std::string, int> held;
};
