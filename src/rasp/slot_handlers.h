// Every replacement handler the module puts into the function table from
// settings, of every family: a function that already carries one is never
// hooked again, so that unhooking in any order can never leave a function
// pointing at a freed slot.
#pragma once

#include "core/velkorprotect.h"
#include "rasp/hook_slots.h"

bool IsSlotHandler(RawHandler handler);

// A function of any family hooked from settings.
bool IsHookedFromSettings(const zend_function *function);

// The internal function named `name` when it may take a slot: it exists and
// carries no slot handler yet. Null otherwise.
zend_internal_function *HookableFunction(const char *name);

// Puts a slot's handler in place of the function's, keeping the one it had
// in *saved.
void TakeIntoSlot(zend_internal_function *function, zif_handler slot_handler, RawHandler *saved);

// Puts back the handler a slot saved, where the function still carries the
// slot's handler (one replaced since is left to whoever replaced it).
void ReleaseFromSlot(const char *name, zif_handler slot_handler, RawHandler saved);

// OPcache's optimiser computes some calls of constant arguments while it
// optimises a script (after compilation proper, so CG(in_compilation) is
// already off), through a stand-in caller frame that has no variables of
// its own. Agent code must never run there: a variable table made for that
// frame would point into the optimiser's stack and never be freed. A
// function in a slot declines instead: it counts as a warning, which makes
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
