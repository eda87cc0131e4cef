// Internal functions the agent names in "rasp_functions": each call first
// runs the agent's RASP code, which decides "report" or "block".
#pragma once

struct cJSON;
struct VelkorGlobals;

#include "rasp/hook_slots.h"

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

// True when the handler is one of this family's slot handlers.
bool IsBuiltinSlotHandler(RawHandler handler);
