// The agent's watch list ("functions_to_watch"): the entries kept in the
// globals record, and the plain logic of reading the agent's items and
// reporting the counts.
#pragma once

#include <cstdint>

#include "rasp/hook_slots.h"

struct cJSON;

// What the agent asks for a watched function's calls. A signal is sent
// only with kWatchSignal; the other two shape that signal.
enum WatchFlag : uint32_t {
    kWatchSignal = 1u << 0,    // "generate_signal"
    kWatchWait = 1u << 1,      // "wait_for_response"
    kWatchBacktrace = 1u << 2, // "include_backtrace"
};

// One bound slot of the list; a null name marks a free slot.
struct WatchItem {
    char *name;                // the agent's name (persistent copy)
    RawHandler saved_handler;  // the handler the slot's replaced
    uint32_t flags;            // WatchFlag bits
    uint32_t calls;
};

// One element of "functions_to_watch" as read; name points into the
// element.
struct WatchRequest {
    const char *name;
    uint32_t flags;
};

// Reads one element: false when it is not an object or its
// "function_name" is not a non-empty string. A flag is set only by the
// JSON literal true; an absent or mistyped member leaves it off.
bool ParseWatchItem(const cJSON *item, WatchRequest *out);

// The call count a newly bound name starts from: that of the same name in
// the list being replaced (free slots skipped), else 0. A function that
// stays watched across new settings keeps counting, like every other
// counter in the report.
uint32_t CarriedCallCount(const WatchItem *old, int count, const char *name);

// Adds "agent_supplied_calls": {name: calls} to the report's stats for the
// bound functions called at least once; nothing when none was.
void DumpWatchCounts(const WatchItem *items, int count, cJSON *stats);
