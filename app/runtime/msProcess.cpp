#include "runtime/msProcess.h"

#include "runtime/groupedChild.h"
#include "runtime/listenCheck.h"
#include "runtime/logger.h"
#include "runtime/msProcessFinder.h"
#include "runtime/utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The server's orderly exit after SIGTERM gets this long before SIGKILL.
constexpr auto kGracefulStopTime = 100ms;
// A killed process leaves /proc within this time on any sane machine.
constexpr auto kKillWaitLimit = 5s;
// A server writes its pid file when it starts and removes it first in its
// orderly exit: without the file it is left alone this long (three watchdog
// runs) before it counts as one whose pid file was lost.
constexpr auto kSettleTime = 12s;

// A started server that has not answered yet is given this long before its
// refusals count as failures.
constexpr auto kStartGrace = 30s;

// Per API port: the first start since the server last answered.
std::mutex startsMutex;
std::map<int, std::chrono::steady_clock::time_point> startedSince;

// Servers of this package seen running without their pid file, and since when.
std::map<pid_t, std::chrono::steady_clock::time_point> unclaimedSince;

// Per API port whose server this process runs: its server while it runs
// (0: none), and its listening socket on the port once seen. Requests go to a
// port only while its listener is this process's own server, never to one
// left by another run that holds the port.
struct Controlled {
    pid_t server = 0;
    MsProcessFinder::ListeningSocket listener;
};
std::mutex controlledMutex;
std::map<int, Controlled> controlled;

void setControlledServer(int apiPort, pid_t server) {
    std::lock_guard lock(controlledMutex);
    controlled[apiPort] = Controlled{server, {}};
}

void forgetServer(pid_t server) {
    std::lock_guard lock(controlledMutex);
    for (auto& [port, entry] : controlled)
        if (entry.server == server)
            entry = Controlled{};
}

// The descriptor on which the server finds the watch of this process, and the
// variable that names it (the server's side: ParentWatch).
constexpr int kParentWatchFd = 3;
constexpr const char* kParentWatchVariable = "KESTROVA_MS_PARENT_FD";

// The environment of this process, with the watch's variable set.
std::vector<std::string> serverEnvironment() {
    const std::string prefix = std::string(kParentWatchVariable) + "=";
    std::vector<std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry)
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0)
            variables.emplace_back(*entry);
    variables.push_back(prefix + std::to_string(kParentWatchFd));
    return variables;
}

// Whether a server could bind the port on the address as the media server
// does (SO_REUSEADDR): false while another socket listens on it.
bool portFree(const char* address, int port) {
    return ListenCheck::bindError(address, port) != EADDRINUSE;
}

// Ports found held, each said once until a server starts.
std::set<int> heldPortsSaid;

// The first of the server's ports that another process holds, said once
// (which port, and which process when it can be seen); 0 when both are free.
int heldPort(const MediaServerSettings& settings) {
    const std::pair<const char*, int> ports[] = {{"0.0.0.0", settings.rtspPort}, {"127.0.0.1", settings.apiPort}};
    for (const auto& [address, port] : ports) {
        if (portFree(address, port))
            continue;
        if (heldPortsSaid.insert(port).second) {
            const pid_t holder = MsProcessFinder::listenerOf(port);
            const std::string program = MsProcessFinder::programOf(holder);
            Logger::log("Media server port " + std::to_string(port) + " is held by another process" +
                            (holder > 0
                                 ? " (pid " + std::to_string(holder) + (program.empty() ? "" : ", " + program) + ")"
                                 : "") +
                            ": the media server starts when the port is free",
                        Logger::Error);
        }
        return port;
    }
    return 0;
}

