#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Programs this process runs that must never outlive it, however it ends (a
// crash or SIGKILL included), with whatever they start.
namespace GroupedChild {

// The read end of a pipe whose write end this process alone holds for its
// whole life (close-on-exec, and closed by every copy of this process that
// does not run a program). It sees end-of-file when this process ends,
// however it ends. -1 when there is no pipe. Close-on-exec: a program that
// is to watch it gets a copy.
int parentWatchReadEnd();

// Starts `argv` in a process group of its own, with standard input on
// /dev/null, standard output on `outputFd` (-1: /dev/null), default signal
// handling and an empty signal mask, and nothing else of this process open.
// A program name without '/' is looked up on PATH.
//
// The pid returned leads the group: the watcher program (kestrova_group,
// beside this process's program, started without a copy of this process),
// which runs the program as its child and watches parentWatchReadEnd().
// When the program ends, it ends everything the program left (in its group,
// or started below it) and then ends as the program ended, with its exit
// status (or by its signal); when this process ends, it ends all of it at
// once. So the caller waits for it as it would for the program itself, and
// ends the group early with end(pid); a pipe that the program's output went
// to sees end-of-file by the time the program's end is reported. On failure
// (including a program that cannot be run) returns -1 with `error` set to
// the errno; nothing is left to wait for. Where /proc does not show this
// process (another PID namespace, or none), what the program leaves outside
// its group cannot be found: only its group ends with it, as the log says
// once.
// `quiet`: standard error on /dev/null too, else this process's.
pid_t spawn(const std::vector<std::string>& argv, int outputFd, int& error, bool quiet = false);

// Ends a group started by spawn() now: its watcher ends the program and
// everything the program started, in the group or not, and then ends as
// killed by SIGKILL. The caller still waits for `pid` (or reap()s it).
// False, and nothing is sent, when the watcher has ended already or cannot
// be waited for (ended()): its number may be another's then. Never after
// `pid` was reaped.
bool end(pid_t pid);

// How long a watcher that was asked to end (end()), or whose program has
// ended, may take to end what is left: one that takes longer waits on a
// process that does not die (uninterruptible sleep).
inline constexpr std::chrono::milliseconds kEndLimit{2000};

// Waits for the end of a group started by spawn(), at most `limit`, ends
// what the program left running in it, and returns the program's wait
// status. Nothing when the wait fails (the end cannot be learnt, e.g. with
// SIGCHLD ignored) or the watcher has not ended within `limit`: then what is
// left is logged, and the watcher is reaped later, by a later spawn().
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds::max());

// Whether the watcher `pid` has ended (reap() returns at once then), or
// cannot be waited for (reap() fails at once).
bool ended(pid_t pid);

} // namespace GroupedChild
