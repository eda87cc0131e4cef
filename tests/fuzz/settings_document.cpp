// The settings applier: the agent's answer to a module report, applied to
// a fresh zero-filled globals record as a thread's first report finds it.
// An input holding a NUL carries a second document after it, applied a
// second later to the same record with a few addresses recorded in
// between, so that changes from one document to the next (a new bucket
// count, new RASP code, a repeated config_id) are reached too. The record
// is released at the end, so anything the applier leaks shows.
//
// The engine's hooks are stood in for by readers of what the glue reads:
// each element of "functions_to_watch" as ParseWatchItem reads it, kept and
// listed as the module keeps and lists them, and the names of
// "rasp_functions".
#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>

#include "agent/settings.h"
#include "base/globals.h"
#include "iptrack/ip_table.h"
#include "agent/watch_items.h"
#include "support/fuzz_support.h"

namespace {

constexpr time_t kNow = 1700000000;

// The list as the module keeps it, without binding anything: every
// element an item, named when it reads as one. Its listing, and that of a
// thread's copy of it, must hold every item in order.
void ReadWatchList(VelkorGlobals &, const cJSON *items)
{
    FUZZ_CHECK(cJSON_IsArray(items));
    WatchList list{};
    auto size = static_cast<uint32_t>(cJSON_GetArraySize(items));
    if (size > kWatchSlots) {
        list.rest = static_cast<WatchItem *>(std::calloc(size - kWatchSlots, sizeof(WatchItem)));
        FUZZ_CHECK(list.rest != nullptr);
    }
    list.length = size;
    uint32_t k = 0;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, items)
    {
        WatchRequest request{};
        if (ParseWatchItem(item, &request)) {
            FUZZ_CHECK(request.name != nullptr);
            FUZZ_CHECK((request.flags & ~(kWatchSignal | kWatchWait | kWatchBacktrace)) == 0);
            WatchListItem(list, k).name = strdup(request.name);
            WatchListItem(list, k).flags = request.flags;
        }
        k++;
    }
    FUZZ_CHECK(k == size);
    WatchList copy{};
    CopyWatchList(list, &copy);
    for (const WatchList *listed : {&list, &copy}) {
        cJSON *event = cJSON_CreateObject();
        FUZZ_CHECK(DumpWatchListing(*listed, event));
        const cJSON *listing = cJSON_GetObjectItemCaseSensitive(event, "agent_supplied_functions");
        FUZZ_CHECK(cJSON_GetArraySize(listing) == static_cast<int>(size));
        k = 0;
        const cJSON *entry = nullptr;
        cJSON_ArrayForEach(entry, listing)
        {
            const char *name = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(entry, "name"));
            const char *kept = WatchListItem(list, k).name;
            FUZZ_CHECK(kept ? name && std::strcmp(name, kept) == 0 : name == nullptr);
            k++;
        }
        cJSON_Delete(event);
    }
    FreeWatchList(&copy);
    FreeWatchList(&list);
}

void ReadRaspFunctions(VelkorGlobals &, const cJSON *names)
{
    const cJSON *name = nullptr;
    cJSON_ArrayForEach(name, names)
    {
        const char *text = cJSON_GetStringValue(name);
        if (text) {
            (void)std::strlen(text);
        }
    }
}

bool IsFlag(uint8_t value)
{
    return value == 0 || value == 1;
}

// What holds after any document, whatever it held.
void CheckRecord(const VelkorGlobals &g, std::size_t document_length)
{
    FUZZ_CHECK(g.max_string_len_in_json <= kMaxStringLenInJson);
    FUZZ_CHECK(g.max_filepath_len_in_json <= kMaxFilepathLenInJson);
    FUZZ_CHECK(g.max_bytes_in_json <= kMaxBytesInJson);
    FUZZ_CHECK(g.max_included_file_str_len <= kMaxIncludedFileStrLen);
    FUZZ_CHECK(g.signal_wait_time_micro_secs <= kMaxSignalWaitMicros);
    FUZZ_CHECK(g.track_ip_requests_limit <= kMaxIpEntries);
    FUZZ_CHECK(g.track_ip_requests_hash_limit <= kMaxIpHashBuckets);
    // The table is always indexed with the count it was made with.
    FUZZ_CHECK(g.ip_hash_buckets == g.track_ip_requests_hash_limit);
    FUZZ_CHECK((g.ip_hash_table == nullptr) == (g.ip_hash_buckets == 0));
    FUZZ_CHECK(std::memchr(g.last_error, '\0', sizeof g.last_error) != nullptr);
    for (uint8_t flag : {g.track_ip_requests, g.send_last_error, g.send_included_files_auds, g.send_self_deletion,
                         g.send_self_mutation, g.rinit_enabled}) {
        FUZZ_CHECK(IsFlag(flag));
    }
    // The stored settings text is handed to the agent's code as JSON: it
    // must read back.
    if (g.settings) {
        cJSON *back = cJSON_Parse(g.settings);
        FUZZ_CHECK(back != nullptr);
        cJSON_Delete(back);
    }
    // Decoded code is shorter than the base64 text that carried it.
    if (g.rasp_eval) {
        FUZZ_CHECK(std::strlen(g.rasp_eval) < document_length);
    }
}

void Release(VelkorGlobals *g)
{
    free_ip_hash_table(*g);
    std::free(g->settings);
    std::free(g->rasp_eval);
    std::free(g);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    settings_engine_hooks.replace_builtin_hooks = ReadRaspFunctions;
    settings_engine_hooks.replace_watch_list = ReadWatchList;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const auto *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
    std::size_t first_length = nul ? static_cast<std::size_t>(nul - data) : size;
    char *first = fuzz::TerminatedCopy(data, first_length);

    auto *g = static_cast<VelkorGlobals *>(std::calloc(1, sizeof(VelkorGlobals)));
    ApplySettingsDocument(*g, first, kNow);
    CheckRecord(*g, first_length);
    std::free(first);

    if (nul) {
        std::size_t second_length = size - first_length - 1;
        char *second = fuzz::TerminatedCopy(nul + 1, second_length);
        for (const char *ip : {"1.2.3.4", "::1", "not an address", "2001:db8::1"}) {
            insert_or_update_ip_hash_table(*g, ip, kNow);
        }
        ApplySettingsDocument(*g, second, kNow + 1);
        CheckRecord(*g, second_length > first_length ? second_length : first_length);
        std::free(second);
    }
    Release(g);
    return 0;
}
