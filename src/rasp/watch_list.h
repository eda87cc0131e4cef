// The agent's watch list ("functions_to_watch"): the first 20 items name
// further internal functions whose calls are counted and, when the agent
// asks, signalled to it, each signal optionally awaiting a verdict that can
// halt the script; every signal lists the whole list with its counts.
#pragma once

#include "base/velkorprotect.h"
#include "base/hook_slots.h"

struct cJSON;

// The settings applier's entry point (see agent/settings.h): releases the
// current list and takes in the
// array's items: item k binds slot k when its function can take it.
void ReplaceWatchList(VelkorGlobals &g, const cJSON *items);

// Releases this thread's list and its functions (module shutdown).
void ReleaseWatchList();

// Releases this thread's list without touching any function table: for a
// thread whose functions are gone with it.
void ForgetWatchList(VelkorGlobals &g);

// A call of a function in this family's slot `slot` (see
// rasp/function_gate.h): counted, and signalled when the item asks.
void WatchGateCall(int slot, RawHandler original, zend_execute_data *execute_data, zval *return_value);
