#include "core/velkorprotect.h"
#include "rasp/builtin_hooks.h"

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>

#include "agent/module_report.h"
#include "core/protect_time.h"
#include "core/stop_execution.h"
#include "agent/framing.h"
#include "rasp/hook_slots.h"
#include "rasp/rasp_eval.h"
#include "rasp/slot_handlers.h"

namespace {

void velkor_builtin_internal(int slot, zend_execute_data *execute_data, zval *return_value);

// Slot k's replacement handler; the same in every thread.
VELKOR_DEFINE_SLOT_HANDLERS(velkor_builtin_function_handler, velkor_builtin_internal, kBuiltinHandlers)

// The call's arguments as a PHP array, in order; a by-reference argument
// stays a reference, so the code sees (and may change) the variable.
void CollectArguments(zend_execute_data *execute_data, zval *args)
{
    uint32_t count = ZEND_CALL_NUM_ARGS(execute_data);
    array_init_size(args, count);
    for (uint32_t i = 0; i < count; i++) {
        zval *arg = ZEND_CALL_ARG(execute_data, i + 1);
        Z_TRY_ADDREF_P(arg);
        zend_hash_next_index_insert_new(Z_ARRVAL_P(args), arg);
    }
}

// Runs the RASP code for one call. True when the call must not run (a
// block, or an exit() in the code).
bool EvaluateCall(VelkorGlobals &g, const HookSlot &entry, zend_execute_data *execute_data)
{
    const char *file_name = zend_get_executed_filename();
    zval args;
    bool with_args = ZEND_CALL_NUM_ARGS(execute_data) > 0;
    if (with_args) {
        CollectArguments(execute_data, &args);
    }
    PopulateVSADSettings(entry.name, with_args ? &args : nullptr);
    g.stats.total_rasp_eval_calls++;
    bool ran = EvalRaspCodeTimed(g.rasp_eval, g.stats.total_rasp_eval_time_ms);
    // exit() in the code: the script ends here, the call never runs.
    if (EG(exception)) {
        return true;
    }
    if (!ran) {
        g.stats.rinit_eval_error_count++;
        snprintf(g.last_error, sizeof g.last_error, "Error in RASP eval for %s", entry.name);
        return false;
    }
    cJSON *detail = nullptr;
    RaspEvalOutcome outcome = GetRaspEvalResult(&detail);
    if (outcome == kRaspNone) {
        cJSON_Delete(detail);
        return false;
    }
    VELKOR_STOP_EXECUTION(kKindRaspActivation, file_name, entry.name, detail, outcome, nullptr);
    return outcome == kRaspBlock || EG(exception);
}

// Never while a script compiles (a compile-time evaluation of the
// function): agent code must not run inside the compiler.
bool WantsEvaluation(const VelkorGlobals &g, const HookSlot &entry)
{
    return entry.saved_handler && g.rasp_eval && g.rinit_enabled && !g.in_eval && entry.name &&
           !CG(in_compilation);
}

void KeepReportScheduleAfterCall(VelkorGlobals &g, time_t now)
{
    if (now > g.next_stats_time) {
        SendModuleDataToAgent(kReportRunning);
        g.next_stats_time = now + g.stats_interval_secs;
        g.stats_pending = 0;
    }
}

void velkor_builtin_internal(int slot, zend_execute_data *execute_data, zval *return_value)
{
    if (DeclineCompileTimeCall()) {
        return;
    }
    auto &g = VG();
    const HookSlot &entry = g.builtin_hooks[slot];
    RawHandler saved = entry.saved_handler;
    // Without RASP code (or inside it) a hooked call is the call itself:
    // no clock is read.
    if (WantsEvaluation(g, entry)) {
        timeval started;
        gettimeofday(&started, nullptr);
        bool stop = EvaluateCall(g, entry, execute_data);
        AddProtectTime(started);
        if (stop) {
            return;
        }
        if (saved) {
            saved(execute_data, return_value);
        }
        KeepReportScheduleAfterCall(g, started.tv_sec);
        return;
    }
    if (saved) {
        saved(execute_data, return_value);
    }
}

} // namespace

bool IsBuiltinSlotHandler(RawHandler handler)
{
    for (zif_handler own : kBuiltinHandlers) {
        if (handler == own) {
            return true;
        }
    }
    return false;
}

void UnhookBuiltinFunctions()
{
    auto &g = VG();
    for (HookSlot &entry : g.builtin_hooks) {
        if (!entry.name) {
            break;
        }
        ReleaseFromSlot(entry.name, kBuiltinHandlers[&entry - g.builtin_hooks], entry.saved_handler);
        std::free(entry.name);
        entry.name = nullptr;
    }
}

void HookBuiltinFunctions(const cJSON *names)
{
    auto &g = VG();
    UnhookBuiltinFunctions();
    if (!cJSON_IsArray(names)) {
        return;
    }
    int k = 0;
    const cJSON *item;
    cJSON_ArrayForEach(item, names) {
        if (k == kHookSlotCount) {
            break;
        }
        const char *name = cJSON_GetStringValue(item);
        zend_internal_function *function = HookableFunction(name);
        if (!function) {
            continue;
        }
        HookSlot &entry = g.builtin_hooks[k];
        entry.name = strdup(name);
        if (!entry.name) {
            break;
        }
        TakeIntoSlot(function, kBuiltinHandlers[k], &entry.saved_handler);
        k++;
    }
}

void ReplaceBuiltinHooks(VelkorGlobals &, const cJSON *names)
{
    HookBuiltinFunctions(names);
}

void ForgetBuiltinHooks(VelkorGlobals &g)
{
    for (HookSlot &entry : g.builtin_hooks) {
        std::free(entry.name);
        entry.name = nullptr;
    }
}

void WriteHookedBuiltinNames()
{
    const auto &g = VG();
    for (int k = 0; k < kHookSlotCount && g.builtin_hooks[k].name; k++) {
        php_printf("%s%s", k ? ", " : "", g.builtin_hooks[k].name);
    }
}
