// The process id, read once per process: a system call per event is
// noticeable on the send path. A forked child reads its own.
#pragma once

#include <sys/types.h>

pid_t CurrentPid();
// The kernel's id of the calling thread (the process id on a process's
// first thread), read once per thread, again in a forked child.
pid_t CurrentTid();
// Registers the refresh in forked children; called once at start-up.
void WatchForks();
