#include "core/velkorprotect.h"
#include "rasp/watch_list.h"

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>

#include "agent/agent_code.h"
#include "core/protect_time.h"
#include "intercept/signal.h"
#include "rasp/hook_slots.h"
#include "rasp/slot_handlers.h"
#include "rasp/watch_item.h"
#include "report/json_helpers.h"

namespace {

void velkor_watch_internal(int slot, zend_execute_data *execute_data, zval *return_value);

// Slot k's replacement handler; the same in every thread.
VELKOR_DEFINE_SLOT_HANDLERS(velkor_agent_supplied_function_handler, velkor_watch_internal, kWatchHandlers)

// What a signal of the list carries after the common fields: the whole
// list with every item's count (the calling item's with this call in),
// then the agent's mark for these signals.
void AddWatchMembers(cJSON *event)
{
    DumpWatchListing(VG().watch_list, event);
    AddTrueToObjectCS(event, "is_user_function");
}

// The signal of one call and the agent's verdict on it. True when the call
// must not run. The name comes from the function itself, not the slot: the
// slot belongs to settings, and nothing here may depend on it staying put
// while the agent is waited for (the list goes into the event before
// that).
bool SignalCall(uint32_t flags, zend_execute_data *execute_data)
{
    timeval started;
    gettimeofday(&started, nullptr);
    const char *name = ZSTR_VAL(execute_data->func->common.function_name);
    bool stop = SendSignalAndObey(zend_get_executed_filename(), name, nullptr, (flags & kWatchBacktrace) != 0,
                                  (flags & kWatchWait) != 0, AddWatchMembers);
    AddProtectTime(started);
    return stop;
}

// Every watched call: without a signal it costs a few comparisons and the
// handler the slot replaced, with no clock read and no allocation. The
// saved handler is read first: a verdict's agent code runs PHP, and the
// slot must not be looked at again once it has.
void velkor_watch_internal(int slot, zend_execute_data *execute_data, zval *return_value)
{
    if (DeclineCompileTimeCall()) {
        return;
    }
    auto &g = VG();
    WatchItem &item = g.watch_list.slots[slot];
    RawHandler saved = item.saved_handler;
    // A halted request runs no further watched call.
    if (g.halted) {
        return;
    }
    // The agent's own code runs its calls plainly, and so does the
    // compiler: a waited verdict may carry agent code.
    if (item.bound && !CG(in_compilation) && !CalledByAgentCode(execute_data)) {
        item.calls++;
        if ((item.flags & kWatchSignal) && SignalCall(item.flags, execute_data)) {
            return;
        }
    }
    if (saved) {
        saved(execute_data, return_value);
    }
}

void RestoreHandlers(const WatchList &list)
{
    for (int k = 0; k < kHookSlotCount; k++) {
        const WatchItem &item = list.slots[k];
        if (item.bound && item.name) {
            ReleaseFromSlot(item.name, kWatchHandlers[k], item.saved_handler);
        }
    }
}

// Item k in slot k, when its function can take the slot: names the
// function table does not hold (it keys them in lower case), functions
// that are not internal and functions already in one of the module's
// slots stay unbound: hooking a slot's function again would leave it
// pointing at a freed slot after unhooking.
void BindSlot(WatchList &list, int k, const WatchList &old)
{
    WatchItem &entry = list.slots[k];
    zend_internal_function *function = HookableFunction(entry.name);
    if (!function) {
        return;
    }
    entry.calls = CarriedCallCount(old.slots, kHookSlotCount, entry.name);
    TakeIntoSlot(function, kWatchHandlers[k], &entry.saved_handler);
    entry.bound = 1;
    list.bound++;
}

// Takes in every item of the array, in its order; items past the slots are
// only listed. An item that is not an object with a string "name" is
// listed without one. The length is set first: the list is whole at
// every step, the items not reached yet empty. Out of memory, the items
// past the slots are left out, and a name that cannot be copied leaves its
// item nameless.
void TakeItems(WatchList &list, const cJSON *items, const WatchList &old)
{
    auto size = static_cast<uint32_t>(cJSON_GetArraySize(items));
    if (size > kWatchSlots) {
        list.rest = static_cast<WatchItem *>(std::calloc(size - kWatchSlots, sizeof(WatchItem)));
    }
    list.length = (list.rest || size <= kWatchSlots) ? size : kWatchSlots;
    uint32_t k = 0;
    const cJSON *item;
    cJSON_ArrayForEach(item, items) {
        if (k == list.length) {
            break;
        }
        WatchItem &entry = WatchListItem(list, k);
        WatchRequest request;
        if (ParseWatchItem(item, &request) && (entry.name = strdup(request.name))) {
            entry.flags = request.flags;
            if (k < kWatchSlots) {
                BindSlot(list, static_cast<int>(k), old);
            }
        }
        k++;
    }
}

} // namespace

bool IsWatchSlotHandler(RawHandler handler)
{
    for (zif_handler own : kWatchHandlers) {
        if (handler == own) {
            return true;
        }
    }
    return false;
}

void ReplaceWatchList(VelkorGlobals &g, const cJSON *items)
{
    // The old list is set aside, names and all, until the new one is bound,
    // so that a function that stays watched keeps its count.
    WatchList old = g.watch_list;
    RestoreHandlers(old);
    g.watch_list = {};
    if (cJSON_IsArray(items)) {
        TakeItems(g.watch_list, items, old);
    }
    FreeWatchList(&old);
}

void ReleaseWatchList()
{
    auto &g = VG();
    RestoreHandlers(g.watch_list);
    FreeWatchList(&g.watch_list);
}

void ForgetWatchList(VelkorGlobals &g)
{
    FreeWatchList(&g.watch_list);
}
