#include "runtime/runtimeFolderLock.h"

#include "runtime/utilsFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

RuntimeFolderLock::~RuntimeFolderLock() {
    if (fd >= 0)
        ::close(fd);
}

Result<void> RuntimeFolderLock::acquire(const std::string& folder) {
    // Close-on-exec: the media server and the tools must not keep it.
    // A missing folder is made as the media server's start would make it.
    if (!Utils::isDirectory(folder))
        Utils::makeDirectories(folder, 0700, true);
    const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0)
        return fail("cannot open the runtime folder " + folder + ": " + std::strerror(errno));
    int result;
    while ((result = ::flock(opened, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
        const int cause = errno;
        ::close(opened);
        return fail(cause == EWOULDBLOCK ? "another kestrova is running on the runtime folder " + folder
                                         : "cannot lock the runtime folder " + folder + ": " + std::strerror(cause));
    }
    if (fd >= 0)
        ::close(fd);
    fd = opened;
    return {};
}
