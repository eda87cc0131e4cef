#include "base/velkorprotect.h"
#include "rasp/watch_list.h"

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>

#include "agent/agent_code.h"
#include "base/protect_time.h"
#include "intercept/signal.h"
#include "rasp/call_forms.h"
#include "rasp/function_gate.h"
#include "agent/watch_items.h"
#include "report/json_helpers.h"

namespace {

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

void ReleaseFunctions(const WatchList &list)
{
    for (const WatchItem &item : list.slots) {
        if (item.bound) {
            UnhookFunction(item.gate);
        }
    }
}

// Item k in slot k, when its function can take the slot: names the
// function table does not hold (it keys them in lower case), functions
// that are not internal and functions in a slot already (of the RASP
// family, or an earlier item naming the same function) stay unbound.
void BindSlot(WatchList &list, int k, const WatchList &old)
{
    WatchItem &entry = list.slots[k];
    entry.gate = HookFunction(entry.name, kHookWatch, k);
    if (!entry.gate) {
        return;
    }
    entry.calls = CarriedCallCount(old.slots, kHookSlotCount, entry.name);
    entry.bound = 1;
    list.bound++;
    AfterFunctionHooked(entry.name);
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

// Every watched call: without a signal it costs a few comparisons and the
// function's own handler, with no clock read and no allocation. The slot
// is not looked at again once a verdict's agent code may have run (new
// settings may have replaced the list by then); the handler comes from
// the function's record, which never changes.
void WatchGateCall(int slot, RawHandler original, zend_execute_data *execute_data, zval *return_value)
{
    if (DeclineCompileTimeCall()) {
        return;
    }
    auto &g = VG();
    WatchItem &item = g.watch_list.slots[slot];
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
    original(execute_data, return_value);
}

void ReplaceWatchList(VelkorGlobals &g, const cJSON *items)
{
    // The old list is set aside, names and all, until the new one is bound,
    // so that a function that stays watched keeps its count.
    WatchList old = g.watch_list;
    ReleaseFunctions(old);
    g.watch_list = {};
    if (cJSON_IsArray(items)) {
        TakeItems(g.watch_list, items, old);
    }
    FreeWatchList(&old);
}

void ReleaseWatchList()
{
    auto &g = VG();
    ReleaseFunctions(g.watch_list);
    FreeWatchList(&g.watch_list);
}

void ForgetWatchList(VelkorGlobals &g)
{
    FreeWatchList(&g.watch_list);
}
