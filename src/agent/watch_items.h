// The plain logic of the agent's watch list: reading the agent's items,
// copying and freeing a list, and reporting the counts.
#pragma once

#include <cstdint>

#include "base/watch_item.h"

struct cJSON;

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
