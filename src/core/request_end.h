// Request end: counting the request and folding its durations into the
// per-kind statistics.
#pragma once

#include <sys/time.h>

void EndOfRequestStats(const timeval *since, unsigned kind);
