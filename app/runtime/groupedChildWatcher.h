#pragma once

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <unistd.h>

// What GroupedChild and its watcher program agree on. The watcher is started
// as "<watcher> <program> [<argument>...]" with standard input, output and
// error in place for the program, and:
namespace GroupedChildWatcher {

// The watcher's file name, beside the program that starts it.
inline constexpr const char* kProgramName = "kestrova_group";
// The read end of the starting process's watch pipe: end-of-file once that
// process has ended, however it ended.
inline constexpr int kWatchFd = 3;
// Where the watcher writes the errno (an int) of a program that could not
// be started; closed without a word once the program runs.
inline constexpr int kReportFd = 4;
// The first descriptor the watcher closes: everything from here up.
inline constexpr int kFirstUnused = 5;

// Makes what `attributes` start take every signal's default action with an
// empty mask (no handler or ignored signal of the starting process), with
// `flags` set besides.
inline void startWithDefaultSignals(posix_spawnattr_t& attributes, short flags = 0) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

// One line of /proc/<pid>/stat, "pid (name) state ppid pgrp ...", read in
// place: the name may hold anything, so it ends at the last ')'.
struct ProcStat {
    const char* nameBegin = nullptr;
    const char* nameEnd = nullptr;
    char state = 0;
    long parent = 0;
    long group = 0;
};

// False when `text` (terminated) is no such line.
inline bool parseProcStat(const char* text, ProcStat& stat) {
    const char* open = std::strchr(text, '(');
    const char* close = std::strrchr(text, ')');
    if (!open || !close || close < open || close[1] != ' ' || close[2] == '\0')
        return false;
    stat.nameBegin = open + 1;
    stat.nameEnd = close;
    stat.state = close[2];
    char* after = nullptr;
    stat.parent = std::strtol(close + 3, &after, 10);
    stat.group = std::strtol(after, nullptr, 10);
    return true;
}

// Whether /proc is of this process's PID namespace (/proc/self names this
// process): else its numbers are another namespace's, and a scan could find
// strangers, or nothing.
inline bool procShowsThisProcess() {
    char self[32];
    const ssize_t length = ::readlink("/proc/self", self, sizeof(self) - 1);
    if (length <= 0 || self[0] < '0' || self[0] > '9')
        return false;
    self[length] = '\0';
    char* end = nullptr;
    const long pid = std::strtol(self, &end, 10);
    return end && *end == '\0' && pid == ::getpid();
}

} // namespace GroupedChildWatcher
