#include "utils/parentWatch.h"

#include "utils/logger.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

struct ParentWatch::State {
    int parentFd = -1;
    // Written (closed) by the destructor to end the thread.
    int stopRead = -1;
    int stopWrite = -1;
    int exitLimitSeconds = 10;
    // Set once the orderly exit has begun; the SIGTERM is sent under the
    // lock, so that none goes out after exiting() returned.
    std::mutex mutex;
    bool exiting = false;
    std::thread thread;
};

namespace {

enum class Wake { Parent, Stop, Timeout };

// Waits for the parent's pipe (readable or hung up; -1: not watched) or the
// stop pipe, at most `timeoutMs` (-1: no limit).
Wake waitForWake(int parentFd, int stopFd, int timeoutMs) {
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {parentFd, POLLIN, 0}};
    const nfds_t count = parentFd >= 0 ? 2 : 1;
    for (;;) {
        const int ready = ::poll(fds, count, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            LOG_ERROR("The watch of the parent process failed: " + std::string(std::strerror(errno)));
            return Wake::Stop;
        }
        if (ready == 0)
            return Wake::Timeout;
        return fds[0].revents != 0 ? Wake::Stop : Wake::Parent;
    }
}

// Reads what the pipe holds; true at end-of-file (the parent is gone).
bool parentGone(int fd) {
    char buffer[64];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // Bytes (nobody writes any) leave the parent in place; a descriptor
        // that fails counts as a parent gone.
        return got <= 0;
    }
}

} // namespace

void ParentWatch::run(State* state) {
    try {
        for (;;) {
            if (waitForWake(state->parentFd, state->stopRead, -1) != Wake::Parent)
                return;
            if (parentGone(state->parentFd))
                break;
        }
        {
            std::lock_guard lock(state->mutex);
            if (state->exiting) {
                LOG_INFO("The process that started this server has ended while this server exits");
            } else {
                LOG_INFO("The process that started this server has ended: stopping");
                ::kill(::getpid(), SIGTERM);
            }
        }
        // The orderly exit ends this thread through the destructor; one that
        // hangs must not keep the server alive.
        if (waitForWake(-1, state->stopRead, state->exitLimitSeconds * 1000) != Wake::Timeout)
            return;
        LOG_ERROR("The orderly exit did not finish in " + std::to_string(state->exitLimitSeconds) + " s: ending now");
    } catch (...) {
        // Nothing to report with: the parent is gone or the watch broke.
        std::lock_guard lock(state->mutex);
        if (!state->exiting)
            ::kill(::getpid(), SIGTERM);
        return;
    }
    ::_exit(1);
}

std::unique_ptr<ParentWatch> ParentWatch::fromEnvironment(int exitLimitSeconds) {
    const char* value = std::getenv(kEnvironmentVariable);
    if (!value)
        return nullptr;
    const std::string text = value;
    ::unsetenv(kEnvironmentVariable);
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
        LOG_WARNING(std::string(kEnvironmentVariable) + " names no descriptor: \"" + text + "\"");
        return nullptr;
    }
    const int fd = std::stoi(text);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        LOG_WARNING(std::string(kEnvironmentVariable) + " names no pipe: " + text);
        return nullptr;
    }
    // Nothing this process may start keeps the parent's pipe.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        LOG_ERROR("Cannot watch the parent process: no pipe");
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->parentFd = fd;
    state->stopRead = stop[0];
    state->stopWrite = stop[1];
    state->exitLimitSeconds = exitLimitSeconds;
    state->thread = std::thread(&ParentWatch::run, state.get());
    return std::unique_ptr<ParentWatch>(new ParentWatch(std::move(state)));
}

ParentWatch::ParentWatch(std::unique_ptr<State> state) : state(std::move(state)) {}

void ParentWatch::exiting() {
    std::lock_guard lock(state->mutex);
    state->exiting = true;
}

ParentWatch::~ParentWatch() {
    ::close(state->stopWrite);
    if (state->thread.joinable())
        state->thread.join();
    ::close(state->stopRead);
    ::close(state->parentFd);
}