bool waitUntilGone(const std::string& program, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (MsProcessFinder::processesOf(program).empty())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

void signalAll(const std::string& program, int signalNumber) {
    for (pid_t pid : MsProcessFinder::processesOf(program))
        ::kill(pid, signalNumber);
}

// The server this process started and has not reaped yet, with the main-loop
// source that reaps it.
pid_t startedServer = 0;
guint startedServerWatch = 0;

void onServerExit(GPid pid, gint status, gpointer) {
    forgetServer(pid);
    if (pid == startedServer) {
        startedServer = 0;
        startedServerWatch = 0;
    }
    if (WIFSIGNALED(status))
        Logger::log("Media server " + std::to_string(pid) + " ended by signal " + std::to_string(WTERMSIG(status)),
                    Logger::Debug);
    else
        Logger::log("Media server " + std::to_string(pid) + " exited with status " +
                        std::to_string(WEXITSTATUS(status)),
                    Logger::Debug);
    g_spawn_close_pid(pid);
}

// Starts the server without a shell (no path is ever parsed as a command), in
// the background as "&" would: standard input from /dev/null, default signal
// handling. The main loop reaps it when it ends.
Result<void> spawnServer(const MediaServerSettings& settings) {
    const std::string program = MediaServerSettings::programPath();
    const std::string pidFile = settings.pidFilePath();
    const std::string configFile = settings.configFilePath();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(pidFile.c_str()),
                    const_cast<char*>(configFile.c_str()), nullptr};

    const int watchFd = GroupedChild::parentWatchReadEnd();
    if (watchFd < 0)
        return fail("Cannot start media server " + program + ": no pipe for its watch: " + std::strerror(errno));
    std::vector<std::string> environment = serverEnvironment();
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, watchFd, kParentWatchFd);
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signalNumber);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A process group of its own: a terminal's Ctrl-C reaches this process
    // alone, which clears the server and then stops it, instead of the
    // server ending beside a shutdown that still calls it.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    int result = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        return fail("Cannot start media server " + program + ": " + std::strerror(result));
    startedServer = pid;
    startedServerWatch = g_child_watch_add(pid, onServerExit, nullptr);
    setControlledServer(settings.apiPort, pid);
    heldPortsSaid.clear();
    {
        std::lock_guard lock(startsMutex);
        startedSince.try_emplace(settings.apiPort, std::chrono::steady_clock::now());
    }
    return {};
}

// After a stop the main loop may not run again (shutdown): the server this
// process started is reaped here, so that no zombie outlives it.
void reapStartedServer() {
    if (startedServer <= 0)
        return;
    g_source_remove(startedServerWatch);
    forgetServer(startedServer);
    ::kill(startedServer, SIGKILL); // still unreaped, so the pid cannot belong to anyone else
    int status = 0;
    while (::waitpid(startedServer, &status, 0) < 0 && errno == EINTR) {
    }
    startedServer = 0;
    startedServerWatch = 0;
}

} // namespace

std::string mediaServerConfigText(const MediaServerSettings& settings, const std::string& logLevelName) {
    return "{\"RTSP_address\": \"0.0.0.0\",\"RTSP_port\": " + std::to_string(settings.rtspPort) +
           ",\"API_address\": \"127.0.0.1\",\"API_port\": " + std::to_string(settings.apiPort) +
           ",\"API_username\": \"" + Utils::jsonEscape(settings.apiUsername) + "\",\"API_pass\": \"" +
           Utils::jsonEscape(settings.apiPassword) +
           // The URL's credentials are percent-encoded: nothing in it needs a JSON escape.
           "\",\"notification_url\": \"" + settings.notificationUrl() +
           "\",\"recordings_prefix\": \"\","
           "\"aliases\": true,\"stream_switching\": true,\"io_read_async\": false,\"log_file_path\": \"syslog\","
           "\"log_level\":\"" +
           Utils::jsonEscape(logLevelName) + "\"}";
}

bool mediaServerStarting(const MediaServerSettings& settings) {
    std::lock_guard lock(startsMutex);
    const auto found = startedSince.find(settings.apiPort);
    return found != startedSince.end() && std::chrono::steady_clock::now() - found->second < kStartGrace;
}

bool mediaServerReachable(int apiPort) {
    Controlled entry;
    {
        std::lock_guard lock(controlledMutex);
        const auto found = controlled.find(apiPort);
        if (found == controlled.end())
            return true;
        entry = found->second;
    }
    if (entry.server <= 0)
        return false;
    // Asked at every request, not remembered: a server that died holds no
    // socket, though the main loop may reap it (and forget it) only after
    // another process has taken the port. Its listener, once found, is
    // looked up by its descriptor alone.
    if (entry.listener.fd >= 0)
        return MsProcessFinder::stillHolds(entry.server, entry.listener);
    const MsProcessFinder::ListeningSocket listener = MsProcessFinder::listeningSocketOf(entry.server, apiPort);
    if (listener.fd < 0)
        return false;
    std::lock_guard lock(controlledMutex);
    if (Controlled& current = controlled[apiPort]; current.server == entry.server)
        current.listener = listener;
    return true;
}

