/*
 * Gives a test its own folder and five distinct ports, runs the application on them as a child
 * process, and looks after that child until it is reaped. Child processes start in one
 * fork-and-exec helper; foreground runs then go through a timed wait that polls for the exit
 * status. The media server is instead found from outside, through the pid file and the command
 * lines in /proc, matched on a program path inside this test's folder. The constructor must have
 * built the folder before the application starts, and the destructor stops the processes before it
 * deletes that folder.
 */
#include "testSupport/kestrovaSetup.h"

#include "testSupport/freePort.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string toolsPath() {
    const char* path = std::getenv("PATH");
    return std::string(KESTROVA_PLATFORM_TOOLS_DIR) + ":" + (path ? path : "/usr/bin:/bin");
}

// The parent returns at once with fork's result, so a negative value means that no child exists. A
// child that cannot open its files or execute the program ends with 127, which a waiter sees as an
// ordinary exit status.
pid_t spawnWithOutput(const std::vector<std::string>& argv, const std::string& outputFile, bool withToolsPath) {
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // An exec keeps the signal mask and ignored signals, so without this reset a signal blocked or
    // ignored in the test would stay so in the program, and a stop by SIGTERM might do nothing.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signalNumber : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD})
        ::signal(signalNumber, SIG_DFL);
    // Appending keeps what is already in the file, so a second start on the same folder adds to
    // the log instead of erasing it.
    int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0)
        ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (withToolsPath)
        ::setenv("PATH", toolsPath().c_str(), 1);
    // The pointers refer to the strings in argv, which outlive the exec. execv needs the closing
    // null and does not search PATH, so the first argument must be a path.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

