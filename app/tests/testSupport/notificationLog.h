#pragma once

#include "testSupport/childProcess.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The media server's notifications as the application's notification server
// would get them: the project's WebSocket test server with the
// "notifications" sub-protocol (MediaServer/tests/tools/wsTestServer.py),
// read as it prints each text frame.
class NotificationLog {
public:
    struct Notification {
        std::string type;
        std::string data; // the "data" object as compact JSON
    };

    bool start();
    // For the media server's "notification_url".
    std::string url() const;

    // Every notification so far, in arrival order.
    std::vector<Notification> all();
    // Waits until a notification after the first `from` ones matches; the
    // index of the first match, or -1 at the limit.
    int waitFor(const std::function<bool(const Notification&)>& match, std::size_t from,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    ChildProcess process;
    int port = 0;
};

// A string member of a JSON object text; "" when absent or not a string.
std::string stringMember(const std::string& objectText, const std::string& key);
