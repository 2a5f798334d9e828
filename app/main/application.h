#pragma once

#include "output/networkScanner.h"
#include "output/output.h"
#include "runtime/msProcessSettings.h"
#include "runtime/paramsManager.h"
#include "web/httpServer.h"
#include "web/wsAdminServer.h"
#include "web/wsServer.h"

#include <glib.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The process-wide owner of the application's long-lived objects, which
// start-up (runApplication) makes and wires before the main loop runs.
class Application {
public:
    static Application& instance();

    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The media server this application runs and talks to; complete before
    // any thread starts, never changed after.
    const MediaServerSettings& mediaServerSettings() const { return msSettings; }
    ParamsManagerBase& params() const { return *paramsManager; }
    // The switcher output, for the parameter changes the main loop hands on;
    // null before start-up made it and after shutdown.
    Output* switcherOutput() const { return output.get(); }

private:
    Application() = default;
    friend int runApplication(int argc, char* argv[]);

    // Stops what serves other threads and processes, in the order that lets
    // nothing reach an object already gone: the servers stop accepting, the
    // output worker is joined and the scanner released. Runs before the media
    // server is stopped.
    void shutdown();
    // The stored configuration of the switcher output: the cached parameter
    // values, then the files of "localdata/" (under the mutex that guards
    // them).
    void configureOutput();

    MediaServerSettings msSettings;
    // Read once at start-up from "Properties.System.SerialNumber".
    std::string serialNumber;
    std::unique_ptr<ParamsManagerBase> paramsManager;
    // The web API; started at start-up, stopped first at shutdown.
    std::shared_ptr<HttpServer> httpServer;
    // Receives the media server's notifications; made at start-up, released
    // first by shutdown().
    std::shared_ptr<WsAdminServer> wsAdminServer;
    // The camera discovery; made at start-up, released by shutdown().
    std::shared_ptr<NetworkScanner> networkScanner;
    // The event server of the web interface; made at start-up, released last
    // by shutdown().
    std::shared_ptr<WsServer> wsServer;
    // Made at start-up, stopped and released by shutdown().
    std::shared_ptr<Output> output;
    // Guards the configuration files in the package's "localdata/" folder.
    std::mutex mutex;
};

// The application's camera parameters, in registration order.
std::vector<std::string> getParamNames();

// The whole run of the program: start-up, the main loop, shutdown. Returns
// the process's exit status.
int runApplication(int argc, char* argv[]);

gboolean onTerminationSignal(gpointer data);
gboolean onParamsRecheckTimer(gpointer data);
void onParamChanged(const gchar* name, const gchar* value, gpointer data);
gboolean processChangedParams(gpointer data);
