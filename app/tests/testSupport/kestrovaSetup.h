#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// A camera stand-in folder of a test's own (package root, parameter file,
// runtime folder, media server ports), made by the platform's set-up script
// around the media server under test, and the kestrova process run on it.
// Parallel tests each get their own folder, program path and ports.
class KestrovaSetup {
public:
    KestrovaSetup();
    ~KestrovaSetup();
    KestrovaSetup(const KestrovaSetup&) = delete;
    KestrovaSetup& operator=(const KestrovaSetup&) = delete;

    const std::string& folder() const { return root; }
    std::string packageRoot() const { return root + "/package"; }
    std::string paramRoot() const { return root + "/parameters"; }
    std::string paramFile() const { return paramRoot() + "/parameters.conf"; }
    std::string runtimeDir() const { return root + "/run"; }
    std::string pidFile() const { return runtimeDir() + "/kestrova_ms.pid"; }
    std::string configFile() const { return runtimeDir() + "/kestrova_ms_config.json"; }
    // The media server as this package starts it.
    std::string serverProgram() const { return packageRoot() + "/tools/kestrova_ms"; }
    int rtspPort() const { return rtsp; }
    int apiPort() const { return api; }
    // kestrova's event WebSocket server.
    int eventsPort() const { return events; }
    // kestrova's web API port ("--web-port").
    int webPort() const { return web; }
    // kestrova's notification server, which the media server reaches.
    int notificationPort() const { return notifications; }

    // kestrova's command line for this folder; "--web-port" and its value come last.
    std::vector<std::string> kestrovaArguments() const;
    // Starts kestrova with its output in log(); false when it cannot start.
    // `wrapper`: a command line that runs the program line given after it
    // in the same process (e.g. in a mount namespace of its own).
    bool startKestrova(const std::vector<std::string>& wrapper = {});
    pid_t kestrovaPid() const { return kestrova; }
    // Everything kestrova printed so far.
    std::string log() const;
    // Sends `signalNumber` and waits for kestrova's end; the exit status, or
    // -1 when it did not end in time or ended by a signal.
    int stopKestrova(int signalNumber, std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits for kestrova to end by itself; as stopKestrova.
    int waitKestrovaExit(std::chrono::seconds limit = std::chrono::seconds(60));

    // "parhandclient set <name> <value>" on this folder; its exit status.
    int parhandclientSet(const std::string& name, const std::string& value) const;

    // Processes whose first argument is this package's media server path.
    std::vector<pid_t> serverProcesses() const;
    // The pid in the pid file when it names a running server of this package; 0 otherwise.
    pid_t runningServer() const;
    // Waits for a running server named by the pid file other than `previous`.
    pid_t waitForServer(pid_t previous = 0, std::chrono::seconds limit = std::chrono::seconds(60)) const;
    // The HTTP status of an authorised GET of the server's stream list ("000": no answer).
    std::string apiStatus() const;

private:
    std::string root;
    int rtsp = 0;
    int api = 0;
    int events = 0;
    int web = 0;
    int notifications = 0;
    pid_t kestrova = -1;
};

// Polls `condition` every 20 ms until it holds or `limit` has passed.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Whole file; "" when it cannot be read.
std::string readTextFile(const std::string& path);
void writeTextFile(const std::string& path, const std::string& text);

// First argument of a process; "" when gone, a zombie or unreadable.
std::string processProgram(pid_t pid);
// Runs a program to its end (no shell); its exit status, -1 when it did not exit normally.
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr);
// Starts a program in the background (no shell); its pid.
pid_t spawnProgram(const std::vector<std::string>& argv, const std::string& outputFile = "/dev/null");
// Kills (SIGKILL) and reaps a child started by spawnProgram.
void killAndReap(pid_t pid);
