#pragma once

#include <string>

// One RTSP interleaved frame. (Placeholder: the full parser replaces this.)
class InterleavedMessage {
public:
    InterleavedMessage() = default;
    explicit InterleavedMessage(std::string bytes) : data(std::move(bytes)) {}

    std::string data;
};
