#pragma once

#include "serverContext.h"

#include <string>

// Sets the server's recordings prefix for the object's life, then puts the
// one before back.
class RecordingsPrefixGuard {
public:
    explicit RecordingsPrefixGuard(const std::string& prefix)
        : saved(ServerContext::instance().config.recordings_prefix) {
        ServerContext::instance().config.recordings_prefix = prefix;
    }
    ~RecordingsPrefixGuard() { ServerContext::instance().config.recordings_prefix = saved; }
    RecordingsPrefixGuard(const RecordingsPrefixGuard&) = delete;
    RecordingsPrefixGuard& operator=(const RecordingsPrefixGuard&) = delete;

private:
    std::string saved;
};
