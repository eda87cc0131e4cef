// Hooking agent-named internal functions. The first time a function is
// hooked in a process, the module's gate takes the place of its handler
// for good, and the function carries its record (in the engine's slot
// reserved for the module). Every copy the engine makes of the function
// later (closures, first-class callables, calls compiled by the JIT)
// carries both; closures made of it before are pointed at the gate as it
// is installed. Per call the gate asks this thread's role table what the
// function is now: a slot of the RASP family, one of the watch list, or
// nothing, when the original handler runs the call. So no copy skips the
// settings in force, and no function ever runs another's body, however
// settings move functions between slots.
#pragma once

#include "base/velkorprotect.h"
#include "base/hook_slots.h"

// A family's routine for one call of a function in its slot `slot`;
// `original` runs the call itself.
using GateCall = void (*)(int slot, RawHandler original, zend_execute_data *execute_data, zval *return_value);

// At start-up, before any hook: takes the module's reserved slot in the
// engine's functions and registers each family's routine. False when the
// engine has no reserved slot left: no function can be hooked then.
bool StartFunctionGates(GateCall rasp, GateCall watch);
// At shutdown: the gated functions of this thread's table get their
// handlers back, and the records are freed.
void StopFunctionGates();

// Gives the function named `name` (as the function table keys it: lower
// case) the slot `slot` of `family` on this thread, installing the gate
// when the function has none yet. Null when it cannot be hooked: no such
// internal function, a role on this thread already, or no record to be
// had (last_error says so).
const GateRecord *HookFunction(const char *name, HookFamily family, int slot);
// Ends a record's role on this thread; the gate stays, and runs the
// original handler from then on.
void UnhookFunction(const GateRecord *record);
// A new thread's roles, from the slots it copied at its start.
void AssignHookRole(VelkorGlobals &g, const GateRecord *record, HookFamily family, int slot);

// A function of this thread hooked from settings, of either family.
bool IsHookedFromSettings(const zend_function *function);

// OPcache's optimiser computes some calls of constant arguments while it
// optimises a script (after compilation proper, so CG(in_compilation) is
// already off), through a stand-in caller frame that has no variables of
// its own. Agent code must never run there: a variable table made for that
// frame would point into the optimiser's stack and never be freed. A
// hooked function declines instead: it counts as a warning, which makes
// the optimiser drop the result and keep the call for run time, where the
// module sees it like any other call. True when the call was declined.
inline bool DeclineCompileTimeCall()
{
    if (!EG(capture_warnings_during_sccp)) {
        return false;
    }
    EG(capture_warnings_during_sccp)++;
    return true;
}
