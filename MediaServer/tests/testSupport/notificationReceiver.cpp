/*
 * Answers questions about received notifications by parsing the peer's whole output again on each
 * call, so no list has to be kept in step. Waiting alternates between counting and running the
 * test's loop through the peer.
 */
#include "testSupport/notificationReceiver.h"

std::vector<NotificationReceiver::Notification> NotificationReceiver::all() {
    return parseNotificationFrames(peer.output());
}

std::vector<NotificationReceiver::Notification> NotificationReceiver::ofType(const std::string& type) {
    std::vector<Notification> result;
    for (auto& notification : all()) {
        if (notification.type == type)
            result.push_back(notification);
    }
    return result;
}

bool NotificationReceiver::waitFor(const std::string& type, size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Counted before the deadline is checked, so even a limit of zero looks once.
        if (ofType(type).size() >= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        peer.waitFor("\x01", 0, std::chrono::milliseconds(20));
    }
}
