#pragma once

#include <string>

#include <event2/event.h>

// The media server's process shell: command line, pid file, configuration,
// event loop with its signal events, and the orderly shutdown.

struct ServerConfig;

extern const char* const kServerVersion;

// Runs the media server from its command line; returns the exit status.
int runServer(int argc, char* argv[]);

void printUsage();

// Writes the text to the file, truncating or appending. Refuses to follow a
// symbolic link at the path. False when the file cannot be opened or written.
bool writePidFile(const std::string& path, const std::string& text, bool append);
bool fileExists(const std::string& path);

// Applies the logger settings of the configuration.
void setupLogger();
// Connection time-outs from the configuration.
void applyConnectionLimits(const ServerConfig& config);

void handleTermination(evutil_socket_t signalNumber, short events, void* arg);
void handleSigpipe(evutil_socket_t signalNumber, short events, void* arg);

// Removes the pid file, clears the registries and releases the shared services.
void shutdownServer();
