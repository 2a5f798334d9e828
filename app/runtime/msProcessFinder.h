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

// A descriptor of a process that is a TCP socket listening on a port, and
// that socket's inode (fd -1: none).
struct ListeningSocket {
    int fd = -1;
    unsigned long inode = 0;
};
// The descriptor of `pid` listening on `port` (any address).
ListeningSocket listeningSocketOf(pid_t pid, int port);
// Whether `pid` still holds `socket` under its descriptor: false once the
// process has ended, reaped or not (an ended process holds no descriptor).
bool stillHolds(pid_t pid, const ListeningSocket& socket);
// A process of this user that holds a socket listening on `port`; 0 when
// none can be seen.
pid_t listenerOf(int port);
// The program a process runs, for messages ("" when it cannot be read).
std::string programOf(pid_t pid);

} // namespace MsProcessFinder
