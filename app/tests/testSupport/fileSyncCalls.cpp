#include "testSupport/fileSyncCalls.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

thread_local FileSyncCalls* active = nullptr;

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
            errno = error;
            return -1;
        }
    }
    static const Flush fsyncOf = real<Flush>("fsync");
    static const Flush fdatasyncOf = real<Flush>("fdatasync");
    const Flush handOn = name[1] == 's' ? fsyncOf : fdatasyncOf;
    if (!handOn) {
        errno = ENOSYS;
        return -1;
    }
    return handOn(fd);
}

} // namespace

FileSyncCalls::FileSyncCalls() {
    active = this;
}

FileSyncCalls::~FileSyncCalls() {
    active = nullptr;
}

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
