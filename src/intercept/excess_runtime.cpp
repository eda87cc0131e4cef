#include "base/velkorprotect.h"
#include "intercept/excess_runtime.h"

#include "intercept/intercept_rules.h"
#include "intercept/signal.h"

bool CheckExcessRuntime(const char *calling_file, int id, time_t now)
{
    auto &g = VG();
    if (g.long_running_secs <= 0 || g.long_running_deadline >= now) {
        return false;
    }
    // A blocked call leaves the deadline as it was; otherwise the next
    // signal is due one period from now.
    const FunctionInfo *info = FunctionInfoOf(id);
    if (SendSignalAndObey(calling_file, info ? info->name : nullptr, nullptr)) {
        return true;
    }
    g.long_running_deadline = now + g.long_running_secs;
    return false;
}
