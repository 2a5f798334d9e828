#pragma once

#include "runtime/msProcessSettings.h"
#include "runtime/result.h"

#include <glib.h>
#include <string>

// The life of this package's media server process, as `settings` place and
// reach it. Start, stop and the watchdog run on the main thread; the pid
// file and /proc are their only state, besides when a start was last made.

// Ends every running media server of this package: SIGTERM first when the pid
// file names one, then SIGKILL to whatever is left; returns once none runs.
void stopMediaServer(const MediaServerSettings& settings);

// Writes the media server's configuration file and starts the server, in a
// process group of its own, watching this process: it ends when this process
// ends, however this process ends.
Result<void> startMediaServer(const MediaServerSettings& settings);

// Starts the media server unless the pid file names a running server of this
// package, or another process holds one of its ports (said once per port;
// user data: the const MediaServerSettings). Always TRUE, so that it
// stays installed as a GLib timeout.
gboolean mediaServerWatchdog(gpointer settings);

// Whether a refusal of the media server's API is expected now: this process
// started the server of these settings and it has not answered since, for
// less than a start's grace time (a server that never comes up is reported
// after it). Safe from any thread.
bool mediaServerStarting(const MediaServerSettings& settings);
// Whether requests may go to the server on this API port: always, unless
// this process runs that server (its watchdog does); then only while the
// server it started runs and listens on the API port itself, as seen at
// this call (one that died holds nothing, reaped or not), so that a
// server another run left holding the ports is never driven. Safe from any
// thread.
bool mediaServerReachable(int apiPort);
// The server's API answered: a refusal from now on means the server went
// away. Safe from any thread.
void mediaServerAnswered(const MediaServerSettings& settings);

// The configuration file's text (one line, no final newline).
std::string mediaServerConfigText(const MediaServerSettings& settings, const std::string& logLevelName);
