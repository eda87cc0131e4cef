#include "base/velkorprotect.h"
#include "rasp/builtin_hooks.h"

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>

#include "agent/agent_code.h"
#include "agent/module_report.h"
#include "base/protect_time.h"
#include "halt/stop_execution.h"
#include "agent/framing.h"
#include "rasp/call_forms.h"
#include "rasp/function_gate.h"
#include "rasp/rasp_eval.h"

namespace {

// Named arguments a variadic function collected apart from the positional
// ones (`call_user_func('f', command: 'id')`).
bool HasNamedExtras(const zend_execute_data *execute_data)
{
    return (ZEND_CALL_INFO(execute_data) & ZEND_CALL_HAS_EXTRA_NAMED_PARAMS) && execute_data->extra_named_params;
}

// The call's arguments as a PHP array: the positional ones in order, then
// the named extras under their names, so that no argument is hidden from
// the code. A by-reference argument stays a reference, so the code sees
// (and may change) the variable.
void CollectArguments(zend_execute_data *execute_data, zval *args)
{
    uint32_t count = ZEND_CALL_NUM_ARGS(execute_data);
    bool named = HasNamedExtras(execute_data);
    array_init_size(args, count + (named ? zend_hash_num_elements(execute_data->extra_named_params) : 0));
    if (count > 0) {
        zend_hash_real_init_packed(Z_ARRVAL_P(args));
        ZEND_HASH_FILL_PACKED(Z_ARRVAL_P(args)) {
            for (uint32_t i = 0; i < count; i++) {
                zval *arg = ZEND_CALL_ARG(execute_data, i + 1);
                if (Z_ISUNDEF_P(arg)) {
                    ZEND_HASH_FILL_SET_NULL();
                } else {
                    Z_TRY_ADDREF_P(arg);
                    ZEND_HASH_FILL_SET(arg);
                }
                ZEND_HASH_FILL_NEXT();
            }
        } ZEND_HASH_FILL_END();
    }
    if (named) {
        zend_string *name;
        zval *arg;
        ZEND_HASH_FOREACH_STR_KEY_VAL(execute_data->extra_named_params, name, arg) {
            if (name) {
                Z_TRY_ADDREF_P(arg);
                zend_hash_update(Z_ARRVAL_P(args), name, arg);
            }
        } ZEND_HASH_FOREACH_END();
    }
}

// The parameter an argument at `position` is passed to: the variadic one
// past the declared ones; null when there is none.
const zend_arg_info *ParameterAt(const zend_function *function, uint32_t position)
{
    uint32_t count = function->common.num_args;
    if (position < count) {
        return &function->common.arg_info[position];
    }
    return (function->common.fn_flags & ZEND_ACC_VARIADIC) ? &function->common.arg_info[count] : nullptr;
}

// Objects given where the function takes a string are turned into their
// strings now, once, in the call's own argument slots: the code judges the
// very string the function then gets. Left to the function, a second
// __toString() could give another (`notes.txt` judged, `shell.php`
// written). Under strict types, or where the function takes objects too,
// nothing is converted (the function decides, as without the module).
// False when a __toString() threw: the call then ends with its exception.
bool SettleStringArguments(zend_execute_data *execute_data)
{
    // The caller's strictness, as the function's own parsing reads it.
    const zend_execute_data *caller = execute_data->prev_execute_data;
    if (caller && caller->func && ZEND_CALL_USES_STRICT_TYPES(caller)) {
        return true;
    }
    const zend_function *function = execute_data->func;
    uint32_t count = ZEND_CALL_NUM_ARGS(execute_data);
    for (uint32_t i = 0; i < count; i++) {
        zval *arg = ZEND_CALL_ARG(execute_data, i + 1);
        const zend_arg_info *parameter = Z_TYPE_P(arg) == IS_OBJECT ? ParameterAt(function, i) : nullptr;
        if (!parameter || ZEND_ARG_SEND_MODE(parameter) != ZEND_SEND_BY_VAL ||
            ZEND_TYPE_IS_COMPLEX(parameter->type)) {
            continue;
        }
        uint32_t accepted = ZEND_TYPE_FULL_MASK(parameter->type);
        if (!(accepted & MAY_BE_STRING) || (accepted & MAY_BE_OBJECT)) {
            continue;
        }
        zend_string *text = zval_try_get_string(arg);
        if (!text) {
            return false;
        }
        zval_ptr_dtor(arg);
        ZVAL_STR(arg, text);
    }
    return true;
}

// Runs the RASP code for one call. True when the call must not run (a
// block, an exit() in the code, or an argument that could not be read).
bool EvaluateCall(VelkorGlobals &g, const HookSlot &entry, zend_execute_data *execute_data, const timeval &started)
{
    if (!SettleStringArguments(execute_data)) {
        return true;
    }
    const char *file_name = zend_get_executed_filename();
    OuterEvaluation outer;
    EnterEvaluation(outer);
    zval args;
    bool with_args = ZEND_CALL_NUM_ARGS(execute_data) > 0 || HasNamedExtras(execute_data);
    if (with_args) {
        CollectArguments(execute_data, &args);
    }
    PublishCall(outer, entry.name, with_args ? &args : nullptr);
    g.stats.total_rasp_eval_calls++;
    bool ran = EvalRaspCodeTimed(g.rasp_eval, g.stats.total_rasp_eval_time_ms, started);
    // exit() in the code: the script ends here, the call never runs.
    bool exiting = EG(exception) != nullptr;
    cJSON *detail = nullptr;
    RaspEvalOutcome outcome = ran && !exiting ? GetRaspEvalResult(&detail) : kRaspNone;
    LeaveEvaluation(outer);
    if (exiting) {
        return true;
    }
    if (!ran) {
        g.stats.rinit_eval_error_count++;
        snprintf(g.last_error, sizeof g.last_error, "Error in RASP eval for %s", entry.name);
        return false;
    }
    if (outcome == kRaspNone) {
        cJSON_Delete(detail);
        return false;
    }
    VELKOR_STOP_EXECUTION(kKindRaspActivation, file_name, entry.name, detail, outcome, nullptr);
    return outcome == kRaspBlock || EG(exception);
}

// Never while a script compiles (a compile-time evaluation of the
// function): agent code must not run inside the compiler.
// The agent's own code calls plainly; every other caller is judged, a
// script's code that the agent's code set off included.
bool WantsEvaluation(const VelkorGlobals &g, const HookSlot &entry, const zend_execute_data *execute_data)
{
    return g.rasp_eval && g.rinit_enabled && entry.name && !CG(in_compilation) &&
           !CalledByAgentCode(execute_data);
}

void KeepReportScheduleAfterCall(VelkorGlobals &g, time_t now)
{
    if (now > g.next_stats_time) {
        SendModuleDataToAgent(kReportRunning);
        g.next_stats_time = now + g.stats_interval_secs;
        g.stats_pending = 0;
    }
}

} // namespace

