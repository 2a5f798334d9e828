#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The calling thread's fsync, fdatasync and rename calls while an object of
// this class lives, in order: the test program defines these functions and
// hands every call on to the C library. A test may also make the next flush
// of a file or of a folder, or a rename, fail.
class FileSyncCalls {
public:
    struct Call {
        std::string function; // "fsync", "fdatasync" or "rename"
        // A flush: the path its descriptor names. A rename: "from" and "to".
        std::string path;
        std::string to;
        bool folder = false; // a flush of a folder
        int64_t size = -1;   // a flush of a file: its size then
    };

    FileSyncCalls();
    ~FileSyncCalls();
    FileSyncCalls(const FileSyncCalls&) = delete;
    FileSyncCalls& operator=(const FileSyncCalls&) = delete;

    std::vector<Call> calls() const { return recorded; }
    // The next flush of a file (of a folder) fails with `error`; recorded
    // all the same.
    void failNextFileFlush(int error) { fileError = error; }
    void failNextFolderFlush(int error) { folderError = error; }
    // The next rename from a path that starts with `prefix` fails with
    // `error`; recorded all the same.
    void failNextRenameFrom(const std::string& prefix, int error) {
        renamePrefix = prefix;
        renameError = error;
    }

    // For the interposed functions: the flush's errno to fail with, 0 to
    // hand it on.
    int recordFlush(const char* function, int fd);
    // As recordFlush.
    int recordRename(const char* from, const char* to);

private:
    std::vector<Call> recorded;
    int fileError = 0;
    int folderError = 0;
    std::string renamePrefix;
    int renameError = 0;
};

// While an object lives, every thread's flushes of a file or a folder whose
// path starts with `prefix` (made canonical) take `delay` longer than they
// would: a slow card under that folder.
class SlowFlushes {
public:
    SlowFlushes(const std::string& prefix, std::chrono::milliseconds delay);
    ~SlowFlushes();
    SlowFlushes(const SlowFlushes&) = delete;
    SlowFlushes& operator=(const SlowFlushes&) = delete;

    // The flushes slowed so far, and those under way.
    int slowed() const;
    int underWay() const;
};
