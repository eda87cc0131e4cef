#include "base/velkorprotect.h"
#include "halt/script_gate.h"

extern "C" {
#include "zend_exceptions.h"
}

namespace {

using InterruptFunction = void (*)(zend_execute_data *);

// Whatever interrupt function was installed before the module's (pcntl's
// signal dispatch, for one) keeps being called.
InterruptFunction interrupt_before_module = nullptr;
bool gate_installed = false;

void RaiseInterrupt()
{
    zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
}

bool InUserCode(zend_execute_data *execute_data)
{
    return execute_data && execute_data->func && ZEND_USER_CODE(execute_data->func->type);
}

void StopAtGate(VelkorGlobals &g, zend_execute_data *execute_data)
{
    // An exception already unwinding (one that a signal handler threw, say)
    // may still be caught: the gate waits for the VM's next look.
    if (EG(exception) || !InUserCode(execute_data)) {
        RaiseInterrupt();
        return;
    }
    // A diagnostic request's gate stays closed until request end, so that
    // nothing of the request's own code runs; the engine skips the
    // remaining scripts once the first one exits.
    if (g.script_gate == kGateExitNext) {
        g.script_gate = kGateOpen;
    }
    zend_throw_unwind_exit();
}

void velkorprotect_interrupt(zend_execute_data *execute_data)
{
    if (interrupt_before_module) {
        interrupt_before_module(execute_data);
    }
    auto &g = VG();
    if (UNEXPECTED(g.script_gate != kGateOpen)) {
        StopAtGate(g, execute_data);
    }
}

} // namespace

void InstallScriptGate()
{
    if (gate_installed) {
        return;
    }
    interrupt_before_module = zend_interrupt_function;
    zend_interrupt_function = velkorprotect_interrupt;
    gate_installed = true;
}

void RemoveScriptGate()
{
    if (!gate_installed) {
        return;
    }
    // An interrupt function installed on top of the module's since start-up
    // still calls it: it stays, and passes calls through.
    if (zend_interrupt_function == velkorprotect_interrupt) {
        zend_interrupt_function = interrupt_before_module;
        gate_installed = false;
    }
}

void CloseScriptGate(ScriptGate mode)
{
    VG().script_gate = mode;
    RaiseInterrupt();
}

void EvalExit()
{
    zend_eval_string("exit();", nullptr, "Exit Code");
}
