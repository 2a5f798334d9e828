#pragma once

#include <string>
#include <utility>

// The outcome of an operation on the streams: status is an HTTP status code
// (200 means done) and message the text that goes with it. The control API
// replies with both as they are.
struct StreamResult {
    StreamResult(int status, std::string message) : status(status), message(std::move(message)) {}

    int status;
    std::string message;
};