void mediaServerAnswered(const MediaServerSettings& settings) {
    std::lock_guard lock(startsMutex);
    startedSince.erase(settings.apiPort);
}

void stopMediaServer(const MediaServerSettings& settings) {
    const std::string program = MediaServerSettings::programPath();
    // No request goes out from here until a new server listens.
    forgetServer(startedServer);
    if (!Utils::readFile(settings.pidFilePath()).empty()) {
        Logger::log("Stop media server", Logger::Debug);
        signalAll(program, SIGTERM);
        waitUntilGone(program, std::chrono::duration_cast<std::chrono::milliseconds>(kGracefulStopTime));
    }
    signalAll(program, SIGKILL);
    reapStartedServer();
    if (!waitUntilGone(program, kKillWaitLimit))
        Logger::log("Media server " + program + " still runs after SIGKILL", Logger::Error);
}

Result<void> startMediaServer(const MediaServerSettings& settings) {
    Logger::log("Start media server", Logger::Debug);
    // A runtime folder of its own is made for the owner alone.
    if (!Utils::makeDirectories(settings.runtimeDir, 0700, true))
        return fail("Cannot create runtime folder " + settings.runtimeDir + ": " + std::strerror(errno));
    // Only its owner may read the credentials; a link planted at the path is
    // replaced, not followed (a new file renamed over it). Starting with an
    // old or foreign configuration is worse than waiting for the next
    // watchdog run.
    if (!Utils::writeFile(settings.configFilePath(),
                          mediaServerConfigText(settings, Logger::levelName(Logger::getLevel())), false, 0600))
        return fail("Cannot write media server configuration " + settings.configFilePath() + ": " +
                    std::strerror(errno));
    return spawnServer(settings);
}

gboolean mediaServerWatchdog(gpointer data) {
    const MediaServerSettings& settings = *static_cast<const MediaServerSettings*>(data);
    {
        // From its first run, the server of these settings is this process's.
        std::lock_guard lock(controlledMutex);
        controlled.try_emplace(settings.apiPort);
    }
    const std::string program = MediaServerSettings::programPath();
    const pid_t pid = MsProcessFinder::parsePid(Utils::readFile(settings.pidFilePath()));
    if (pid > 0 && MsProcessFinder::isProcessOf(pid, program)) {
        unclaimedSince.clear();
        return TRUE;
    }
    // A server of this package that the pid file does not name may be
    // starting or in its orderly exit: it is left alone, and no second one is
    // started against its ports. One that stays so (the file lost, or
    // overwritten) would hold the ports against the new one.
    const std::vector<pid_t> servers = MsProcessFinder::processesOf(program);
    if (!servers.empty()) {
        const auto now = std::chrono::steady_clock::now();
        std::map<pid_t, std::chrono::steady_clock::time_point> seen;
        bool settling = false;
        for (pid_t server : servers) {
            const auto known = unclaimedSince.find(server);
            const auto since = known == unclaimedSince.end() ? now : known->second;
            seen.emplace(server, since);
            settling = settling || now - since < kSettleTime;
        }
        unclaimedSince = std::move(seen);
        if (settling) {
            Logger::log("Media server runs without its pid file: left alone while it starts or stops",
                        Logger::Info);
            return TRUE;
        }
        Logger::log("Media server runs without its pid file: stopping it", Logger::Warning);
        signalAll(program, SIGKILL);
        reapStartedServer();
        waitUntilGone(program, kKillWaitLimit);
    }
    unclaimedSince.clear();
    // No server of these settings runs: no request goes to its port until a
    // new one listens there, even when the last one's reap comes after
    // another process has taken the port.
    setControlledServer(settings.apiPort, 0);
    // A server would only fail to bind a port another process holds; the
    // next runs look again, quietly.
    if (heldPort(settings) != 0)
        return TRUE;
    ::unlink(settings.pidFilePath().c_str());
    if (const Result<void> started = startMediaServer(settings); !started)
        Logger::log(started.error(), Logger::Error);
    return TRUE;
}
