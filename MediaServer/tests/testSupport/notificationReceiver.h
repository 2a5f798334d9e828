#pragma once

#include "testSupport/notificationFrames.h"
#include "testSupport/pythonPeer.h"
#include "testSupport/testEventLoop.h"

#include <chrono>
#include <string>
#include <vector>

// The main application's end of the notifications: a Python websockets
// server (tools/wsTestServer.py) with the "notifications" sub-protocol.
class NotificationReceiver {
public:
    using Notification = ReceivedNotification;

    explicit NotificationReceiver(TestEventLoop& loop) : peer(loop) {}

    bool start() { return peer.start("wsTestServer.py", {"--subprotocol", "notifications"}); }
    // The URL for "notification_url" or a WsNotificationManager.
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(peer.port()) + "/ms_notification.cgi"; }
    int port() const { return peer.port(); }

    // All notifications so far, in arrival order.
    std::vector<Notification> all();
    std::vector<Notification> ofType(const std::string& type);
    // Runs the loop until `count` notifications of the type have arrived.
    bool waitFor(const std::string& type, size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(20));

    void stop() { peer.stop(); }
    PythonPeer& process() { return peer; }

private:
    PythonPeer peer;
};
