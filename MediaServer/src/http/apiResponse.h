#pragma once

#include "streams/streamResult.h"

#include <string>
#include <utility>

// The reply of one control API request. status is both the HTTP status code
// and the "status" of the JSON envelope; 200 means success. A message that is
// already a JSON value goes into the envelope unchanged, any other message
// as an escaped JSON string.
struct ApiResponse {
    ApiResponse(int status, std::string message) : status(status), message(std::move(message)) {}
    ApiResponse(int status, std::string message, bool messageIsJson)
        : status(status), message(std::move(message)), messageIsJson(messageIsJson) {}
    // The reply to a stream operation is its result as it stands.
    ApiResponse(StreamResult result) : status(result.status), message(std::move(result.message)) {}

    int status;
    std::string message;
    bool messageIsJson = false;
};
