#include "agent/settings.h"

#include <cjson/cJSON.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "agent/base64.h"
#include "agent/framing.h"
#include "base/globals.h"
#include "base/request_memory.h"
#include "iptrack/ip_table.h"
#include "report/value_limits.h"

// "...(" and " more)" around at most ten digits, and the terminator.
static_assert(kMaxStringLenInJson + 4 + 10 + 6 + 1 <= kShortenedBufferSize);
static_assert(kMaxFilepathLenInJson + 4 + 10 + 6 + 1 <= kShortenedBufferSize);
static_assert(kMaxIncludedFileStrLen == kMaxMessageText);

namespace {

// Numbers arrive as JSON doubles: truncated toward zero and held inside the
// field's range, so no value from the agent is undefined to convert.
template <typename T> T Truncate(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    double t = std::trunc(value);
    if (t <= static_cast<double>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    if (t >= static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(t);
}

// A numeric member: absent gives the default; present with the wrong JSON
// type leaves the field as it is.
template <typename T> void ApplyNumber(T &field, const cJSON *member, T absent)
{
    if (!member) {
        field = absent;
    } else if (cJSON_IsNumber(member)) {
        field = Truncate<T>(member->valuedouble);
    }
}

// Booleans are true only for the JSON literal true.
uint8_t FlagOf(const cJSON *member)
{
    return cJSON_IsTrue(member) ? 1 : 0;
}

class Document {
  public:
    explicit Document(cJSON *root) : root_(root) {}
    const cJSON *operator[](const char *name) const
    {
        return cJSON_IsObject(root_) ? cJSON_GetObjectItemCaseSensitive(root_, name) : nullptr;
    }

  private:
    cJSON *root_;
};

// A size: like any number, then held to `cap`. A value above the cap is
// named in last_error with the value it was held to, so the agent learns
// that it was not taken as sent.
void ApplySize(VelkorGlobals &g, uint32_t &field, const Document &doc, const char *name, uint32_t absent,
               uint32_t cap)
{
    const cJSON *member = doc[name];
    ApplyNumber<uint32_t>(field, member, absent);
    if (field <= cap) {
        return;
    }
    field = cap;
    if (cJSON_IsNumber(member)) {
        std::snprintf(g.last_error, sizeof g.last_error, "Setting %s %.15g held to %u", name,
                      std::trunc(member->valuedouble), cap);
    }
}

void ApplyLimits(VelkorGlobals &g, const Document &doc)
{
    ApplySize(g, g.max_string_len_in_json, doc, "max_string_len_in_json", 128, kMaxStringLenInJson);
    ApplySize(g, g.max_filepath_len_in_json, doc, "max_filepath_len_in_json", 4096, kMaxFilepathLenInJson);
    ApplySize(g, g.max_bytes_in_json, doc, "max_bytes_in_json", 51200, kMaxBytesInJson);
    ApplySize(g, g.max_included_file_str_len, doc, "max_included_file_str_len", 10240, kMaxIncludedFileStrLen);
}

void ApplyIpTracking(VelkorGlobals &g, const Document &doc)
{
    uint32_t buckets = g.track_ip_requests_hash_limit;
    ApplySize(g, buckets, doc, "track_ip_requests_hash_limit", 1000, kMaxIpHashBuckets);
    // A new bucket count empties the table: entries are placed by it.
    ResizeIpHashTable(g, buckets);
    // Only compared with an entry's age: any value costs the same.
    ApplyNumber<uint32_t>(g.track_ip_requests_lifetime_sec, doc["track_ip_requests_lifetime_sec"], 600);
    ApplySize(g, g.track_ip_requests_limit, doc, "track_ip_requests_limit", 1000, kMaxIpEntries);
    g.track_ip_requests = FlagOf(doc["track_ip_requests"]);
    g.send_last_error = FlagOf(doc["send_last_error"]);
}

// True when the document repeats the settings already in force. An
// identifier of the wrong JSON type leaves the identifier as it is, and so
// counts as a repeat.
bool ApplyConfigId(VelkorGlobals &g, const Document &doc)
{
    const cJSON *member = doc["config_id"];
    if (!member) {
        g.config_id = 0;
        return false;
    }
    uint32_t id = cJSON_IsNumber(member) ? Truncate<uint32_t>(member->valuedouble) : g.config_id;
    if (id == g.config_id) {
        return true;
    }
    g.config_id = id;
    return false;
}

void ApplyLongRunning(VelkorGlobals &g, const Document &doc, time_t now)
{
    const cJSON *member = doc["long_running_secs"];
    if (!member) {
        g.long_running_secs = -1;
        g.long_running_deadline = -1;
        return;
    }
    if (!cJSON_IsNumber(member)) {
        return;
    }
    int64_t v = Truncate<int32_t>(member->valuedouble);
    if (v < 0) {
        g.long_running_deadline = -1;
    } else if (v != g.long_running_secs) {
        g.long_running_deadline = now + v;
    }
    g.long_running_secs = v;
}

void ApplyTimers(VelkorGlobals &g, const Document &doc, time_t now)
{
    const cJSON *sample = doc["user_function_sample_timeout"];
    if (!sample) {
        g.user_function_sample_timeout = 0;
    } else if (cJSON_IsNumber(sample)) {
        // A window of no length (or less) is no window: the sampling is off.
        int32_t seconds = Truncate<int32_t>(sample->valuedouble);
        g.user_function_sample_timeout = seconds > 0 ? now + seconds : 0;
    }
    ApplyLongRunning(g, doc, now);
    g.send_included_files_auds = FlagOf(doc["send_included_files_auds"]);
    ApplyNumber<int32_t>(g.mod_create_mutate_count, doc["mod_create_mutate_count"], -1);
    ApplyNumber<int32_t>(g.mod_high_risk_count, doc["mod_high_risk_count"], -1);
}

void ApplySchedule(VelkorGlobals &g, const Document &doc, time_t now)
{
    const cJSON *interval = doc["stats_interval_secs"];
    if (!interval) {
        g.stats_interval_secs = 300;
    } else if (cJSON_IsNumber(interval)) {
        g.stats_interval_secs = Truncate<int32_t>(interval->valuedouble);
        g.next_stats_time = now + g.stats_interval_secs;
    }
    ApplySize(g, g.signal_wait_time_micro_secs, doc, "signal_wait_time_micro_secs", 500000, kMaxSignalWaitMicros);
    g.send_self_deletion = FlagOf(doc["send_self_deletion"]);
    g.send_self_mutation = FlagOf(doc["send_self_mutation"]);
}

void ApplySettingsText(VelkorGlobals &g, const Document &doc)
{
    const cJSON *member = doc["settings"];
    if (!member) {
        return;
    }
    std::free(g.settings);
    g.settings = nullptr;
    g.settings_generation++;
    char *printed = cJSON_PrintUnformatted(member);
    if (printed) {
        g.settings = strdup(printed);
        cJSON_free(printed);
    }
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The eval key is checked only for its form: 24 hexadecimal digits.
bool EvalKeyIsWellFormed(VelkorGlobals &g, const cJSON *member)
{
    const char *key = cJSON_GetStringValue(member);
    if (!key) {
        std::snprintf(g.last_error, sizeof g.last_error, "Invalid eval key (expected a string)");
        return false;
    }
    std::size_t length = std::strlen(key);
    if (length != 24) {
        std::snprintf(g.last_error, sizeof g.last_error, "Invalid eval key length: %d", static_cast<int>(length));
        return false;
    }
    for (std::size_t i = 0; i < length; i++) {
        if (!IsHexDigit(key[i])) {
            std::snprintf(g.last_error, sizeof g.last_error, "Invalid eval key (expected hex chars): %s", key);
            return false;
        }
    }
    return true;
}

void ApplyRaspEval(VelkorGlobals &g, const cJSON *member)
{
    const char *text = cJSON_GetStringValue(member);
    if (!text || !*text) {
        std::free(g.rasp_eval);
        g.rasp_eval = nullptr;
        g.rasp_eval_generation++;
        return;
    }
    SetRaspEval(g, text);
}

// Only an array replaces the watch list; a member of another type is
// malformed and, like a mistyped number, leaves the list as it is.
void ApplyWatchList(VelkorGlobals &g, const cJSON *member)
{
    if (!member) {
        return;
    }
    if (!cJSON_IsArray(member)) {
        std::snprintf(g.last_error, sizeof g.last_error, "Invalid functions_to_watch (expected an array)");
        return;
    }
    if (settings_engine_hooks.replace_watch_list) {
        settings_engine_hooks.replace_watch_list(g, member);
    }
}

} // namespace

SettingsEngineHooks settings_engine_hooks = {nullptr, nullptr, nullptr};

void SetRaspEval(VelkorGlobals &g, const char *text)
{
    if (std::strlen(text) <= 9) {
        g.stats.rinit_eval_base64decode_error++;
        return;
    }
    std::size_t size = b64_decoded_size(text);
    auto *decoded = static_cast<char *>(velkor::RequestAlloc(size + 1));
    if (!b64_decode(text, reinterpret_cast<unsigned char *>(decoded), size + 1)) {
        velkor::RequestFree(decoded);
        g.stats.rinit_eval_base64decode_error++;
        std::snprintf(g.last_error, sizeof g.last_error, "Failed to decode RASP eval (base64 error)");
        return;
    }
    std::size_t code_length = 0;
    long at = size > 4 ? FindPhpBody(decoded, size, kRaspEvalCodeWindow, &code_length) : -1;
    if (at < 0) {
        velkor::RequestFree(decoded);
        g.stats.rinit_eval_base64decode_error++;
        std::snprintf(g.last_error, sizeof g.last_error, "Failed to decode RASP eval (missing <?php or ?>)");
        return;
    }
    std::free(g.rasp_eval);
    g.rasp_eval = strndup(decoded + at, code_length);
    g.rasp_eval_generation++;
    velkor::RequestFree(decoded);
}

bool ApplySettingsDocument(VelkorGlobals &g, const char *text, time_t now)
{
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        return false;
    }
    // Only an object is a settings document; any other JSON value changes
    // nothing.
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return true;
    }
    Document doc(root);
    ApplyLimits(g, doc);
    ApplyIpTracking(g, doc);
    if (ApplyConfigId(g, doc)) {
        cJSON_Delete(root);
        return true;
    }
    ApplyTimers(g, doc, now);
    // The built-ins this document hooks are replaced below in any case;
    // they are let go first when the watch list is replaced, so that a
    // function moving from "rasp_functions" to the watch list is free to be
    // bound there.
    if (cJSON_IsArray(doc["functions_to_watch"]) && settings_engine_hooks.replace_builtin_hooks) {
        settings_engine_hooks.replace_builtin_hooks(g, nullptr);
    }
    ApplyWatchList(g, doc["functions_to_watch"]);
    ApplySchedule(g, doc, now);
    ApplySettingsText(g, doc);
    g.rinit_enabled = FlagOf(doc["rinit_enabled"]);
    if (settings_engine_hooks.replace_builtin_hooks) {
        settings_engine_hooks.replace_builtin_hooks(g, doc["rasp_functions"]);
    }

    bool ok = true;
    const cJSON *eval_key = doc["eval_key"];
    if (eval_key && !EvalKeyIsWellFormed(g, eval_key)) {
        ok = false;
    } else {
        const cJSON *rasp_eval = doc["rasp_eval"] ? doc["rasp_eval"] : doc["rinit_eval"];
        if (rasp_eval) {
            ApplyRaspEval(g, rasp_eval);
        }
    }
    cJSON_Delete(root);
    return ok;
}
