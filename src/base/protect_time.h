// The module's own time in a request ("divovuz" time): what its handlers
// spend, never the time of the calls they pass on.
#pragma once

#include "base/velkorprotect.h"
#include "base/timeval_math.h"

inline void AddProtectTime(const timeval &since)
{
    timeval now;
    gettimeofday(&now, nullptr);
    TimevalAdd(VG().stats.request_divovuz_time, TimevalSub(now, since));
}