int waitExit(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, which keeps the polling going and lets the limit
    // apply; a blocking wait could not be cut short.
    bool ended = waitFor(
        [&] {
            pid_t result = ::waitpid(pid, &status, WNOHANG);
            return result == pid || (result < 0 && errno != EINTR);
        },
        limit);
    if (!ended)
        return -1;
    // An exit with 3 gives 3, while an end by SIGKILL gives -1, the same value as a time-out.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        // The deadline is tested after the condition, so even a zero limit gets one check. With 50
        // ms the checks fall at about 0, 20, 40 and 60 ms, and success at the last still counts.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string processProgram(pid_t pid) {
    std::string cmdline = readTextFile("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments in cmdline each end with a NUL. A zombie's file is empty, so no NUL is found and
    // the result is "".
    size_t end = cmdline.find('\0');
    return end == std::string::npos ? "" : cmdline.substr(0, end);
}

int runProgram(const std::vector<std::string>& argv, std::string* output) {
    char name[] = "/tmp/kestrova_run_XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0)
        return -1;
    ::close(fd);
    // The output goes to a file rather than a pipe, so the program cannot stall on a full pipe
    // while nobody reads.
    pid_t pid = spawnWithOutput(argv, name, true);
    int status = pid > 0 ? waitExit(pid, std::chrono::seconds(120)) : -1;
    if (output)
        *output = readTextFile(name);
    ::unlink(name);
    return status;
}

pid_t spawnProgram(const std::vector<std::string>& argv, const std::string& outputFile) {
    return spawnWithOutput(argv, outputFile, false);
}

void killAndReap(pid_t pid) {
    // To kill and waitpid, zero and negative numbers mean process groups or all processes, so a
    // failed fork's -1 must not get through.
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

KestrovaSetup::KestrovaSetup() {
    char name[] = "/tmp/kestrova_app_XXXXXX";
    if (!::mkdtemp(name))
        throw std::runtime_error("cannot make a test folder");
    root = name;
    if (runProgram({"/bin/sh", std::string(KESTROVA_MS_TEST_TOOLS_DIR) + "/../../../app/platform/makeSetup.sh", root,
                    KESTROVA_MS_BINARY}) != 0) {
        // A destructor does not run for an object whose constructor threw, so the folder has to be
        // removed here.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        throw std::runtime_error("the set-up script failed");
    }
    // Each port is drawn again until it differs from those already chosen: if rtsp is 40001 and
    // the next draw is 40001 too, api draws again.
    rtsp = findFreeTcpPort();
    do
        api = findFreeTcpPort();
    while (api == rtsp);
    do
        events = findFreeTcpPort();
    while (events == rtsp || events == api);
    do
        web = findFreeTcpPort();
    while (web == rtsp || web == api || web == events);
    do
        notifications = findFreeTcpPort();
    while (notifications == rtsp || notifications == api || notifications == events || notifications == web);
}

KestrovaSetup::~KestrovaSetup() {
    if (kestrova > 0)
        killAndReap(kestrova);
    // The application is gone by now, so it cannot start another server after this list is taken.
    // Servers need not be children of the test, hence the polling of /proc instead of waitpid.
    for (pid_t pid : serverProcesses())
        ::kill(pid, SIGKILL);
    waitFor([this] { return serverProcesses().empty(); }, std::chrono::seconds(10));
    // With an error code, remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

std::vector<std::string> KestrovaSetup::kestrovaArguments() const {
    return {KESTROVA_APP_BINARY,  "--package-root", packageRoot(),      "--param-root",
            paramRoot(),          "--runtime-dir",  runtimeDir(),       "--ms-rtsp-port",
            std::to_string(rtsp), "--ms-api-port",  std::to_string(api),  "--events-port",
            std::to_string(events), "--notification-port", std::to_string(notifications), "--web-port",
            std::to_string(web)};
}

bool KestrovaSetup::startKestrova(const std::vector<std::string>& wrapper) {
    // The wrapper's words come first, so its program is the one executed; since it runs the rest
    // in the same process, the stored pid is also the application's.
    std::vector<std::string> argv = wrapper;
    for (const std::string& argument : kestrovaArguments())
        argv.push_back(argument);
    kestrova = spawnWithOutput(argv, root + "/kestrova.log", true);
    return kestrova > 0;
}

std::string KestrovaSetup::log() const {
    return readTextFile(root + "/kestrova.log");
}

int KestrovaSetup::stopKestrova(int signalNumber, std::chrono::seconds limit) {
    ::kill(kestrova, signalNumber);
    return waitKestrovaExit(limit);
}

int KestrovaSetup::waitKestrovaExit(std::chrono::seconds limit) {
    int status = waitExit(kestrova, limit);
    // After a time-out the process still exists and its pid is kept for the destructor to kill.
    // After an end by signal the status is -1 too, but the child is reaped, kill fails and the pid
    // is dropped.
    if (status >= 0 || ::kill(kestrova, 0) != 0)
        kestrova = -1;
    return status;
}

int KestrovaSetup::parhandclientSet(const std::string& name, const std::string& value) const {
    return runProgram(
        {std::string(KESTROVA_PLATFORM_TOOLS_DIR) + "/parhandclient", "--param-root", paramRoot(), "set", name, value});
}

std::vector<pid_t> KestrovaSetup::serverProcesses() const {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    const std::string program = serverProgram();
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // The whole name must be a number, which passes over entries such as "self".
        if (pid > 0 && end && *end == '\0' && processProgram(static_cast<pid_t>(pid)) == program)
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

pid_t KestrovaSetup::runningServer() const {
    const std::string text = readTextFile(pidFile());
    // Nine digits at most keep the value within an int; other characters, even a line break, count
    // as no pid. The program check below then rejects a stale pid that another process has taken
    // over.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
        return 0;
    pid_t pid = static_cast<pid_t>(std::stol(text));
    return processProgram(pid) == serverProgram() ? pid : 0;
}

pid_t KestrovaSetup::waitForServer(pid_t previous, std::chrono::seconds limit) const {
    pid_t found = 0;
    waitFor(
        [&] {
            found = runningServer();
            return found != 0 && found != previous;
        },
        limit);
    // At the limit `found` may still be the old server: with `previous` 500 and the file still
    // naming 500, the answer is 0.
    return found != previous ? found : 0;
}

std::string KestrovaSetup::apiStatus() const {
    std::string output;
    // The body is discarded and progress is silenced, so the captured output is just the status
    // code.
    runProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10", "-u", "kvr:kelo",
                "http://127.0.0.1:" + std::to_string(api) + "/api/stream/list"},
               &output);
    return output;
}
