// The "stats" object of the module report, built from a thread's counters.
#pragma once

struct cJSON;
struct VelkorStats;

// Adds "start", every non-zero counter and time (in milliseconds), the
// per-kind request statistics and the per-function call counts, in report
// order.
void DumpStatsToJson(const VelkorStats &stats, cJSON *object);
