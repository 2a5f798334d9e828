#pragma once

#include <string>

// How the media server reaches an RTSP source.
struct StreamProtocolOptions {
    // "http": RTSP tunnelled in HTTP, "ws": RTSP in a WebSocket, anything
    // else: plain TCP.
    std::string protocol = "rtsp";
    // When not empty the transport connects here instead of the URL's host.
    std::string proxyAddress;
    int proxyPort = 80;
    // The media to set up: "av", "video" or "audio".
    std::string channel = "av";
};
