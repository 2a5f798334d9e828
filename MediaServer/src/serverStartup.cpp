/*
 * Brings the server up, runs its event loop and takes it down again. runServer fixes the order:
 * arguments, pid file, configuration, logging and limits, then the event base, the shared services
 * and at last the listeners, each step using what the earlier ones put into the ServerContext. A
 * termination signal breaks the loop, and control falls through to the shutdown. Teardown goes the
 * other way: connections and listeners first, the event base last, since libevent objects must not
 * outlive their base.
 */
#include "serverStartup.h"

#include "aliases/aliasFactory.h"
#include "configFile.h"
#include "http/apiConnectionTimeouts.h"
#include "http/httpApi.h"
#include "rtsp/rtspServerConnection.h"
#include "tcp/tcpServerConnection.h"
#include "tcp/serverConnections.h"
#include "tcp/nameLookup.h"
#include "tcp/tcpServer.h"
#include "utils/url.h"
#include "websocket/wsNotificationManager.h"
#include "utils/ffmpegLog.h"
#include "utils/logger.h"
#include "utils/parentWatch.h"
#include "serverContext.h"
#include "utils/threadPool.h"
#include "utils/timeUtils.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <event2/thread.h>

const char* const kServerVersion = "2.24.3";

namespace {

// The loop's three signal events; freed before the event base.
struct SignalEvents {
    event* interrupt = nullptr;
    event* terminate = nullptr;
    event* brokenPipe = nullptr;
};

void seedRandom() {
    // The process id goes into the upper half, so servers started at the same moment still get
    // different seeds.
    srand(static_cast<unsigned>(currentTimeUs()) ^ (static_cast<unsigned>(getpid()) << 16));
}

// Exit status of the argument check, or -1 to go on.
int checkArguments(int argc, char* argv[]) {
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        printUsage();
        return 0;
    }
    // Two arguments besides the program name are needed, hence 3; further ones are ignored.
    if (argc < 3) {
        LOG_ERROR("Invalid input arguments");
        printUsage();
        return 1;
    }
    return -1;
}

bool createPidFile(const std::string& path) {
    // An empty path turns the pid file off, and shutdownServer then skips the removal.
    if (path.empty())
        return true;
    // A leftover file only earns a warning, because the write below truncates it.
    if (fileExists(path))
        LOG_WARNING("Pid file already exists");
    if (writePidFile(path, std::to_string(getpid()), false))
        return true;
    LOG_ERROR("Cannot write pid file to \"" + path + "\".");
    return false;
}

event* addSignalEvent(event_base* base, int signalNumber, event_callback_fn callback) {
    // The base is also the callback argument, which is how handleTermination knows which loop to
    // break. Signal events are persistent, so they stay armed after the first signal.
    event* ev = evsignal_new(base, signalNumber, callback, base);
    if (ev && event_add(ev, nullptr) != 0) {
        // A created but unregistered event is freed here, so callers need to test only for null.
        event_free(ev);
        ev = nullptr;
    }
    return ev;
}

bool createEventLoop(ServerContext& context, SignalEvents& signals) {
    // Other threads may activate events on the base (cross-thread wake-ups).
    evthread_use_pthreads();
    // Has to come after evthread_use_pthreads, because libevent gives locks only to bases created
    // once threading is enabled.
    context.eventBase = event_base_new();
    if (!context.eventBase) {
        LOG_ERROR("Failed to create event base");
        return false;
    }
    signals.interrupt = addSignalEvent(context.eventBase, SIGINT, handleTermination);
    signals.terminate = addSignalEvent(context.eventBase, SIGTERM, handleTermination);
    signals.brokenPipe = addSignalEvent(context.eventBase, SIGPIPE, handleSigpipe);
    if (!signals.interrupt || !signals.terminate || !signals.brokenPipe) {
        LOG_ERROR("Failed to create signal events");
        return false;
    }
    return true;
}

// With a count of 0 no pool is made and threadPool stays null, which its users must allow for.
void createThreadPool(ServerContext& context) {
    // Negative values were refused with the configuration.
    if (context.config.io_read_thread_count > 0)
        context.threadPool =
            std::make_shared<ThreadPool>(static_cast<unsigned>(context.config.io_read_thread_count),
                                         static_cast<unsigned>(context.config.io_read_memory_limit_mb));
}

void runEventLoop(ServerContext& context) {
    if (event_base_dispatch(context.eventBase) == -1)
        LOG_ERROR("Failed to run message loop");
}

void destroyEventLoop(ServerContext& context, SignalEvents& signals) {
    for (event* ev : {signals.interrupt, signals.terminate, signals.brokenPipe})
        if (ev)
            event_free(ev);
    signals = SignalEvents{};
    if (context.eventBase) {
        // Lookups are released while the base they belong to still exists.
        releaseNameLookups();
        // A socket released during shutdown may still have a deferred
        // callback queued, which holds its last reference: a few passes let
        // libevent run those and free the sockets before the base goes.
        for (int pass = 0; pass < 4; ++pass)
            event_base_loop(context.eventBase, EVLOOP_NONBLOCK);
        event_base_free(context.eventBase);
    }
    context.eventBase = nullptr;
}

} // namespace

void printUsage() {
    LOG_INFO("Usage: mediaserver pid_file_path configuration_file_path");
}

bool fileExists(const std::string& path) {
    struct stat info {};
    // stat follows links, so a link whose target is missing counts as absent, as does a path that
    // cannot be examined.
    return stat(path.c_str(), &info) == 0;
}

