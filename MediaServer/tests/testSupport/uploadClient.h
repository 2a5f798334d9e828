#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// A client that sends its whole request before it reads a byte of the answer,
// as simple upload tools do, on a blocking socket whose every call has a
// limit (run it on a thread of its own). The body goes in pieces; pieces == 0
// sends until the server cuts the connection off, and a pause between pieces
// makes it trickle.
struct Upload {
    std::string head;
    std::string piece;
    size_t pieces = 0;
    std::string tail;
    std::chrono::milliseconds pause{0};
};

struct UploadOutcome {
    bool connected = false;
    bool sentAll = false;
    size_t sent = 0; // bytes the server took, head included
    std::chrono::steady_clock::duration cutAfter{}; // connect to the first refused send
    std::string answer; // what arrived after the sending, to the end
};

UploadOutcome runUpload(int port, const Upload& upload);
