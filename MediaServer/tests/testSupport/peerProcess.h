#pragma once

#include "testSupport/childProcess.h"
#include "testSupport/testEventLoop.h"

#include <chrono>
#include <string>
#include <vector>

// Runs a peer program (curl, ffprobe, a Python client) to its end while the
// test's loop serves it from the same thread. A peer still running at the
// limit is killed; the limit guards against hangs and is not a timing check.
ProcessResult runPeerProcess(TestEventLoop& loop, const std::vector<std::string>& argv,
                             std::chrono::milliseconds limit = std::chrono::seconds(60));

// Debian's interpreter, which has the websockets and GStreamer modules.
inline const char* systemPython() {
    return "/usr/bin/python3";
}
