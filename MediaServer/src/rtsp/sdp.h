#pragma once

// Session description and RTSP session state. (Placeholder: the SDP model replaces this.)
class RtspSessionInfo {
public:
    RtspSessionInfo() = default;
};
