/*
 * Runs the Python test camera as a child process and steers it through signals and the text it
 * prints. startAt() spawns it with its output going to files, then polls them for the announced
 * port; waitForOutput() and stopMedia() watch the same text. A positive pid means a child not yet
 * collected, and reap() sets it back to -1. Each run has its own numbered files, so output() shows
 * the latest run only.
 */
#include "testSupport/testCamera.h"

#include "testSupport/childProcess.h"
#include "testSupport/countOf.h"
#include "testSupport/freePort.h"
#include "testSupport/tempDir.h"
#include "utils/url.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

TestCamera::TestCamera(TestCameraOptions options)
    : settings(std::move(options)), dir(std::make_unique<TempDir>("kestrova_camera")) {}

TestCamera::~TestCamera() {
    stop();
}

bool TestCamera::start(int port) {
    // A port the caller names is tried once, with no other in its place.
    if (port != 0)
        return startAt(port);
    // A port below the kernel's ephemeral range, claimed among the test
    // processes of the machine: while the camera is down between a stop and
    // a start on its old port, no outgoing connection and no other test's
    // server is given it. Only a port taken between the pick and the
    // camera's bind ("PORT -1") is given up for another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int free = findFreeTcpPort();
        if (free == 0)
            return false;
        if (startAt(free))
            return true;
        if (output().find("PORT -1") == std::string::npos)
            return false;
    }
    return false;
}

bool TestCamera::startAt(int port) {
    // pid stays positive until the child is reaped, even if it has exited by itself; stop() or
    // isRunning() collects it.
    if (pid > 0)
        return false;
    // Raised before the paths are built, so that the search for "PORT " below cannot match text
    // from an earlier run.
    ++run;
    std::string outPath = dir->file("out" + std::to_string(run) + ".txt");
    std::string errPath = dir->file("err" + std::to_string(run) + ".txt");

    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(KESTROVA_TEST_TOOLS_DIR) + "/testCamera.py",
                                     "--address",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(port),
                                     "--path",
                                     settings.path,
                                     "--width",
                                     std::to_string(settings.width),
                                     "--height",
                                     std::to_string(settings.height),
                                     "--fps",
                                     std::to_string(settings.fps),
                                     "--gop",
                                     std::to_string(settings.gop),
                                     "--profile",
                                     settings.profile,
                                     "--bitrate",
                                     std::to_string(settings.bitrateKbps),
                                     "--pattern",
                                     settings.pattern,
                                     "--audio-rate",
                                     std::to_string(settings.audioRate),
                                     "--audio-channels",
                                     std::to_string(settings.audioChannels),
                                     "--tone",
                                     std::to_string(settings.tone),
                                     "--auth",
                                     settings.auth,
                                     "--user",
                                     settings.user,
                                     "--password",
                                     settings.password};
    // A test that crashes must not leave its camera behind.
    argv.push_back("--die-with-parent");
    if (!settings.audio)
        argv.push_back("--no-audio");
    if (settings.verbose)
        argv.push_back("--verbose");
    if (settings.bframes > 0) {
        argv.push_back("--bframes");
        argv.push_back(std::to_string(settings.bframes));
    }
    if (settings.refuseRenew)
        argv.push_back("--refuse-renew");
    if (settings.sayKeyFrames)
        argv.push_back("--say-key-frames");
    if (settings.warmUp)
        argv.push_back("--warm-up");
    if (settings.videoValve)
        argv.push_back("--video-valve");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to files because they can be reread whole at any time and, unlike an unread
    // pipe, do not fill up and block the camera.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid = spawnProcess(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0)
        return false;

    // "PORT <n>" once it listens.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = output();
        size_t pos = text.find("PORT ");
        // Waits for the line's end, since the file may be read while the number is half written:
        // "PORT 85" of "PORT 8554".
        size_t end = pos == std::string::npos ? pos : text.find('\n', pos);
        if (end != std::string::npos) {
            // 5 is the length of "PORT ": in "PORT 8554\n" the newline is at 9, which leaves 9 - 5
            // = 4 digits. A "PORT -1" makes the start fail.
            listenPort = std::stoi(text.substr(pos + 5, end - pos - 5));
            return listenPort > 0;
        }
        // A camera that exits before announcing a port ends the wait at once.
        if (reap(false))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // It is still running but never announced a port in time, so it is not left behind.
    stop();
    return false;
}

bool TestCamera::reap(bool block) {
    // True means that no child is left to wait for, which includes never having started one.
    if (pid <= 0)
        return true;
    int status = 0;
    pid_t r;
    do {
        // With WNOHANG a child that still runs gives 0, which falls through to false. An
        // interrupted call is repeated.
        r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // ECHILD means there is no such child to collect any more. Clearing pid keeps later signals
    // from reaching an unrelated process that was given the same number.
    if (r == pid || (r < 0 && errno == ECHILD)) {
        pid = -1;
        return true;
    }
    return false;
}

void TestCamera::stop() {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // SIGTERM gets five seconds to work before SIGKILL follows.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (reap(false))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    // Blocking is fine here, as SIGKILL cannot be caught or ignored.
    reap(true);
}

bool TestCamera::isRunning() {
    // More than a query: it collects a child that has exited and so clears pid.
    return !reap(false);
}

std::string TestCamera::url(bool withCredentials, const std::string& scheme) const {
    std::string credentials;
    // Encoded so that a ':' or '@' in the user name or password does not change where the URL's
    // parts divide.
    if (withCredentials)
        credentials = urlEncode(settings.user) + ":" + urlEncode(settings.password) + "@";
    // The path follows the port directly, so it has to bring its own leading slash.
    return scheme + "://" + credentials + "127.0.0.1:" + std::to_string(listenPort) + settings.path;
}

std::string TestCamera::output() const {
    return readWholeFile(dir->file("out" + std::to_string(run) + ".txt"));
}

std::string TestCamera::errorOutput() const {
    return readWholeFile(dir->file("err" + std::to_string(run) + ".txt"));
}

bool TestCamera::waitForOutput(const std::string& needle, int count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The count covers the whole run, including text printed before this call. It is checked
        // before the deadline, so even a zero timeout looks once.
        if (countOf(output(), needle) >= static_cast<unsigned>(count))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool TestCamera::stopMedia(bool stop) {
    if (pid <= 0)
        return false;
    const std::string confirmation = stop ? "MEDIA-STOPPED" : "MEDIA-RESUMED";
    // Counted before the signal is sent, so that an earlier confirmation is not taken for this
    // one: on a second stop before is 1 and the wait is for 2.
    const unsigned before = countOf(output(), confirmation);
    if (::kill(pid, stop ? SIGUSR1 : SIGUSR2) != 0)
        return false;
    return waitForOutput(confirmation, static_cast<int>(before) + 1);
}
