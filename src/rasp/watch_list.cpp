#include "core/velkorprotect.h"
#include "rasp/watch_list.h"

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>

#include "core/protect_time.h"
#include "intercept/signal.h"
#include "rasp/hook_slots.h"
#include "rasp/slot_handlers.h"
#include "rasp/watch_item.h"

namespace {

void velkor_watch_internal(int slot, zend_execute_data *execute_data, zval *return_value);

// Slot k's replacement handler; the same in every thread.
VELKOR_DEFINE_SLOT_HANDLERS(velkor_agent_supplied_function_handler, velkor_watch_internal, kWatchHandlers)

// Lets the agent tell these signals from the thresholds' on the same
// function (a watched file function may be in the list too).
constexpr char kWatchSignalFlag[] = "is_agent_supplied_function";

// The signal of one call and the agent's verdict on it. True when the call
// must not run. The name comes from the function itself, not the slot: the
// slot belongs to settings, and nothing here may depend on it staying put
// while the agent is waited for.
bool SignalCall(uint32_t flags, zend_execute_data *execute_data)
{
    timeval started;
    gettimeofday(&started, nullptr);
    const char *name = ZSTR_VAL(execute_data->func->common.function_name);
    bool stop = SendSignalAndObey(zend_get_executed_filename(), name, kWatchSignalFlag,
                                  (flags & kWatchBacktrace) != 0, (flags & kWatchWait) != 0);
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
    WatchItem &item = g.watch_list[slot];
    RawHandler saved = item.saved_handler;
    // A halted request runs no further watched call.
    if (g.halted) {
        return;
    }
    // The module's own evaluation runs its calls plainly, and so does the
    // compiler: a waited verdict may carry agent code.
    if (!g.in_eval && item.name && !CG(in_compilation)) {
        item.calls++;
        if ((item.flags & kWatchSignal) && SignalCall(item.flags, execute_data)) {
            return;
        }
    }
    if (saved) {
        saved(execute_data, return_value);
    }
}

void RestoreHandlers(const WatchItem *list)
{
    for (int k = 0; k < kHookSlotCount; k++) {
        if (list[k].name) {
            ReleaseFromSlot(list[k].name, kWatchHandlers[k], list[k].saved_handler);
        }
    }
}

void FreeNames(WatchItem *list)
{
    for (int k = 0; k < kHookSlotCount; k++) {
        std::free(list[k].name);
        list[k].name = nullptr;
    }
}

// Binds the array's items in order to the slots, up to 20. Items that are
// not objects, names the function table does not hold (it keys them in
// lower case), functions that are not internal and functions already in
// one of the module's slots are skipped: hooking a slot's function again
// would leave it pointing at a freed slot after unhooking.
void BindItems(VelkorGlobals &g, const cJSON *items, const WatchItem *old)
{
    int k = 0;
    const cJSON *item;
    cJSON_ArrayForEach(item, items) {
        if (k == kHookSlotCount) {
            break;
        }
        WatchRequest request;
        if (!ParseWatchItem(item, &request)) {
            continue;
        }
        zend_internal_function *function = HookableFunction(request.name);
        if (!function) {
            continue;
        }
        WatchItem &entry = g.watch_list[k];
        entry.name = strdup(request.name);
        if (!entry.name) {
            break;
        }
        entry.flags = request.flags;
        entry.calls = CarriedCallCount(old, kHookSlotCount, request.name);
        TakeIntoSlot(function, kWatchHandlers[k], &entry.saved_handler);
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
    WatchItem old[kHookSlotCount];
    std::memcpy(old, g.watch_list, sizeof old);
    RestoreHandlers(old);
    std::memset(g.watch_list, 0, sizeof g.watch_list);
    if (cJSON_IsArray(items)) {
        BindItems(g, items, old);
    }
    FreeNames(old);
}

void ReleaseWatchList()
{
    auto &g = VG();
    RestoreHandlers(g.watch_list);
    FreeNames(g.watch_list);
    std::memset(g.watch_list, 0, sizeof g.watch_list);
}

void ForgetWatchList(VelkorGlobals &g)
{
    FreeNames(g.watch_list);
}
