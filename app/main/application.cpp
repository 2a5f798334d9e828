#include "main/application.h"

#include "cameraParameterFile.h"
#include "packageFolder.h"
#include "output/configurationFile.h"
#include "runtime/groupedChild.h"
#include "runtime/http.h"
#include "runtime/listenCheck.h"
#include "runtime/logger.h"
#include "runtime/msProcess.h"
#include "runtime/msProcessSettings.h"
#include "runtime/runtimeFolderLock.h"
#include "runtime/utilsFile.h"
#include "runtime/utilsString.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <glib-unix.h>
#include <utility>

namespace {

GMainLoop* mainLoop = nullptr;
std::vector<std::pair<std::string, std::string>> pendingParamChanges;
guint processTimeoutId = 0;
int webPort = 52490;
int eventsPort = 52491;

const char* const kUsage =
    "usage: kestrova [--package-root <folder>] [--param-root <folder>] [--runtime-dir <folder>]\n"
    "                [--ms-rtsp-port <port>] [--ms-api-port <port>] [--web-port <port>] [--events-port <port>]\n"
    "                [--notification-port <port>]\n"
    "  --package-root  the package folder with tools/ and localdata/ (default /usr/local/packages/kestrova/,\n"
    "                  or $KESTROVA_PACKAGE_ROOT)\n"
    "  --param-root    the folder of the camera parameter file (default /var/lib/kestrova-camera/,\n"
    "                  or $KESTROVA_PARAM_ROOT)\n"
    "  --runtime-dir   the folder of the media server's pid and configuration files (default /tmp/,\n"
    "                  or $KESTROVA_RUNTIME_DIR)\n"
    "  --ms-rtsp-port, --ms-api-port  the media server's ports (default 1554 and 7777)\n"
    "  --web-port      the web API's port on 127.0.0.1 (default 52490)\n"
    "  --events-port   the event WebSocket server's port on 127.0.0.1 (default 52491)\n"
    "  --notification-port  the port on 127.0.0.1 of the server to which the media server reports\n"
    "                  (default 52492)\n"
    "The media server's API credentials come from $KESTROVA_MS_API_USERNAME and $KESTROVA_MS_API_PASSWORD\n"
    "(default kvr and kelo).\n";

bool parsePort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(text);
    return port > 0 && port < 65536;
}

std::string folderWithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// Fills the platform folders and the media server settings; false (after a
// message) when the command line is wrong.
bool applyStartOptions(int argc, char* argv[], MediaServerSettings& settings, bool& helpShown) {
    if (const char* runtimeDir = std::getenv("KESTROVA_RUNTIME_DIR"); runtimeDir && *runtimeDir)
        settings.runtimeDir = folderWithSlash(runtimeDir);
    settings.readCredentialsFromEnvironment();
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "-h" || option == "--help") {
            std::fputs(kUsage, stdout);
            helpShown = true;
            return false;
        }
        static const std::vector<std::string> known = {"--package-root", "--param-root", "--runtime-dir",
                                                       "--ms-rtsp-port", "--ms-api-port", "--web-port",
                                                       "--events-port", "--notification-port"};
        if (std::find(known.begin(), known.end(), option) == known.end()) {
            std::fprintf(stderr, "kestrova: unknown option %s\n%s", option.c_str(), kUsage);
            return false;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "kestrova: %s needs a value\n%s", option.c_str(), kUsage);
            return false;
        }
        const std::string value = argv[++i];
        bool valid = !value.empty();
        if (option == "--package-root")
            PackageFolder::setRoot(value);
        else if (option == "--param-root")
            CameraParameterFile::setRoot(value);
        else if (option == "--runtime-dir")
            settings.runtimeDir = folderWithSlash(value);
        else if (option == "--web-port")
            valid = parsePort(value, webPort);
        else if (option == "--ms-rtsp-port")
            valid = parsePort(value, settings.rtspPort);
        else if (option == "--ms-api-port")
            valid = parsePort(value, settings.apiPort);
        else if (option == "--events-port")
            valid = parsePort(value, eventsPort);
        else
            valid = parsePort(value, settings.notificationPort);
        if (!valid) {
            std::fprintf(stderr, "kestrova: invalid value for %s: %s\n", option.c_str(), value.c_str());
            return false;
        }
    }
    return true;
}

