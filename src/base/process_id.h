// The process id, read once per process: a system call per event is
// noticeable on the send path. A forked child reads its own.
#pragma once

#include <cstdint>
#include <sys/types.h>

pid_t CurrentPid();
// The kernel's id of the calling thread (the process id on a process's
// first thread), read once per thread, again in a forked child.
pid_t CurrentTid();
// Changes in every forked child and never to 0: what was drawn per process
// (random keys) must be drawn again when it does.
uint32_t ForkGeneration();
// Registers the refresh in forked children; called once at start-up.
void WatchForks();
