#pragma once

#include <string>

// The body of the media server's API answers: {"status": N, "message": M},
// the message a string, or a JSON value as written when `messageIsJson`.
inline std::string apiEnvelope(int status, const std::string& message, bool messageIsJson = false) {
    return "{\"status\": " + std::to_string(status) + ", \"message\": " +
           (messageIsJson ? message : "\"" + message + "\"") + "}\n";
}
