// Request end: counting the request and folding its durations into the
// per-kind statistics.
#pragma once

#include <sys/time.h>

struct VelkorStats;

// Folds the request's durations, measured up to now, into its kind's.
void EndOfRequestStats(VelkorStats &s, const timeval &now, unsigned kind);
