#pragma once

#include "testSupport/pythonPeer.h"
#include "testSupport/testEventLoop.h"

#include <chrono>
#include <string>
#include <vector>

// The main application's end of the notifications: a Python websockets
// server (tools/wsTestServer.py) with the "notifications" sub-protocol.
// Every text frame it received is taken apart into its envelope; a frame
// that is not the JSON envelope {"type", "time", "data"} with an object as
// data shows up with the type "INVALID" and the raw text as data.
class NotificationReceiver {
public:
    struct Notification {
        std::string type;
        int64_t time = 0;
        std::string data;    // the "data" object re-written as compact JSON, keys in order
        std::string rawData; // the "data" object exactly as it was sent
    };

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

// A member of a JSON object as compact JSON text ("" when absent or the
// text is not an object).
std::string jsonMember(const std::string& objectText, const std::string& key);
