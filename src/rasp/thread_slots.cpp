/*
 * Keeps a process-wide copy of the starting thread's builtin hook slots, watch list and
 * rewritten-function list, so that each later thread's globals can be filled from it.
 * RememberStartupSlots takes the copy, first freeing any earlier one. CopyStartupSlots hands a
 * thread its own copy and gives every copied gate its role again. ForgetStartupSlots frees the
 * names and the watch list.
 */
#include "rasp/thread_slots.h"

#include <cstdlib>
#include <cstring>

#include "agent/watch_items.h"
#include "base/globals.h"
#include "rasp/function_gate.h"

namespace {

// Process-wide, written at start-up and shutdown only, read by threads as
// they start.
HookSlot startup_builtin_hooks[kHookSlotCount];
WatchList startup_watch_list;
uint32_t startup_rewritten_for[kRewrittenMax];
uint32_t startup_rewritten_count;

char *CopyName(const char *name)
{
    // A null name marks a free slot and stays null in the copy.
    return name ? strdup(name) : nullptr;
}

} // namespace

void RememberStartupSlots(const VelkorGlobals &g)
{
    // Calling it twice frees the first copy's names and list before the new ones are taken.
    ForgetStartupSlots();
    for (int k = 0; k < kHookSlotCount; k++) {
        startup_builtin_hooks[k] = {CopyName(g.builtin_hooks[k].name), g.builtin_hooks[k].gate};
    }
    CopyWatchList(g.watch_list, &startup_watch_list);
    std::memcpy(startup_rewritten_for, g.rewritten_for, sizeof startup_rewritten_for);
    startup_rewritten_count = g.rewritten_count;
}

void CopyStartupSlots(VelkorGlobals &g)
{
    for (int k = 0; k < kHookSlotCount; k++) {
        // Names are duplicated again, so each thread's globals hold their own strings and the
        // process copy stays for later threads.
        g.builtin_hooks[k] = {CopyName(startup_builtin_hooks[k].name), startup_builtin_hooks[k].gate};
        AssignHookRole(g, g.builtin_hooks[k].gate, kHookRasp, k);
    }
    CopyWatchList(startup_watch_list, &g.watch_list);
    for (int k = 0; k < kHookSlotCount; k++) {
        if (g.watch_list.slots[k].bound) {
            AssignHookRole(g, g.watch_list.slots[k].gate, kHookWatch, k);
        }
    }
    std::memcpy(g.rewritten_for, startup_rewritten_for, sizeof g.rewritten_for);
    g.rewritten_count = startup_rewritten_count;
}

void ForgetStartupSlots()
{
    for (int k = 0; k < kHookSlotCount; k++) {
        std::free(startup_builtin_hooks[k].name);
        startup_builtin_hooks[k] = {};
    }
    FreeWatchList(&startup_watch_list);
}
