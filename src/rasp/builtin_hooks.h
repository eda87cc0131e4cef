// Internal functions the agent names in "rasp_functions": each call first
// runs the agent's RASP code, which decides "report" or "block".
#pragma once

#include "base/velkorprotect.h"
#include "base/hook_slots.h"

struct cJSON;

// Hooks the functions named in the array (strings only, as the function
// table keys them, at most 20), after removing every current hook. A null
// array removes every hook.
void HookBuiltinFunctions(const cJSON *names);
void UnhookBuiltinFunctions();

// The settings applier's entry point (see agent/settings.h).
void ReplaceBuiltinHooks(VelkorGlobals &g, const cJSON *names);

// Releases this thread's slot names without touching any function table:
// for a thread whose functions are gone with it.
void ForgetBuiltinHooks(VelkorGlobals &g);

// The names hooked on this thread, ", "-separated, for the status page.
void WriteHookedBuiltinNames();

// A call of a function in this family's slot `slot` (see
// rasp/function_gate.h): the RASP code judges it first.
void RaspGateCall(int slot, RawHandler original, zend_execute_data *execute_data, zval *return_value);
