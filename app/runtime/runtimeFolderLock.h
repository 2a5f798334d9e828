#pragma once

#include "runtime/result.h"

#include <string>

// One kestrova per runtime folder: the folder holds the media server's pid
// and configuration files, so a second instance on it would stop or take
// over the first one's media server. The lock is an flock on the folder,
// held until the process ends (the kernel drops it even after a kill -9).
class RuntimeFolderLock {
public:
    RuntimeFolderLock() = default;
    ~RuntimeFolderLock();
    RuntimeFolderLock(const RuntimeFolderLock&) = delete;
    RuntimeFolderLock& operator=(const RuntimeFolderLock&) = delete;

    // Fails when the folder cannot be opened or another process holds its
    // lock; never waits.
    Result<void> acquire(const std::string& folder);

private:
    int fd = -1;
};
