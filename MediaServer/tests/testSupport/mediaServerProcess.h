#pragma once

#include "testSupport/childProcess.h"
#include "testSupport/tempDir.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The real kestrova_ms binary with its control API on a free loopback port
// (user "kvr", password "kelo"), driven with curl.
class MediaServerProcess {
public:
    struct Reply {
        int status = 0;   // HTTP status
        std::string body; // the whole body
        // The envelope's message: a JSON value as written, a string unquoted
        // and unescaped; "" when the body is not the envelope.
        std::string message;
    };

    MediaServerProcess();
    ~MediaServerProcess();
    MediaServerProcess(const MediaServerProcess&) = delete;
    MediaServerProcess& operator=(const MediaServerProcess&) = delete;

    // Starts the server and waits until it runs. `extraConfig` is added to the
    // configuration object as it is (",\"key\":value...").
    bool start(const std::string& notificationUrl = "", const std::string& logLevel = "debug",
               const std::string& extraConfig = "");
    // Runs the server with this resolv.conf, and this hosts file when one is
    // given, in place of the system's (see withResolvConf); false when this
    // machine does not allow it.
    bool useResolvConf(const std::string& path, const std::string& hostsFile = "");
    // SIGTERM; true when it ended normally with status 0.
    bool stop();

    // A POST of `body` (none when empty) with the API's credentials, or with
    // `curlOptions` in their place when given (e.g. {"-u", "kvr:wrong"} or {}).
    Reply post(const std::string& path, const std::string& body = "");
    Reply postWith(const std::string& path, const std::string& body, const std::vector<std::string>& curlOptions);
    // As post, calling `meanwhile` every few milliseconds until the reply
    // is in: a test that stamps what it takes in as it comes (a player's
    // frames) goes on taking it while a loaded machine starts curl and the
    // server answers.
    Reply post(const std::string& path, const std::string& body, const std::function<void()>& meanwhile);

    int apiPort() const { return port; }
    int rtspPort() const { return rtsp; }
    pid_t pid() const { return server->pid(); }
    // Everything the server printed so far.
    const std::string& output();
    // Waits until the server has printed `text` more than `times` times: a
    // line logged as a peer is closed may reach the pipe after the peer saw it.
    bool waitForLogged(const std::string& text, size_t times,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    Reply postWith(const std::string& path, const std::string& body, const std::vector<std::string>& curlOptions,
                   const std::function<void()>& meanwhile);

    TempDir dir{"mediaServer"};
    std::unique_ptr<ChildProcess> server = std::make_unique<ChildProcess>();
    int port = 0;
    int rtsp = 0;
    std::string resolvConf;
    std::string hostsFile;
};
