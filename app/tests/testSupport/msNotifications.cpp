/*
 * Runs a WebSocket peer as a child process and answers questions about notifications by parsing
 * everything it has printed so far. start must succeed first, since it learns the port that url()
 * needs. Each query reads the output afresh, so the test keeps no list of its own.
 */
#include "testSupport/msNotifications.h"

bool MsNotifications::start() {
    if (!peer.start({"/usr/bin/python3", std::string(KESTROVA_MS_TEST_TOOLS_DIR) + "/wsTestServer.py", "--subprotocol",
                     "notifications"}) ||
        !peer.waitForOutput("\n", std::chrono::seconds(20)))
        return false;
    const std::string& out = peer.standardOutput();
    const std::size_t at = out.find("PORT ");
    if (at == std::string::npos)
        return false;
    // "PORT 8123" gives 8123: the 5 skips "PORT " and stoi stops at the line's end.
    port = std::stoi(out.substr(at + 5));
    return port > 0;
}

std::string MsNotifications::url() const {
    return "ws://127.0.0.1:" + std::to_string(port) + "/ms_notification.cgi";
}

std::vector<MsNotifications::Notification> MsNotifications::all() {
    peer.waitForOutput("\x01", std::chrono::milliseconds(1)); // reads what has arrived
    std::vector<Notification> found = parseNotificationFrames(peer.standardOutput());
    // Invalid entries are dropped before counting, so the indexes of waitFor fit the list all()
    // returns.
    std::erase_if(found, [](const Notification& notification) { return notification.type == "INVALID"; });
    return found;
}

std::vector<MsNotifications::Notification> MsNotifications::ofType(const std::string& type) {
    std::vector<Notification> found;
    for (Notification& notification : all())
        if (notification.type == type)
            found.push_back(std::move(notification));
    return found;
}

std::vector<MsNotifications::Notification> MsNotifications::ofStream(const std::string& type,
                                                                     const std::string& streamName) {
    std::vector<Notification> found;
    // The member is compared as raw JSON text, hence the quotes around the name.
    for (Notification& notification : ofType(type))
        if (jsonMember(notification.data, "stream_name") == "\"" + streamName + "\"")
            found.push_back(std::move(notification));
    return found;
}

int MsNotifications::waitFor(const std::function<bool(const Notification&)>& match, std::size_t from,
                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto notifications = all();
        // `from` is a count and the result an index into the whole list: with `from` 3 and a match
        // on the fifth notification, it returns 4.
        for (std::size_t i = from; i < notifications.size(); ++i)
            if (match(notifications[i]))
                return static_cast<int>(i);
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        peer.waitForOutput("\x01", std::chrono::milliseconds(50));
    }
}
