#pragma once

#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

// Finds the processes of one program by its exact path, so that stopping "the
// media server" never reaches another package's server or a process that
// merely has the same name. A process matches when its first argument is the
// path as given and its executable is the file that path resolves to now.
// Processes of other users (unreadable executable link) and zombies never match.
namespace MsProcessFinder {

bool isProcessOf(pid_t pid, const std::string& programPath);
std::vector<pid_t> processesOf(const std::string& programPath);
// A pid read from a pid file: decimal digits only, a positive pid_t; 0 otherwise.
pid_t parsePid(const std::string& text);

// Whether `pid` holds a TCP socket listening on `port` (any address).
bool holdsListeningPort(pid_t pid, int port);
// A process of this user that holds a socket listening on `port`; 0 when
// none can be seen.
pid_t listenerOf(int port);
// The program a process runs, for messages ("" when it cannot be read).
std::string programOf(pid_t pid);

} // namespace MsProcessFinder