bool writePidFile(const std::string& path, const std::string& text, bool append) {
    // O_NOFOLLOW: a link planted at the pid path must not redirect the write
    // to another file.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = open(path.c_str(), flags, 0644);
    if (fd < 0)
        return false;
    const char* data = text.data();
    size_t left = text.size();
    bool ok = true;
    // write may take only part of the data, so the loop moves on by what was accepted. An
    // interrupted call is repeated; any other error, or no progress, ends it as a failure.
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result counts too.
    if (close(fd) != 0)
        ok = false;
    return ok;
}

// Reads the settings from the context, so the configuration must have been loaded before this is
// called.
void setupLogger() {
    const ServerConfig& config = ServerContext::instance().config;
    ServerLogger::setLevelFromName(config.log_level);
    ServerLogger::setOutput(config.log_file_path);
    ServerLogger::setTimestamps(config.log_timestamps);
    FfmpegLog::install();
}

void handleTermination(evutil_socket_t, short, void* arg) {
    LOG_INFO("Caught termination signal");
    // libevent delivers the signal from within the loop, not in the raw signal handler, so logging
    // is allowed here. The loop stops after the current callback, without running the others that
    // are pending.
    event_base_loopbreak(static_cast<event_base*>(arg));
}

// Being registered is its whole purpose: by default SIGPIPE ends the process, so writing to a
// connection the peer has closed would stop the server.
void handleSigpipe(evutil_socket_t, short, void*) {}

void shutdownServer() {
    ServerContext& context = ServerContext::instance();
    if (!context.pidFilePath.empty() && remove(context.pidFilePath.c_str()) != 0)
        LOG_ERROR("Cannot remove pid file");
    // The connections go before the notification manager, so a notification raised while one is
    // being destroyed still finds it.
    context.clear();
    context.notificationManager.reset();
    context.threadPool.reset();
    LOG_INFO("Server exit");
}

namespace {

timeval millisecondsToTimeval(int32_t milliseconds) {
    // 2500 ms becomes 2 seconds and 500000 microseconds; the second field has to stay below one
    // million.
    return timeval{milliseconds / 1000, (milliseconds % 1000) * 1000};
}

} // namespace

// These limits are shared by all connections rather than set on each, so they are in place before
// a listener starts.
void applyConnectionLimits(const ServerConfig& config) {
    TcpServerConnection::closeTimeout = millisecondsToTimeval(config.connection_close_timeout_ms);
    RtspServerConnection::inactivityTimeout = millisecondsToTimeval(config.RTSP_request_timeout_ms);
    ApiConnectionTimeouts::requestTimeout = millisecondsToTimeval(config.API_request_timeout_ms);
    ApiConnectionTimeouts::idleTimeout = millisecondsToTimeval(config.API_idle_timeout_ms);
}

int runServer(int argc, char* argv[]) {
    seedRandom();
    LOG_INFO(std::string("Tarnvik Media Server - version ") + kServerVersion);

    int status = checkArguments(argc, argv);
    // Zero ends the run too: the help text was asked for and printed, which is a success.
    if (status >= 0)
        return status;

    ServerContext& context = ServerContext::instance();
    context.pidFilePath = argv[1];
    context.configFilePath = argv[2];

    if (!createPidFile(context.pidFilePath))
        return 1;

    if (!readConfigFile(context.config, context.configFilePath)) {
        LOG_ERROR("Parse config file error");
        return 1;
    }

    setupLogger();
    applyConnectionLimits(context.config);
    // The main application may write an empty password; the server then
    // takes requests from anyone who reaches the port, which must not go unsaid.
    if (!context.config.API_address.empty() && (context.config.API_pass.empty() || context.config.API_username.empty()))
        LOG_WARNING("API_pass or API_username is empty: the control API answers every request without authorization");

    SignalEvents signals;
    if (!createEventLoop(context, signals))
        return 1;
    // Started by a process that watches over it: this server ends with that
    // process, however it ends. Kept until the orderly exit is done.
    const std::unique_ptr<ParentWatch> parentWatch = ParentWatch::fromEnvironment();

    createThreadPool(context);

    context.aliasFactory = std::make_shared<AliasFactory>();

    // An unusable URL is logged but does not stop the start. The manager is created either way, so
    // the ServerStarted call further down has an object to work on.
    const std::string urlProblem = WsNotificationManager::checkUrl(context.config.notification_url);
    if (!urlProblem.empty())
        LOG_ERROR("Config file error: invalid \"notification_url\" parameter: " + urlProblem +
                  ". No notification will be sent.");
    context.notificationManager = std::make_shared<WsNotificationManager>(
        Url(urlProblem.empty() ? context.config.notification_url : std::string()));

    auto tcpServer = std::make_unique<TcpServer>(context.config.RTSP_address, context.config.RTSP_port);
    if (!tcpServer->start())
        return 1;

    std::unique_ptr<HttpApi> api;
    // Without an API address no control API is opened, and api stays null through to the shutdown.
    if (!context.config.API_address.empty()) {
        api = std::make_unique<HttpApi>(context.config.API_address, context.config.API_port,
                                        context.config.API_username, context.config.API_pass);
        if (!api->init())
            return 1;
    }

    LOG_INFO("Server successfully started");

    // Announced only after the listeners have started, so a start that fails on one of them is not
    // reported as a success.
    context.notificationManager->notify("ServerStarted", std::string("{\"version\":\"") + kServerVersion + "\"}");

    // Blocks here for the server's whole working life.
    runEventLoop(context);
    // From here on SIGTERM finds no handler that ends the exit in order.
    if (parentWatch)
        parentWatch->exiting();

    shutdownServer();

    // Everything that owns libevent objects goes before the event base.
    api.reset();
    // destroyEventLoop still runs the loop a few times, so the listeners must be gone by then or a
    // new connection could be accepted during the exit.
    tcpServer.reset();
    clearServerConnections();
    destroyEventLoop(context, signals);
    return 0;
}
