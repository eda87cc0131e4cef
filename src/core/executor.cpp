#include "core/velkorprotect.h"
#include "core/executor.h"

#include <atomic>

#include "intercept/user_function_hook.h"

extern "C" {
#include "zend_closures.h"
#include "zend_execute.h"
}

namespace {

using Executor = void (*)(zend_execute_data *);

// Process-wide like the executor pointer itself. The executor chained to is
// kept after the module's executor is taken out, so that a thread still
// inside it always reaches a valid executor.
std::atomic<Executor> executor_before_module{nullptr};
std::atomic<bool> in_chain{false};

// Leaves top-level code (main script, include, eval) the way the engine does
// after its last instruction: its variables go back to the symbol table,
// which the code unit that included it takes up again.
void LeaveCodeUnit(zend_execute_data *execute_data)
{
    zend_array *symbol_table = execute_data->symbol_table;
    uint32_t call_info = ZEND_CALL_INFO(execute_data);
    if (execute_data->func->op_array.last_var > 0) {
        zend_detach_symbol_table(execute_data);
        call_info |= ZEND_CALL_NEEDS_REATTACH;
    }
    if (call_info & ZEND_CALL_NEEDS_REATTACH) {
        for (zend_execute_data *old = execute_data->prev_execute_data; old; old = old->prev_execute_data) {
            if (old->func && (ZEND_CALL_INFO(old) & ZEND_CALL_HAS_SYMBOL_TABLE)) {
                if (old->symbol_table == symbol_table) {
                    if (old->func->op_array.last_var > 0) {
                        zend_attach_symbol_table(old);
                    } else {
                        ZEND_ADD_CALL_FLAG(old, ZEND_CALL_NEEDS_REATTACH);
                    }
                }
                break;
            }
        }
    }
    EG(current_execute_data) = execute_data->prev_execute_data;
}

// Leaves a user function call without running it, releasing what the call
// set up, as the engine does when the function returns; its result is null.
void LeaveFunction(zend_execute_data *execute_data)
{
    uint32_t call_info = ZEND_CALL_INFO(execute_data);
    EG(current_execute_data) = execute_data->prev_execute_data;
    zend_free_compiled_variables(execute_data);
    if (call_info & ZEND_CALL_HAS_SYMBOL_TABLE) {
        zend_clean_and_cache_symbol_table(execute_data->symbol_table);
    }
    zend_vm_stack_free_extra_args_ex(call_info, execute_data);
    if (call_info & ZEND_CALL_HAS_EXTRA_NAMED_PARAMS) {
        zend_free_extra_named_params(execute_data->extra_named_params);
    }
    if (call_info & ZEND_CALL_CLOSURE) {
        OBJ_RELEASE(ZEND_CLOSURE_OBJECT(execute_data->func));
    }
    if (execute_data->return_value) {
        ZVAL_NULL(execute_data->return_value);
    }
}

void LeaveWithoutRunning(zend_execute_data *execute_data)
{
    if (ZEND_CALL_INFO(execute_data) & ZEND_CALL_CODE) {
        LeaveCodeUnit(execute_data);
    } else {
        LeaveFunction(execute_data);
    }
}

// True when the gate keeps this code unit from running.
bool StopAtGate(VelkorGlobals &g, zend_execute_data *execute_data)
{
    if (g.script_gate == kGateSkipScripts) {
        if (!(ZEND_CALL_INFO(execute_data) & ZEND_CALL_CODE)) {
            return false;
        }
        LeaveWithoutRunning(execute_data);
        return true;
    }
    // The armed block is used up by the first code unit it meets.
    g.script_gate = kGateOpen;
    LeaveWithoutRunning(execute_data);
    EvalExit();
    return true;
}

} // namespace

extern "C" void velkorprotect_execute_ex(zend_execute_data *execute_data)
{
    Executor next = executor_before_module.load(std::memory_order_acquire);
    auto &g = VG();
    if (UNEXPECTED(g.script_gate != kGateOpen) && StopAtGate(g, execute_data)) {
        return;
    }
    if (g.user_function_sample_timeout != 0) {
        SampleUserFunctionCall(execute_data);
    }
    next(execute_data);
}

void InstallModuleExecutor()
{
    if (in_chain.load(std::memory_order_acquire)) {
        return;
    }
    executor_before_module.store(zend_execute_ex, std::memory_order_release);
    zend_execute_ex = velkorprotect_execute_ex;
    in_chain.store(true, std::memory_order_release);
}

void RemoveModuleExecutor()
{
    if (in_chain.load(std::memory_order_acquire) && zend_execute_ex == velkorprotect_execute_ex) {
        zend_execute_ex = executor_before_module.load(std::memory_order_acquire);
        in_chain.store(false, std::memory_order_release);
    }
}

void CloseScriptGate(ScriptGate mode)
{
    VG().script_gate = mode;
    InstallModuleExecutor();
}

void OpenScriptGate()
{
    VG().script_gate = kGateOpen;
}

void EvalExit()
{
    zend_eval_string("exit();", nullptr, "Exit Code");
}
