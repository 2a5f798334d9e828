/*
 * Takes the place of fsync, fdatasync and rename in the test program. A call first goes to the
 * calling thread's recorder, if there is one, which notes it and may choose an errno to fail with;
 * otherwise it goes on to the next definition, found with dlsym. Flushes may be delayed on the
 * way. The recorder belongs to one thread, while the slowness is shared by the whole process.
 */
#include "testSupport/fileSyncCalls.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

// The destructor clears the pointer of the thread it runs on, so a recorder must be destroyed on
// the thread that made it. One thread has one recorder at a time.
thread_local FileSyncCalls* active = nullptr;

// The slow folder of a SlowFlushes, for every thread.
struct Slowness {
    // Atomic, so that flushes can skip the mutex while nothing is slowed.
    std::atomic<bool> on{false};
    std::mutex mutex;
    std::string prefix;
    std::chrono::milliseconds delay{0};
    std::atomic<int> slowed{0};
    std::atomic<int> underWay{0};
};

// Made at first use, so a flush during static initialization finds it ready.
Slowness& slowness() {
    static Slowness instance;
    return instance;
}

std::string pathOf(int fd) {
    char path[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// The delay is copied under the mutex and slept without it, so that slowed flushes on several
// threads overlap. `underWay` covers the delay only, and `slowed` rises after it, before the real
// flush.
void slowDown(int fd) {
    Slowness& slow = slowness();
    if (!slow.on)
        return;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(slow.mutex);
        // Compared as plain text: the prefix "/a/b" also matches "/a/bc".
        if (pathOf(fd).rfind(slow.prefix, 0) == 0)
            delay = slow.delay;
    }
    if (delay.count() == 0)
        return;
    ++slow.underWay;
    std::this_thread::sleep_for(delay);
    --slow.underWay;
    ++slow.slowed;
}

// RTLD_NEXT skips this program's own definition; finding that one would make the call recurse
// without end.
template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

int flush(const char* name, int fd) {
    using Flush = int (*)(int);
    if (FileSyncCalls* calls = active) {
        // Not recorded: whatever the recorder itself calls.
        active = nullptr;
        const int error = calls->recordFlush(name, fd);
        active = calls;
        if (error != 0) {
            // Set after the recorder has finished, since its own system calls may change errno.
            errno = error;
            return -1;
        }
    }
    slowDown(fd);
    static const Flush fsyncOf = real<Flush>("fsync");
    static const Flush fdatasyncOf = real<Flush>("fdatasync");
    // The second letter tells them apart: 's' in "fsync", 'd' in "fdatasync".
    const Flush handOn = name[1] == 's' ? fsyncOf : fdatasyncOf;
    if (!handOn) {
        errno = ENOSYS;
        return -1;
    }
    return handOn(fd);
}

} // namespace

SlowFlushes::SlowFlushes(const std::string& prefix, std::chrono::milliseconds delay) {
    Slowness& slow = slowness();
    std::error_code error;
    // The paths read from /proc/self/fd have their symbolic links resolved, so the prefix must be
    // too. The weak form accepts a folder that does not exist yet; on an error the prefix is used
    // as given.
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(prefix, error);
    std::lock_guard lock(slow.mutex);
    slow.prefix = error ? prefix : canonical.string();
    slow.delay = delay;
    slow.slowed = 0;
    slow.on = true;
}

SlowFlushes::~SlowFlushes() {
    Slowness& slow = slowness();
    slow.on = false;
    std::lock_guard lock(slow.mutex);
    // A flush that saw `on` still set but takes the mutex after this finds no delay.
    slow.delay = std::chrono::milliseconds(0);
}

int SlowFlushes::slowed() const {
    return slowness().slowed;
}

int SlowFlushes::underWay() const {
    return slowness().underWay;
}

FileSyncCalls::FileSyncCalls() {
    active = this;
}

FileSyncCalls::~FileSyncCalls() {
    active = nullptr;
}

// The size is read at the time of the flush, as the file may grow later. When fstat fails, the
// call counts as a file's, with size -1.
int FileSyncCalls::recordFlush(const char* function, int fd) {
    Call call;
    call.function = function;
    char path[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof(path) - 1);
    if (length > 0)
        call.path.assign(path, static_cast<std::size_t>(length));
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
        call.folder = S_ISDIR(status.st_mode);
        if (S_ISREG(status.st_mode))
            call.size = status.st_size;
    }
    int& error = call.folder ? folderError : fileError;
    const int failWith = error;
    // An armed error serves one flush of its kind: after failNextFolderFlush(EIO), a file flush
    // leaves it armed, the next folder flush returns EIO, and the one after that returns 0.
    error = 0;
    recorded.push_back(std::move(call));
    return failWith;
}

int FileSyncCalls::recordRename(const char* from, const char* to) {
    Call call;
    call.function = "rename";
    call.path = from ? from : "";
    call.to = to ? to : "";
    int failWith = 0;
    // A rename from a path outside the prefix leaves the error armed for a later one.
    if (renameError != 0 && call.path.rfind(renamePrefix, 0) == 0) {
        failWith = renameError;
        renameError = 0;
    }
    recorded.push_back(std::move(call));
    return failWith;
}

// The test program's own definitions, ahead of the C library's.
extern "C" int fsync(int fd) {
    return flush("fsync", fd);
}

extern "C" int fdatasync(int fd) {
    return flush("fdatasync", fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    using Rename = int (*)(const char*, const char*);
    if (FileSyncCalls* calls = active) {
        // Set aside as in flush, so that calls made by the recorder are not recorded.
        active = nullptr;
        const int error = calls->recordRename(from, to);
        active = calls;
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    static const Rename handOn = real<Rename>("rename");
    if (!handOn) {
        errno = ENOSYS;
        return -1;
    }
    return handOn(from, to);
}