// The boundary of a GLib callback: what escapes is logged and the main loop
// goes on; a repeating source keeps running (`keep`), a one-shot ends.
template <gboolean (*Callback)(gpointer), gboolean keep>
gboolean guarded(gpointer data) {
    try {
        return Callback(data);
    } catch (const std::exception& error) {
        Logger::log(std::string("Main loop callback failed: ") + error.what(), Logger::Error);
    } catch (...) {
        Logger::log("Main loop callback failed", Logger::Error);
    }
    return keep;
}

void guardedParamChanged(const gchar* name, const gchar* value, gpointer data) {
    try {
        onParamChanged(name, value, data);
    } catch (const std::exception& error) {
        Logger::log(std::string("Parameter change failed: ") + error.what(), Logger::Error);
    } catch (...) {
        Logger::log("Parameter change failed", Logger::Error);
    }
}

// The package's install script, run once; its outcome is its own business.
void runInstallScript() {
    const std::string script = PackageFolder::path("install.sh");
    if (!g_file_test(script.c_str(), G_FILE_TEST_IS_EXECUTABLE))
        return;
    // Like every program this process runs, it ends with it.
    int error = 0;
    const pid_t pid = GroupedChild::spawn({script}, -1, error, true);
    if (pid > 0)
        GroupedChild::reap(pid);
}

std::string cachedParam(const std::string& name) {
    const auto& params = Application::instance().params().getParams();
    auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
}

} // namespace

Application& Application::instance() {
    static Application application;
    return application;
}

Application::~Application() {
    shutdown();
    paramsManager.reset();
}

void Application::shutdown() {
    // In this order: the notification, web API and event servers stop
    // reaching the output, so nothing calls it any more; the output worker
    // is joined, with no lock held that it waits for, and the media server
    // cleared; the camera discovery is released.
    wsAdminServer.reset();
    // Released, not only stopped: it holds the output, the discovery and
    // the event server.
    httpServer.reset();
    if (output) {
        output->Stop();
        output.reset();
    }
    networkScanner.reset();
    // Last: the output worker and the other servers send through it until
    // they are gone.
    wsServer.reset();
}

void Application::configureOutput() {
    output->setSettings(cachedParam("Settings"));
    output->setRtspAccessTokenCloud(cachedParam("RTSPAccessTokenCloud"));
    output->setRtspAccessToken(cachedParam("RTSPAccessToken"));
    output->setDefaultPlaylist(cachedParam("DefaultPlaylist"));
    output->setMasterAudio(cachedParam("MasterAudio"));
    output->setSecondaryAudio(cachedParam("SecondaryAudio"));

    // A file that cannot be read or is refused leaves its part out (the
    // output comes up without streams rather than not at all) and stays as
    // it is until an operator sets it; its get answers the error.
    std::lock_guard lock(mutex);
    const auto load = [this](const std::string& file, const std::string& label,
                             Result<void> (Output::*set)(const std::string&), const char* without) {
        const std::string path = PackageFolder::path("localdata/" + file);
        // A set that a crash or a power cut stopped may have left a full copy
        // beside the file; the next set would remove it, but may never come.
        Utils::removeReplacementLeftovers(path);
        const Result<std::string> text = ConfigurationFile::read(path);
        const Result<void> taken = text ? ((*output).*set)(*text) : Result<void>(fail(text.error()));
        if (taken)
            return true;
        Logger::log("Invalid " + label + ": " + taken.error() + "; " + without, Logger::Error);
        return false;
    };
    if (!load("streams.txt", "streams", &Output::setStreams, "the output starts without streams until they are set"))
        (void)output->setStreams("{}");
    load("playlists.txt", "playlists", &Output::setPlaylists, "no playlists until they are set");
    load("trackers.txt", "trackers", &Output::setTrackers, "no trackers until they are set");
}

