/*
 * Turns a VelkorStats record into JSON members by walking tables of names and byte offsets instead
 * of naming each field. Plain fields are read once. Per-kind fields are read as three-element
 * arrays indexed by request kind, and per-function counts by index. ValueAt does every read,
 * taking the offset as either 32-bit counters or timevals.
 */
#include "agent/report_stats.h"

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdio>

#include "base/globals.h"
#include "base/timeval_math.h"
#include "report/json_helpers.h"

namespace {

// Tells ValueAt how to read the bytes at an offset: Counter as uint32_t, Time as timeval converted
// to milliseconds.
enum class Unit { Counter, Time };

struct StatField {
    const char *name;
    std::size_t offset;
    Unit unit;
};

// The member name is the stringified field name, so renaming a field also renames its JSON key.
#define COUNTER(field) {#field, offsetof(VelkorStats, field), Unit::Counter}
#define TIME(field) {#field, offsetof(VelkorStats, field), Unit::Time}

// Report order.
constexpr StatField kStatFields[] = {
    COUNTER(intercepted_calls),
    COUNTER(total_deposits),
    COUNTER(total_activations),
    COUNTER(total_signals),
    COUNTER(total_wait_for_response_module),
    COUNTER(total_wait_for_response_signal),
    COUNTER(total_wait_for_response_rasp_direct),
    COUNTER(total_timeout_wfa_module),
    COUNTER(total_timeout_wfa_rasp_direct),
    COUNTER(total_timeout_wfa_signal),
    COUNTER(failed_stat_calls),
    COUNTER(failed_json_print_buffer_unknown),
    COUNTER(failed_json_print_buffer_imbalanced),
    COUNTER(invalid_return_value_agent_supplied_function),
    COUNTER(bad_token_in_function_call),
    COUNTER(user_function_call_failures),
    COUNTER(total_agent_requests),
    TIME(total_time_wait_for_agent_module_ms),
    TIME(total_time_wait_for_agent_signal_ms),
    TIME(total_time_wait_for_agent_rasp_direct_ms),
    COUNTER(rinit_eval_error_count),
    COUNTER(rinit_eval_base64decode_error),
    COUNTER(total_rasp_eval_calls),
    TIME(total_rasp_eval_time_ms),
    COUNTER(total_rasp_rinit_eval_error),
    COUNTER(total_rasp_rinit_calls),
    TIME(total_rasp_rinit_eval_time_ms),
    COUNTER(refused_agent_answers),
    COUNTER(refused_agent_peers),
};

struct PerKindField {
    const char *format;
    std::size_t offset;
    Unit unit;
};

// The format holds exactly one %s, which receives a kind name from kKindNames.
#define PER_KIND(format, field, unit) {format, offsetof(VelkorStats, field), unit}

constexpr PerKindField kPerKindFields[] = {
    PER_KIND("total_requests_%s", total_requests, Unit::Counter),
    PER_KIND("longest_request_%s_ms", longest_request_ms, Unit::Time),
    PER_KIND("shortest_request_%s_ms", shortest_request_ms, Unit::Time),
    PER_KIND("longest_divovuz_request_%s_ms", longest_divovuz_request_ms, Unit::Time),
    PER_KIND("shortest_divovuz_request_%s_ms", shortest_divovuz_request_ms, Unit::Time),
    PER_KIND("total_request_time_%s_ms", total_request_time_ms, Unit::Time),
    PER_KIND("total_divovuz_request_time_%s_ms", total_divovuz_request_time_ms, Unit::Time),
};

#undef COUNTER
#undef TIME
#undef PER_KIND

// The same index 0..2 picks both the name here and the element of each per-kind array.
constexpr const char *kKindNames[] = {"get", "post", "other"};

long long ValueAt(const VelkorStats &stats, std::size_t offset, Unit unit, int index)
{
    // Each entry's unit must match the field's real type; a Counter entry on a timeval field would
    // read the wrong bytes.
    const char *base = reinterpret_cast<const char *>(&stats) + offset;
    if (unit == Unit::Counter) {
        return reinterpret_cast<const uint32_t *>(base)[index];
    }
    // The index steps by whole timevals: element 2 of a per-kind time array lies at base + 2 *
    // sizeof(timeval).
    return timeval_to_milliseconds(reinterpret_cast<const timeval *>(base) + index);
}

} // namespace

void DumpStatsToJson(const VelkorStats &stats, cJSON *object)
{
    AddIntegerToObject(object, "start", stats.start);
    for (const StatField &field : kStatFields) {
        // Members whose value is zero are left out, so the report carries only non-zero values.
        cJSON_AddNumberNonZeroToObject(object, field.name, ValueAt(stats, field.offset, field.unit, 0));
    }
    char name[64];
    for (int kind = 0; kind < 3; kind++) {
        for (const PerKindField &field : kPerKindFields) {
            // Kind 1 with "longest_request_%s_ms" gives "longest_request_post_ms". The longest
            // name built here is far below the 64-byte buffer.
            std::snprintf(name, sizeof name, field.format, kKindNames[kind]);
            cJSON_AddNumberNonZeroToObject(object, name, ValueAt(stats, field.offset, field.unit, kind));
        }
    }
    // Reads fourteen entries, f0..f13, from stats.f; this bound must stay within that array's
    // size.
    for (int id = 0; id < 14; id++) {
        std::snprintf(name, sizeof name, "f%d", id);
        cJSON_AddNumberNonZeroToObject(object, name, stats.f[id]);
    }
}
