#pragma once

#include "testSupport/childProcess.h"
#include "testSupport/notificationFrames.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The notifications a media server sends to the application, received by the
// media server tests' WebSocket peer (tools/wsTestServer.py with the
// "notifications" sub-protocol) in a process of its own, so no loop of the
// test needs to run for it.
class MsNotifications {
public:
    using Notification = ReceivedNotification;

    bool start();
    // The URL for the media server's "notification_url".
    std::string url() const;

    // Every notification received so far, in arrival order.
    std::vector<Notification> all();
    // Every notification of the type received so far, in arrival order.
    std::vector<Notification> ofType(const std::string& type);
    // Those whose data has "stream_name" equal to the name.
    std::vector<Notification> ofStream(const std::string& type, const std::string& streamName);
    // Waits until a notification after the first `from` ones matches; the
    // index of the first match, or -1 at the limit.
    int waitFor(const std::function<bool(const Notification&)>& match, std::size_t from,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    ChildProcess peer;
    int port = 0;
};