std::vector<std::string> getParamNames() {
    return {"Version",         "RTSPAccessTokenCloud", "RTSPAccessToken", "Settings",
            "DefaultPlaylist", "MasterAudio",          "SecondaryAudio",  "LogLevel"};
}

// Whether the process that started this one left `signalNumber` ignored.
bool signalIgnoredAtStart(int signalNumber) {
    struct sigaction current {};
    return ::sigaction(signalNumber, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
           current.sa_handler == SIG_IGN;
}

gboolean onTerminationSignal(gpointer) {
    Logger::log("Caught termination signal!", Logger::Debug);
    if (mainLoop)
        g_main_loop_quit(mainLoop);
    return TRUE;
}

gboolean onParamsRecheckTimer(gpointer) {
    Application::instance().params().update();
    return FALSE;
}

void onParamChanged(const gchar* name, const gchar* value, gpointer) {
    Logger::log(std::string("Parameter \"") + name + "\" changed", Logger::Info);
    pendingParamChanges.emplace_back(name, value);
    if (processTimeoutId != 0)
        g_source_remove(processTimeoutId);
    processTimeoutId = g_timeout_add(200, guarded<processChangedParams, FALSE>, nullptr);
}

gboolean processChangedParams(gpointer) {
    Logger::log("Process changed params", Logger::Info);
    processTimeoutId = 0;
    ParamsManagerBase& params = Application::instance().params();
    bool logLevelChanged = false;
    for (const auto& [name, value] : pendingParamChanges) {
        if (!params.updateParam(name, value))
            continue;
        if (name.find("LogLevel") != std::string::npos) {
            logLevelChanged = true;
            continue;
        }
        Output* output = Application::instance().switcherOutput();
        if (!output)
            continue;
        // "RTSPAccessTokenCloud" before "RTSPAccessToken", its prefix.
        if (name.find("RTSPAccessTokenCloud") != std::string::npos)
            output->setRtspAccessTokenCloud(value);
        else if (name.find("RTSPAccessToken") != std::string::npos)
            output->setRtspAccessToken(value);
        else if (name.find("Settings") != std::string::npos)
            output->setSettings(value);
        else if (name.find("DefaultPlaylist") != std::string::npos)
            output->setDefaultPlaylist(value);
        else if (name.find("MasterAudio") != std::string::npos)
            output->setMasterAudio(value);
        else if (name.find("SecondaryAudio") != std::string::npos)
            output->setSecondaryAudio(value);
    }
    if (logLevelChanged) {
        const std::string levelName = cachedParam("LogLevel");
        // The watchdog starts the media server again with the new level.
        if (Logger::levelFromName(levelName) != Logger::getLevel())
            stopMediaServer(Application::instance().mediaServerSettings());
        Logger::setLevelFromName(levelName);
    }
    pendingParamChanges.clear();
    return FALSE;
}

int runApplication(int argc, char* argv[]) {
    // Read before anything here could change it.
    const bool hangUpIgnored = signalIgnoredAtStart(SIGHUP);
    // An ignored SIGCHLD, kept across exec from whoever started this
    // process, would reap every program it runs unseen, so that no end
    // could be learnt.
    ::signal(SIGCHLD, SIG_DFL);
    Application& application = Application::instance();
    MediaServerSettings& msSettings = application.msSettings;
    bool helpShown = false;
    if (!applyStartOptions(argc, argv, msSettings, helpShown))
        return helpShown ? 0 : 1;
    // Before anything touches the media server or its files.
    static RuntimeFolderLock runtimeLock;
    if (const Result<void> locked = runtimeLock.acquire(msSettings.runtimeDir); !locked) {
        std::fprintf(stderr, "kestrova: %s\n", locked.error().c_str());
        Logger::log(locked.error(), Logger::Error);
        return 1;
    }

    runInstallScript();

    // A hang-up (the terminal closed) ends the run as a termination does,
    // unless whoever started this process ignores it (nohup, a supervisor):
    // then it stays ignored. Whatever ends this process otherwise (SIGQUIT,
    // a crash, SIGKILL) ends its media server too: the server watches it
    // (startMediaServer).
    for (int signalNumber : {SIGINT, SIGTERM})
        g_unix_signal_add(signalNumber, guarded<onTerminationSignal, TRUE>, nullptr);
    if (!hangUpIgnored)
        g_unix_signal_add(SIGHUP, guarded<onTerminationSignal, TRUE>, nullptr);

    application.paramsManager = std::make_unique<ParamsManager>("kestrova");
    for (const std::string& name : getParamNames()) {
        if (!application.paramsManager->addParam(name) ||
            !application.paramsManager->registerCallback(name, guardedParamChanged)) {
            Logger::log("Invalid parameter: " + name, Logger::Error);
            return 1;
        }
    }
    application.serialNumber = application.paramsManager->getParam("Properties.System.SerialNumber").valueOr("");
    Http::init();

    Logger::setLevelFromName(cachedParam("LogLevel"));
    stopMediaServer(msSettings);

    // Everything another thread reads is published before the first thread
    // starts: the settings with the notification credentials, then each
    // server before the servers whose handlers reach it (the web API reads
    // the event server). The credentials are fresh for every run: the media
    // server gets them in its configuration file (readable by this user
    // only), nobody else can know them.
    msSettings.notificationUser = Utils::randomString(16);
    msSettings.notificationPassword = Utils::randomString(32);

    // Scans once now, then every 60 seconds on the main loop.
    application.networkScanner = std::make_shared<NetworkScanner>();

    application.wsServer = std::make_shared<WsServer>();
    // The output's events go to the event server; camera discovery finds the
    // streams configured by mDNS name.
    application.output = std::make_shared<Output>(
        msSettings, application.wsServer, [scanner = application.networkScanner](const std::string& mdnsName) {
            return scanner->getIp(mdnsName);
        });
    // The handlers reach the output through the pointer given here: the
    // output must exist by now (null: the notifications reach only the web
    // clients).
    application.wsAdminServer = std::make_shared<WsAdminServer>(application.wsServer, application.output,
                                                                msSettings.notificationUser,
                                                                msSettings.notificationPassword);
    HttpServer::Services webServices;
    webServices.output = application.output;
    webServices.networkScanner = application.networkScanner;
    webServices.events = application.wsServer;
    webServices.mediaServer = msSettings;
    webServices.configurationFiles = &application.mutex;
    application.httpServer = std::make_shared<HttpServer>(HttpServer::Limits(), std::move(webServices));
    // A server that cannot start ends start-up with 1, saying which port
    // and why (the libraries keep the bind's error to themselves). What
    // runs already (the discovery's thread, the servers started) is ended
    // first, not left to the exit's destructors.
    const auto cannotStart = [&application](const std::string& why) {
        Logger::log("Cannot start " + why, Logger::Error);
        application.shutdown();
        Http::cleanup();
        return 1;
    };
    const auto onPort = [](const std::string& server, int port) {
        const int error = ListenCheck::bindError("127.0.0.1", port);
        return server + " on port " + std::to_string(port) + ": " +
               (error != 0 ? std::string(std::strerror(error)) : "the port itself could be bound");
    };
    if (!application.wsServer->start(eventsPort))
        return cannotStart(onPort("websocket server", eventsPort));
    if (!application.httpServer->start(webPort))
        return cannotStart(onPort("http API server", webPort));
    if (msSettings.notificationUser.empty() || msSettings.notificationPassword.empty())
        return cannotStart("admin websocket server: no credentials for the media server");
    if (!application.wsAdminServer->start(msSettings.notificationPort))
        return cannotStart(onPort("admin websocket server", msSettings.notificationPort));

    g_timeout_add_seconds(1, guarded<onParamsRecheckTimer, FALSE>, nullptr);
    g_timeout_add_seconds(5, guarded<mediaServerWatchdog, TRUE>, &msSettings);
    mediaServerWatchdog(&msSettings);

    application.configureOutput();
    application.output->Start();

    Logger::log("Application successfully started", Logger::Debug);
    mainLoop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(mainLoop);

    application.shutdown();
    stopMediaServer(msSettings);
    Http::cleanup();
    g_main_loop_unref(mainLoop);
    mainLoop = nullptr;
    return 0;
}
