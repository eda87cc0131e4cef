// Request start: accounting, schedule, request id, client and diagnostic
// requests.
#include "base/velkorprotect.h"
#include "intercept/setting_watch.h"

#include "agent/module_report.h"
#include "module/ini.h"
#include "module/module_callbacks.h"
#include "requests/request_classify.h"
#include "halt/script_gate.h"
#include "module/thread_start.h"
#include "intercept/user_function_hook.h"
#include "module/status_page.h"
#include "iptrack/ip_table.h"
#include "requests/request_fields.h"
#include "agent/framing.h"
#include "halt/stop_execution.h"
#include "base/timeval_math.h"
#include "rasp/rasp_eval.h"

#include <cjson/cJSON.h>

extern "C" {
#include "zend_exceptions.h"
}

namespace {

void KeepReportSchedule(VelkorGlobals &g, time_t now)
{
    if (now <= g.next_stats_time) {
        return;
    }
    // The first request to find the report overdue only marks it; request
    // end, or the next request start, sends it.
    if (g.stats_pending) {
        SendModuleDataToAgent(kReportRunning);
        g.next_stats_time = now + g.stats_interval_secs;
        g.stats_pending = 0;
    } else {
        g.stats_pending = 1;
    }
}

void OpenAccounting(VelkorGlobals &g, time_t now)
{
    g.stats.request_divovuz_time = timeval{0, 0};
    g.long_running_deadline = g.long_running_secs >= 1 ? now + g.long_running_secs : -1;
    g.current_high_risk_count = 0;
    g.current_create_mutate_count = 0;
    g.halted = 0;
    g.reporting_call = nullptr;
    g.loader_environment_set = 0;
    g.loader_name_count = 0;
    ForgetSettingChanges();
    g.halt_message_written = 0;
    g.halt_message_pending = 0;
    KeepUserFunctionWindow(g, now);
    g.in_eval = 0;
    g.eval_depth = 0;
    g.stats.request_kind = RequestKindOf(SG(request_info).request_method);
}

// Looks at the request URI for a diagnostic trigger when the status page is
// on, and puts the client into the address table when that is on. For a
// client the operator does not trust, a trigger is an ordinary query
// string.
void ReadRequestFields(VelkorGlobals &g, time_t now)
{
    if (g.status_page_enabled) {
        DiagnosticRequest trigger = DiagnosticTriggerOf(RequestUri(g));
        if (trigger != kOrdinaryRequest && IsTrustedClient(diagnostic_clients, RequestRemoteAddress(g))) {
            g.status_request = trigger;
            return;
        }
    }
    if (g.track_ip_requests) {
        if (const char *ip = RequestClientIp(g)) {
            insert_or_update_ip_hash_table(g, ip, now);
        }
    }
}

// Answers a diagnostic request in place of its scripts. The request then
// runs to its normal end without running them: ending it from here would
// skip the request end of every extension, leaving their state (session
// locks, request memory) behind.
void AnswerDiagnosticRequest(VelkorGlobals &g, const char *script_path)
{
    if (g.status_request == kStatusRequest) {
        WriteStatusPage();
    } else {
        WriteActionResponse(script_path);
    }
    g.status_request = 0;
    CloseScriptGate(kGateSkipScripts);
}

// The agent's RASP code runs once before the request's scripts, and may
// report or block the request. A block (or an exit() in the code) stops the
// main script before its first instruction: at this point no PHP code is
// running that an exit() could end.
void EvaluateAtRequestStart(VelkorGlobals &g, const char *script_path)
{
    if (!g.rinit_enabled || !g.rasp_eval) {
        return;
    }
    OuterEvaluation outer;
    EnterEvaluation(outer);
    PublishCall(outer, "rinit", nullptr);
    g.stats.total_rasp_rinit_calls++;
    timeval started;
    gettimeofday(&started, nullptr);
    bool ran = EvalRaspCodeTimed(g.rasp_eval, g.stats.total_rasp_rinit_eval_time_ms, started);
    bool exiting = EG(exception) != nullptr;
    cJSON *detail = nullptr;
    RaspEvalOutcome outcome = ran && !exiting ? GetRaspEvalResult(&detail) : kRaspNone;
    // The scripts of the request start without the code's variables.
    LeaveEvaluation(outer);
    if (exiting) {
        zend_clear_exception();
        CloseScriptGate(kGateExitNext);
        return;
    }
    if (!ran) {
        g.stats.total_rasp_rinit_eval_error++;
        snprintf(g.last_error, sizeof g.last_error, "Error in RASP eval for rinit");
        return;
    }
    if (outcome == kRaspNone) {
        cJSON_Delete(detail);
        return;
    }
    // Always with detail: the halt is then the gate's, never an exit()
    // outside any script.
    if (!detail) {
        detail = cJSON_CreateObject();
    }
    VELKOR_STOP_EXECUTION(kKindRaspActivation, script_path, "rinit", detail, outcome, nullptr);
}

} // namespace

PHP_RINIT_FUNCTION(velkorprotect)
{
#if defined(ZTS) && defined(COMPILE_DL_VELKORPROTECT)
    // The thread's globals constructor set it, unless another thread ran
    // the constructor for it; a thread keeps its own storage for life.
    if (UNEXPECTED(!ZEND_TSRMLS_CACHE)) {
        ZEND_TSRMLS_CACHE_UPDATE();
    }
#endif
    auto &g = VG();
    if (ThreadAwaitsStart(g)) {
        StartRequestThread(g);
    }
    gettimeofday(&g.stats.request_start, nullptr);
    time_t now = g.stats.request_start.tv_sec;
    g.request_open = 1;
    // Request memory of a request that never reached its end is gone.
    g.published = nullptr;
    OpenRequestFields(g);
    g.rasp_code_cache = AgentCodeCache{};
    KeepReportSchedule(g, now);
    const char *script_path = SG(request_info).path_translated;
    OpenAccounting(g, now);
    if (g.request_fields_source == kFieldsNone) {
        return SUCCESS;
    }
    ReadRequestFields(g, now);
    EvaluateAtRequestStart(g, script_path);
    if (g.status_request != kOrdinaryRequest && g.script_gate == kGateOpen) {
        AnswerDiagnosticRequest(g, script_path);
    }
    return SUCCESS;
}
