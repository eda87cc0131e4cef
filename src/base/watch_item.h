// The agent's watch list ("functions_to_watch"): the list kept in the
// globals record, and the plain logic of reading the agent's items,
// copying and freeing a list, and reporting the counts.
#pragma once

#include <cstdint>

#include "base/hook_slots.h"

struct cJSON;

// What the agent asks for a watched function's calls. A signal is sent
// only with kWatchSignal; the other two shape that signal.
enum WatchFlag : uint32_t {
    kWatchSignal = 1u << 0,    // "generate_signal"
    kWatchWait = 1u << 1,      // "wait_for_response"
    kWatchBacktrace = 1u << 2, // "generate_backtrace"
};

// One item of the agent's list. Item i of the agent's array is slot i
// (items past the last slot are kept apart, never bound); an item may be
// listed without being bound, and may have no name at all.
struct WatchItem {
    char *name;                // the agent's name (persistent copy); null when the item had none
    const GateRecord *gate;    // the function's record (bound items only)
    uint32_t flags;            // WatchFlag bits
    uint32_t calls;
    uint8_t bound;             // the function's role on this thread is this slot
};

// The whole list as the agent sent it. Plain data: it lives in the
// globals record, and is copied for every new thread.
struct WatchList {
    WatchItem slots[kHookSlotCount]; // items 0..kHookSlotCount-1, item k in slot k
    WatchItem *rest;                 // the items after them, never bound (persistent memory)
    uint32_t length;                 // items in all
    uint8_t bound;                   // slots bound: none, and no function is the list's
};

inline constexpr auto kWatchSlots = static_cast<uint32_t>(kHookSlotCount);

// Item k of the list (k below its length).
inline WatchItem &WatchListItem(WatchList &list, uint32_t k)
{
    return k < kWatchSlots ? list.slots[k] : list.rest[k - kWatchSlots];
}
inline const WatchItem &WatchListItem(const WatchList &list, uint32_t k)
{
    return k < kWatchSlots ? list.slots[k] : list.rest[k - kWatchSlots];
}

// Copies a list into an empty one: names of its own, every count 0, the
// slots' bindings as they are (a copy for a thread whose function table
// holds the same handlers). Out of memory, a name is left out, and the
// items past the slots are too when their array cannot be had.
void CopyWatchList(const WatchList &from, WatchList *to);

// Frees a list's names and its items past the slots, and empties it. The
// functions' handlers are not looked at.
void FreeWatchList(WatchList *list);

// One element of "functions_to_watch" as read; name points into the
// element.
struct WatchRequest {
    const char *name;
    uint32_t flags;
};

// Reads one element: false when it is not an object or its "name" is not
// a string. A flag is set only by the JSON literal true; an absent or
// mistyped member leaves it off.
bool ParseWatchItem(const cJSON *item, WatchRequest *out);

// The call count a newly bound name starts from: that of the same name
// bound in the list being replaced (unbound items skipped), else 0. A
// function that stays watched across new settings keeps counting, like
// every other counter in the report.
uint32_t CarriedCallCount(const WatchItem *old, int count, const char *name);

// Adds "agent_supplied_calls": {name: calls} to the report's stats for the
// bound functions called at least once; nothing when none was.
void DumpWatchCounts(const WatchItem *items, int count, cJSON *stats);

// Adds "agent_supplied_functions" to a signal: one {"name", "count"} per
// item of the whole list, in the agent's order, unbound items and items
// past the slots included ("name" left out for an item without one). False
// when out of memory.
bool DumpWatchListing(const WatchList &list, cJSON *event);
