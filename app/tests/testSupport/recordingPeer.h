#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A loopback HTTP peer that records each request as it arrived and answers
// with the status and body the test chose (status 0: never answers, holds
// the connection until the client gives up).
class RecordingPeer {
public:
    struct Request {
        std::string head; // request line and headers
        std::string body;
    };

    RecordingPeer();
    ~RecordingPeer();
    RecordingPeer(const RecordingPeer&) = delete;
    RecordingPeer& operator=(const RecordingPeer&) = delete;

    int apiPort() const { return port; }
    void answer(int status, const std::string& body) {
        std::lock_guard lock(mutex);
        replyStatus = status;
        replyBody = body;
    }
    std::vector<Request> all() {
        std::lock_guard lock(mutex);
        return requests;
    }
    Request last() {
        std::lock_guard lock(mutex);
        return requests.empty() ? Request{} : requests.back();
    }

private:
    void serve();

    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::mutex mutex;
    int replyStatus = 200;
    std::string replyBody;
    std::vector<Request> requests;
};
