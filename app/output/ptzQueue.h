#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// PTZ preset requests to the cameras, each camera's sent by a thread of its
// own, so that a camera that does not answer delays no switch, no lock
// holder and no other camera's move. Per camera only the newest request
// waits: a camera that is still busy with an older move is sent just the
// latest position. A camera's thread ends when it has nothing left to send,
// so threads are bounded by the cameras being moved at the same time.
class PtzQueue {
public:
    struct Request {
        std::string camera;     // the stream name: one waiting request per camera
        std::string url;        // with the credentials in its user-info
        std::string displayUrl; // without them, for the log
    };
    // Sends one request; returns the HTTP status (above 299: failed). Called
    // on several threads at once, for different cameras.
    using Sender = std::function<int(const Request&)>;

    // The default sender is a GET with a 5 s time-out, ended early when the
    // queue is destroyed.
    PtzQueue();
    explicit PtzQueue(Sender sender);
    // Drops what waits, ends the default sender's requests in flight (also a
    // camera's name being looked up) and joins the threads: they end
    // together, within a second (another sender's within its time-out).
    ~PtzQueue();
    PtzQueue(const PtzQueue&) = delete;
    PtzQueue& operator=(const PtzQueue&) = delete;

    // Never waits for the network; replaces a waiting request of the camera.
    void push(Request request);
    // Requests waiting, not counting those being sent.
    std::size_t waiting();
    // Waits until nothing waits and nothing is being sent; false when that
    // did not happen within `limit`.
    bool waitUntilIdle(std::chrono::milliseconds limit);

private:
    // One camera's requests.
    struct Lane {
        std::optional<Request> next;
        bool sending = false;
        // Its thread is in runLane; once false, the thread only returns.
        bool running = false;
        std::thread thread;
    };

    void runLane(const std::string& camera);
    bool idle() const;

    Sender sender;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Lane> lanes;
    bool stopping = false;
    // Read by the default sender's transfers.
    std::atomic<bool> abandoned{false};
};
