#pragma once

#include <csignal>
#include <spawn.h>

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

} // namespace GroupedChildWatcher
