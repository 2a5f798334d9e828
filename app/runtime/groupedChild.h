#pragma once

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
// The pid returned leads the group: a small copy of this process that runs
// the program as its child, watches parentWatchReadEnd() and ends the whole
// group (SIGKILL) when this process ends. It ends as the program ends, with
// the program's exit status (or by the program's signal), so the caller
// waits for it, and ends the group with kill(-pid, ...), as it would for
// the program itself. On failure (including a program that cannot be run)
// returns -1 with `error` set to the errno; nothing is left to wait for.
// `quiet`: standard error on /dev/null too, else this process's.
pid_t spawn(const std::vector<std::string>& argv, int outputFd, int& error, bool quiet = false);

// Waits for the end of a group started by spawn(), ends what the program
// left running in it, and returns the program's wait status.
int reap(pid_t pid);

} // namespace GroupedChild
