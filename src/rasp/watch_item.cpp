/*
 * Reads the agent's watch items from JSON, finds the call count a name keeps when the list is
 * replaced, and adds the counts that are not zero to a report's stats.
 */
#include "rasp/watch_item.h"

#include <cjson/cJSON.h>
#include <cstring>

#include "report/json_helpers.h"

namespace {

uint32_t FlagIf(const cJSON *object, const char *member, uint32_t flag)
{
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(object, member)) ? flag : 0u;
}

} // namespace

bool ParseWatchItem(const cJSON *item, WatchRequest *out)
{
    if (!cJSON_IsObject(item)) {
        return false;
    }
    const char *name = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(item, "function_name"));
    if (!name || !*name) {
        return false;
    }
    // The name is not copied here, so it is valid only while the cJSON item lives.
    out->name = name;
    out->flags = FlagIf(item, "generate_signal", kWatchSignal) | FlagIf(item, "wait_for_response", kWatchWait) |
                 FlagIf(item, "include_backtrace", kWatchBacktrace);
    return true;
}

uint32_t CarriedCallCount(const WatchItem *old, int count, const char *name)
{
    for (int k = 0; k < count; k++) {
        // The first slot with that name wins, so a name listed twice in the old list passes on the
        // earlier slot's count.
        if (old[k].name && std::strcmp(old[k].name, name) == 0) {
            return old[k].calls;
        }
    }
    return 0;
}

void DumpWatchCounts(const WatchItem *items, int count, cJSON *stats)
{
    cJSON *calls = nullptr;
    for (int k = 0; k < count; k++) {
        if (!items[k].name || items[k].calls == 0) {
            continue;
        }
        // The object is created on the first counted item. If it cannot be added, the remaining
        // counts are dropped rather than written elsewhere.
        if (!calls && !(calls = cJSON_AddObjectToObject(stats, "agent_supplied_calls"))) {
            return;
        }
        AddIntegerToObject(calls, items[k].name, items[k].calls);
    }
}
