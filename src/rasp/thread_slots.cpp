#include "rasp/thread_slots.h"

#include <cstdlib>
#include <cstring>

#include "core/globals.h"

namespace {

// Process-wide, written at start-up and shutdown only, read by threads as
// they start.
HookSlot startup_builtin_hooks[kHookSlotCount];
WatchItem startup_watch_list[kHookSlotCount];

char *CopyName(const char *name)
{
    return name ? strdup(name) : nullptr;
}

} // namespace

void RememberStartupSlots(const VelkorGlobals &g)
{
    ForgetStartupSlots();
    for (int k = 0; k < kHookSlotCount; k++) {
        startup_builtin_hooks[k] = {CopyName(g.builtin_hooks[k].name), g.builtin_hooks[k].saved_handler};
        startup_watch_list[k] = g.watch_list[k];
        startup_watch_list[k].name = CopyName(g.watch_list[k].name);
        startup_watch_list[k].calls = 0;
    }
}

void CopyStartupSlots(VelkorGlobals &g)
{
    for (int k = 0; k < kHookSlotCount; k++) {
        g.builtin_hooks[k] = {CopyName(startup_builtin_hooks[k].name), startup_builtin_hooks[k].saved_handler};
        g.watch_list[k] = startup_watch_list[k];
        g.watch_list[k].name = CopyName(startup_watch_list[k].name);
    }
}

void ForgetStartupSlots()
{
    for (int k = 0; k < kHookSlotCount; k++) {
        std::free(startup_builtin_hooks[k].name);
        std::free(startup_watch_list[k].name);
        startup_builtin_hooks[k] = {};
        startup_watch_list[k] = {};
    }
}
