#include "base/velkorprotect.h"
#include "intercept/setting_watch.h"
#include "module/request_end.h"
#include "requests/request_fields.h"

#include "agent/module_report.h"
#include "agent/agent_code.h"
#include "halt/script_gate.h"
#include "halt/stop_execution.h"
#include "base/timeval_math.h"
#include "rasp/published_vars.h"

void EndOfRequestStats(VelkorStats &s, const timeval &now, unsigned kind)
{
    if (kind > 2) {
        return;
    }
    // Most requests spend no time in the module.
    const timeval &own = s.request_divovuz_time;
    if (own.tv_sec == 0 && own.tv_usec == 0) {
        FoldZeroDuration(s.longest_divovuz_request_ms[kind], s.shortest_divovuz_request_ms[kind]);
    } else {
        FoldDuration(s.longest_divovuz_request_ms[kind], s.shortest_divovuz_request_ms[kind],
                     s.total_divovuz_request_time_ms[kind], own);
    }
    FoldDuration(s.longest_request_ms[kind], s.shortest_request_ms[kind], s.total_request_time_ms[kind],
                 TimevalSub(now, s.request_start));
}

PHP_RSHUTDOWN_FUNCTION(velkorprotect)
{
    auto &g = VG();
    g.request_open = 0;
    bool diagnostic = g.script_gate == kGateSkipScripts;
    // Nothing armed in this request may stop the next one, which may serve
    // another client.
    OpenScriptGate(g);
    // Every run of the code has ended by now (destructors and suspended
    // Fibers are done with before modules end their requests), even one a
    // bailout cut short.
    g.rasp_code_cache.variables_in_use = 0;
    ReleasePublishedVariables();
    if (g.rasp_code_cache.op_array || g.rasp_code_cache.variables) {
        ReleaseAgentCode(g.rasp_code_cache);
    }
    // The log file a run-time error_log setting named, written since.
    ReportSettingWrites();
    // Output handlers have all ended by now: a block message held back
    // while one ran can go out.
    if (g.halt_message_pending) {
        WriteHeldBlockMessage();
    }
    CloseRequestFields(g);
    // A diagnostic request ran none of its scripts and is not counted.
    if (diagnostic) {
        return SUCCESS;
    }
    unsigned kind = static_cast<unsigned>(g.stats.request_kind);
    if (kind <= 2) {
        g.stats.total_requests[kind]++;
    }
    if (g.stats.start == 0) {
        return SUCCESS;
    }
    // One clock reading serves the durations and the report schedule.
    timeval now;
    gettimeofday(&now, nullptr);
    EndOfRequestStats(g.stats, now, kind);
    if (now.tv_sec > g.next_stats_time) {
        SendModuleDataToAgent(kReportRunning);
        g.next_stats_time = now.tv_sec + g.stats_interval_secs;
        g.stats_pending = 0;
    }
    return SUCCESS;
}
