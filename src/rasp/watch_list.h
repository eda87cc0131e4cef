// The agent's watch list ("functions_to_watch"): the first 20 items name
// further internal functions whose calls are counted and, when the agent
// asks, signalled to it, each signal optionally awaiting a verdict that can
// halt the script; every signal lists the whole list with its counts.
#pragma once

struct cJSON;
struct VelkorGlobals;

#include "rasp/hook_slots.h"

// The settings applier's entry point (see agent/settings.h): releases the
// current list, putting back the functions' handlers, and takes in the
// array's items: item k binds slot k when its function can take it.
void ReplaceWatchList(VelkorGlobals &g, const cJSON *items);

// Releases this thread's list, putting back the functions' handlers
// (module shutdown).
void ReleaseWatchList();

// Releases this thread's list without touching any function table: for a
// thread whose functions are gone with it.
void ForgetWatchList(VelkorGlobals &g);

// True when the handler is one of this family's slot handlers.
bool IsWatchSlotHandler(RawHandler handler);
