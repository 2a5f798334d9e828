#pragma once

#include <sys/types.h>

// Whether `pid` runs: a zombie that waits for its reaper does not, but one
// whose first thread has ended while its other threads run (it shows as a
// zombie) does.
bool processRuns(pid_t pid);
