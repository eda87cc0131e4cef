/*
 * Moves the agent's watch items between JSON and WatchList. It parses each requested item, carries
 * call counts over to a new list, writes counts and listings into reports, and deep-copies or
 * frees a list. The first kWatchSlots items sit in the list's inline slots and the rest in the
 * heap array rest, indexed from kWatchSlots.
 */
#include "agent/watch_items.h"

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>

#include "report/json_helpers.h"

namespace {

uint32_t FlagIf(const cJSON *object, const char *member, uint32_t flag)
{
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(object, member)) ? flag : 0u;
}

// One element of "agent_supplied_functions".
bool AddListed(cJSON *listing, const WatchItem &item)
{
    cJSON *entry = cJSON_CreateObject();
    if (!entry) {
        return false;
    }
    // The entry is attached before it is filled, so when a member fails the listing owns the
    // partial entry and it goes with the event.
    cJSON_AddItemToArray(listing, entry);
    return (!item.name || AddStringToObjectCS(entry, "name", item.name)) &&
           AddIntegerToObjectCS(entry, "count", item.calls);
}

} // namespace

bool ParseWatchItem(const cJSON *item, WatchRequest *out)
{
    if (!cJSON_IsObject(item)) {
        return false;
    }
    const char *name = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(item, "name"));
    if (!name) {
        return false;
    }
    out->name = name;
    out->flags = FlagIf(item, "generate_signal", kWatchSignal) | FlagIf(item, "wait_for_response", kWatchWait) |
                 FlagIf(item, "generate_backtrace", kWatchBacktrace);
    return true;
}

uint32_t CarriedCallCount(const WatchItem *old, int count, const char *name)
{
    for (int k = 0; k < count; k++) {
        // The first bound match wins.
        if (old[k].bound && old[k].name && std::strcmp(old[k].name, name) == 0) {
            return old[k].calls;
        }
    }
    return 0;
}

void DumpWatchCounts(const WatchItem *items, int count, cJSON *stats)
{
    cJSON *calls = nullptr;
    for (int k = 0; k < count; k++) {
        if (!items[k].bound || !items[k].name || items[k].calls == 0) {
            continue;
        }
        // The object is created at the first called item, so a report with no calls gets none; if
        // it cannot be made, the counts are left out.
        if (!calls && !(calls = cJSON_AddObjectToObject(stats, "agent_supplied_calls"))) {
            return;
        }
        AddIntegerToObject(calls, items[k].name, items[k].calls);
    }
}

bool DumpWatchListing(const WatchList &list, cJSON *event)
{
    cJSON *listing = cJSON_AddArrayToObject(event, "agent_supplied_functions");
    if (!listing) {
        return false;
    }
    for (uint32_t k = 0; k < list.length; k++) {
        if (!AddListed(listing, WatchListItem(list, k))) {
            return false;
        }
    }
    return true;
}

void CopyWatchList(const WatchList &from, WatchList *to)
{
    *to = from;
    // The assignment copied from's pointers. Clearing rest keeps the copy from sharing from's
    // array, and each name is replaced by a strdup below.
    to->rest = nullptr;
    if (from.length > kWatchSlots) {
        std::size_t more = from.length - kWatchSlots;
        to->rest = static_cast<WatchItem *>(std::calloc(more, sizeof(WatchItem)));
        if (!to->rest) {
            // Without the array, the copy keeps only the slots' items.
            to->length = kWatchSlots;
        }
    }
    for (uint32_t k = 0; k < to->length; k++) {
        const WatchItem &item = WatchListItem(from, k);
        WatchItem &copy = WatchListItem(*to, k);
        copy = item;
        copy.name = item.name ? strdup(item.name) : nullptr;
        copy.calls = 0;
    }
}

void FreeWatchList(WatchList *list)
{
    // Every slot's name is freed whatever the length, so unused slots must hold null names.
    for (WatchItem &item : list->slots) {
        std::free(item.name);
    }
    for (uint32_t k = kWatchSlots; k < list->length; k++) {
        std::free(list->rest[k - kWatchSlots].name);
    }
    std::free(list->rest);
    *list = {};
}
