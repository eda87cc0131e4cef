// The process id, read once per process: a system call per event is
// noticeable on the send path. A forked child reads its own.
#pragma once

#include <sys/types.h>

pid_t CurrentPid();
// Registers the refresh in forked children; called once at start-up.
void WatchForks();
