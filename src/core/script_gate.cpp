#include "core/velkorprotect.h"
#include "core/script_gate.h"

namespace {

// Process-wide, like the executor pointer itself.
void (*executor_before_gate)(zend_execute_data *execute_data);
bool gate_installed;

// Leaves a top-level code unit the way the executor leaves it after its
// last instruction, without running any of it: its variables go back to the
// symbol table and the caller's frame becomes current again.
void LeaveWithoutRunning(zend_execute_data *execute_data)
{
    if (execute_data->func->op_array.last_var > 0) {
        zend_detach_symbol_table(execute_data);
    }
    EG(current_execute_data) = execute_data->prev_execute_data;
}

} // namespace

extern "C" void velkorprotect_execute_ex_block_main_file(zend_execute_data *execute_data)
{
    if (VG().script_gate == kGateSkipScripts && (ZEND_CALL_INFO(execute_data) & ZEND_CALL_TOP_CODE)) {
        LeaveWithoutRunning(execute_data);
        return;
    }
    executor_before_gate(execute_data);
}

void CloseScriptGate(ScriptGate mode)
{
    VG().script_gate = mode;
    // Installed once; a hook that wrapped the gate since keeps it in its
    // chain, where it passes every call through.
    if (!gate_installed) {
        executor_before_gate = zend_execute_ex;
        zend_execute_ex = velkorprotect_execute_ex_block_main_file;
        gate_installed = true;
    }
}

void OpenScriptGate()
{
    VG().script_gate = kGateOpen;
    if (gate_installed && zend_execute_ex == velkorprotect_execute_ex_block_main_file) {
        zend_execute_ex = executor_before_gate;
        gate_installed = false;
    }
}
