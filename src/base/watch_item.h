// The agent's watch list ("functions_to_watch") as the globals record
// keeps it; reading, copying and reporting it is agent/watch_items.h.
#pragma once

#include <cstdint>

#include "base/hook_slots.h"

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
