#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// PTZ preset requests to the cameras, sent by one thread of their own so
// that a camera that does not answer delays no switch and no lock holder.
// Per camera only the newest request waits: a camera that is still busy
// with an older move is sent just the latest position.
class PtzQueue {
public:
    struct Request {
        std::string camera;     // the stream name: one waiting request per camera
        std::string url;        // with the credentials in its user-info
        std::string displayUrl; // without them, for the log
    };
    // Sends one request; returns the HTTP status (above 299: failed).
    using Sender = std::function<int(const Request&)>;

    // The default sender is a GET with a 5 s time-out.
    PtzQueue();
    explicit PtzQueue(Sender sender);
    // Drops what waits and joins the thread (at most one request's time-out).
    ~PtzQueue();
    PtzQueue(const PtzQueue&) = delete;
    PtzQueue& operator=(const PtzQueue&) = delete;

    // Never blocks on the network; replaces a waiting request of the camera.
    void push(Request request);
    // Requests waiting, not counting one being sent.
    std::size_t waiting();
    // Waits until nothing waits and nothing is being sent; false when that
    // did not happen within `limit`.
    bool waitUntilIdle(std::chrono::milliseconds limit);

private:
    void run();

    Sender sender;
    std::mutex mutex;
    std::condition_variable wake;
    // Cameras in the order their waiting request first arrived.
    std::deque<std::string> order;
    std::map<std::string, Request> pending;
    bool sending = false;
    bool stopping = false;
    std::thread thread;
};