void RaspGateCall(int slot, RawHandler original, zend_execute_data *execute_data, zval *return_value)
{
    if (DeclineCompileTimeCall()) {
        return;
    }
    auto &g = VG();
    const HookSlot &entry = g.builtin_hooks[slot];
    // Without RASP code (or inside it) a hooked call is the call itself:
    // no clock is read.
    if (!WantsEvaluation(g, entry, execute_data)) {
        original(execute_data, return_value);
        return;
    }
    // Refused, not run unjudged: the limit is a script's doing.
    if (g.eval_depth >= kMaxNestedEvaluations) {
        g.stats.rinit_eval_error_count++;
        snprintf(g.last_error, sizeof g.last_error, "RASP evaluations nested too deep: %s refused", entry.name);
        return;
    }
    timeval started;
    gettimeofday(&started, nullptr);
    bool stop = EvaluateCall(g, entry, execute_data, started);
    AddProtectTime(started);
    if (stop) {
        return;
    }
    original(execute_data, return_value);
    KeepReportScheduleAfterCall(g, started.tv_sec);
}

void UnhookBuiltinFunctions()
{
    auto &g = VG();
    for (HookSlot &entry : g.builtin_hooks) {
        if (!entry.name) {
            break;
        }
        UnhookFunction(entry.gate);
        std::free(entry.name);
        entry = {};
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
        char *name = cJSON_IsString(item) ? strdup(item->valuestring) : nullptr;
        const GateRecord *gate = name ? HookFunction(name, kHookRasp, k) : nullptr;
        if (!gate) {
            std::free(name);
            continue;
        }
        g.builtin_hooks[k] = {name, gate};
        AfterFunctionHooked(name);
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
        entry = {};
    }
}

void WriteHookedBuiltinNames()
{
    const auto &g = VG();
    for (int k = 0; k < kHookSlotCount && g.builtin_hooks[k].name; k++) {
        php_printf("%s%s", k ? ", " : "", g.builtin_hooks[k].name);
    }
}
