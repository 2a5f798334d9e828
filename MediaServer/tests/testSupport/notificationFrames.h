#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

// A notification as the tests' WebSocket peer (tools/wsTestServer.py with the
// "notifications" sub-protocol) printed it: one "TEXT <frame as a JSON
// string>" line per text frame. A frame that is not the envelope
// {"type", "time", "data"} with an object as data has the type "INVALID" and
// the frame's text as data.
struct ReceivedNotification {
    std::string type;
    int64_t time = 0;
    std::string data;    // the "data" object re-written as compact JSON, keys in order
    std::string rawData; // the "data" object exactly as it was sent
};

// A line of the peer's output with one notification: the type, time and
// data object as groups 1 to 3.
const std::regex& notificationFrameLine();

// Every notification in the peer's output, in arrival order.
std::vector<ReceivedNotification> parseNotificationFrames(const std::string& peerOutput);

// A member of a JSON object as compact JSON text ("" when absent or the
// text is not an object).
std::string jsonMember(const std::string& objectText, const std::string& key);
