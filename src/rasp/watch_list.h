// The agent's watch list ("functions_to_watch"): up to 20 further internal
// functions whose calls are counted and, when the agent asks, signalled to
// it, each signal optionally awaiting a verdict that can halt the script.
#pragma once

struct cJSON;
struct VelkorGlobals;

#include "rasp/hook_slots.h"

// The settings applier's entry point (see agent/settings.h): releases the
// current list, putting back the functions' handlers, and binds the
// array's items in order to the free slots.
void ReplaceWatchList(VelkorGlobals &g, const cJSON *items);

// Releases this thread's list, putting back the functions' handlers
// (module shutdown).
void ReleaseWatchList();

// Releases this thread's names without touching any function table: for a
// thread whose functions are gone with it.
void ForgetWatchList(VelkorGlobals &g);

// True when the handler is one of this family's slot handlers.
bool IsWatchSlotHandler(RawHandler handler);
