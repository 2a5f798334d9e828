#pragma once

#include <sys/types.h>

// Whether `pid` runs: a zombie that waits for its reaper does not, but one
// whose first thread has ended while its other threads run (it shows as a
// zombie) does. False also when its stat line cannot be read: a leftover is
// shown to run before it is shown gone (processGone()).
bool processRuns(pid_t pid);

// Whether `pid` has gone: /proc has no such process, or shows it dead or as
// a zombie that does not run. False when its stat line is there but cannot
// be read, so that a parser that fails never shows a process gone.
bool processGone(pid_t pid);
